// pmxctl's commands.
#include "pmxctl/network_tool.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/peer.h"
#include "platform/protocol.h"
#include "pmxctl/output_format.h"

namespace pmxctl {

using platform::Item;
using platform::WireMessage;
namespace protocol = platform::protocol;
using protocol::kBlankTag;

namespace {

// The type query's answers.
constexpr std::int64_t kTypeReal = static_cast<std::int64_t>(protocol::TypeCode::kReal);
constexpr std::int64_t kTypeInteger = static_cast<std::int64_t>(protocol::TypeCode::kInteger);
constexpr std::int64_t kTypeString = static_cast<std::int64_t>(protocol::TypeCode::kString);
// More variables than any model has, and more bytes of names and types
// than they take: `vars` refuses a list beyond either instead of growing
// without bound.
constexpr std::int64_t kMaxListed = 1'000'000;
constexpr std::size_t kMaxListedBytes = std::size_t{64} << 20;
// The whole listing may take this many times --timeout, the limit of each
// page: a model that keeps sending pages cannot keep pmxctl for ever.
constexpr int kListingTimeouts = 10;

std::string line(const WireMessage& m, bool json) {
  if (json && m.opcode == protocol::code(protocol::LineBatch::kOpcode)) {
    // A batch as the line reports it stands for, each marked as batched, so
    // that a reader sees the same lines whichever form vrk sent.
    if (auto batch = protocol::LineBatch::decode(m)) {
      std::string out;
      for (std::int64_t l : batch->lines) {
        std::string one = platform::messageToJson(
            protocol::toWire(protocol::LineReport{l}, m.tag, m.sender, m.stamp));
        one.pop_back();  // the closing brace
        out += one + ",\"batched\":true}\n";
      }
      return out;
    }
  }
  return (json ? platform::messageToJson(m) : describe(m)) + "\n";
}

// A name the user typed, shown back in a message.
std::string shown(const std::string& name) {
  return "\"" + platform::printableText(name, true) + "\"";
}

// VALUE of `set` in the variable's type: the whole text must read, as the
// model itself reads a number in a text, so that "12abc" is refused here
// with a reason instead of quietly on the model's side. Blanks (spaces and
// tabs) around a number are skipped on both sides alike, as the model skips
// them; any other byte, a line end included, is refused. A text variable
// takes the text as it is, blanks kept.
std::optional<Item> valueInType(const std::string& text, std::int64_t type, std::string& why) {
  if (type == kTypeString) return Item::text(text);
  std::string_view s = text;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // A leading '+' is taken, as by the model; from_chars takes none.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  const char* end = s.data() + s.size();
  if (s.empty()) {
    why = text.empty() ? "an empty value" : "only blanks";
  } else if (type == kTypeInteger) {
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), end, v, 10);
    if (r.ec == std::errc() && r.ptr == end) return Item::integer(v);
    why = "not an integer within 64 bits";
  } else if (type == kTypeReal) {
    // Decimal only: from_chars takes no hex here, and inf and nan are not
    // finite.
    double v = 0.0;
    auto r = std::from_chars(s.data(), end, v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == end && std::isfinite(v)) return Item::real(v);
    why = "not a finite decimal number";
  }
  return std::nullopt;
}

// The model's variables read so far, page by page. Names are unique in a
// model: one that comes again means a page sent again or a list that loops,
// which would never end.
class VariableListing {
 public:
  /// Why a list is refused: one line, and whether the count read so far
  /// belongs with it.
  struct Refusal {
    std::string why;
    bool counted = false;
  };
  /// Takes one page; a refusal for a name already listed, or for more bytes
  /// than kMaxListedBytes in all.
  std::optional<Refusal> take(const std::vector<std::string>& names,
                              const std::vector<std::string>& types) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      bytes_ += names[k].size() + types[k].size();
      if (bytes_ > kMaxListedBytes) {
        return Refusal{"the model's variable names take more than " +
                           std::to_string(kMaxListedBytes >> 20) + " MiB",
                       true};
      }
      entries_.emplace_back(names[k], types[k]);
      // Views into the deque stay valid: it never moves its elements.
      auto [at, fresh] = positions_.emplace(entries_.back().first, entries_.size());
      if (!fresh) {
        return Refusal{"the model's variable list names " + shown(names[k]) + " twice, at " +
                       std::to_string(at->second) + " and " + std::to_string(entries_.size()) +
                       " (a page sent again)"};
      }
    }
    return std::nullopt;
  }
  std::size_t size() const { return entries_.size(); }
  const std::deque<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::deque<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string_view, std::size_t> positions_;  // 1-based
  std::size_t bytes_ = 0;
};

const char* typeWord(std::int64_t type) {
  switch (type) {
    case kTypeInteger:
      return "an integer";
    case kTypeReal:
      return "a real";
    default:
      return "a string";
  }
}

// Writes all of `text` to `fd`, waiting while the reader is slow, but giving
// up once `stop` is set: a signal must end a listener whose output is
// blocked, and the delivery thread must never be stuck in a write the close
// would wait for. Small writes after poll never block for long. False when it
// gave up or the output failed.
bool writeAll(int fd, bool regularFile, std::string_view text, const std::atomic<bool>& stop) {
  constexpr std::size_t kChunk = 4096;  // what a pipe that polls writable takes at once
  // A file never blocks for good: write it whole.
  const std::size_t chunk = regularFile ? text.size() : kChunk;
  while (!text.empty()) {
    if (stop) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    ssize_t n = ::write(fd, text.data(), std::min(text.size(), chunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

NetworkTool::NetworkTool(platform::NatsConnection& conn, std::FILE* out, std::FILE* err)
    : conn_(conn), out_(out), err_(err), address_(platform::randomAddress()) {
  publish_ = [this](const std::string& subject, const WireMessage& m, std::string& error) {
    if (conn_.publish(subject, m) && conn_.flush(2000)) return true;
    error = "the server did not confirm it";
    return false;
  };
}

int NetworkTool::run(const CommandLine& cl, const sigset_t& signals) {
  switch (cl.command) {
    case CommandLine::Command::Who:
      return who(cl);
    case CommandLine::Command::Listen:
      return listen(cl, signals);
    case CommandLine::Command::Send:
      return send(cl);
    case CommandLine::Command::Request:
      return request(cl);
    case CommandLine::Command::Names:
      return names(out_, err_);
    case CommandLine::Command::Get:
      return get(cl);
    case CommandLine::Command::Set:
      return set(cl);
    case CommandLine::Command::Vars:
      return vars(cl);
    case CommandLine::Command::Watch:
      return watch(cl, signals);
  }
  return 1;
}

WireMessage NetworkTool::compose(const CommandLine& cl) const {
  WireMessage m;
  m.opcode = cl.opcode;
  m.tag = cl.tag;
  m.sender = address_;
  m.stamp = cl.stamp;
  m.items = cl.items;
  return m;
}

int NetworkTool::who(const CommandLine& cl) {
  const WireMessage ask = protocol::toWire(protocol::LogOn{}, kBlankTag, address_);
  auto replies = conn_.gather(protocol::whoSubject(cl.network.instance), ask, cl.waitMs);
  struct Peer {
    std::int64_t type;
    std::int64_t address;
    std::string name;
  };
  std::vector<Peer> peers;
  for (const auto& r : replies) {
    // A peer that answers with another shape is still a peer; show what
    // can be read.
    protocol::WhoAnswer a = protocol::WhoAnswer::decode(r);
    peers.push_back(Peer{a.type, r.sender, std::move(a.name)});
  }
  std::sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
    return a.type != b.type ? a.type < b.type : a.address < b.address;
  });
  for (const auto& p : peers) {
    char type[32];
    if (p.type >= 0) {
      std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(p.type));
    } else {
      std::snprintf(type, sizeof type, "?");
    }
    // The name is the peer's own text: escaped, so it cannot forge lines or
    // steer the terminal.
    std::fprintf(out_, "%-10lld  %-9s %s\n", static_cast<long long>(p.address), type,
                 platform::printableText(p.name).c_str());
  }
  std::fflush(out_);
  if (peers.empty()) {
    // Most often the peers run on another instance: say which one was asked
    // and how to ask another, so the empty list is not taken for a dead network.
    std::fprintf(err_,
                 "pmxctl: no peers answered on instance %s within %d ms; "
                 "choose another instance with -instance simrig:NN or SIMRIG_INSTANCE\n",
                 platform::printableText(cl.network.instance).c_str(), cl.waitMs);
    return 1;
  }
  return 0;
}

int NetworkTool::listen(const CommandLine& cl, const sigset_t& signals) {
  const std::string& inst = cl.network.instance;
  std::mutex printMutex;  // keeps lines whole should delivery ever use more threads
  long printed = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};  // a signal: give up a blocked write
  std::atomic<bool> outputLost{false};
  std::atomic<bool> lost{false};  // the connection is closed for good
  std::fflush(out_);
  const int outFd = fileno(out_);
  struct stat st {};
  const bool regularFile = ::fstat(outFd, &st) == 0 && S_ISREG(st.st_mode);
  auto print = [&](const platform::NatsConnection::Delivery& d) {
    std::lock_guard<std::mutex> lock(printMutex);
    if (done || stop) return;
    if (!writeAll(outFd, regularFile, line(d.message, cl.json), stop)) {
      if (!stop) outputLost = true;
      done = true;
      return;
    }
    if (cl.count > 0 && ++printed >= cl.count) done = true;
  };
  conn_.onMalformed([&](const std::string& subject, std::size_t bytes) {
    std::fprintf(err_, "pmxctl: dropped a malformed message on %s (%zu bytes)\n", subject.c_str(),
                 bytes);
  });
  // Nothing may be lost unsaid: drops, a lost server and its return are told.
  conn_.onDropped([&](const std::string& subject, std::int64_t dropped, std::int64_t total) {
    std::fprintf(err_,
                 "pmxctl: dropped %lld messages on %s: they came faster than they could be printed "
                 "(%lld in all)\n",
                 static_cast<long long>(dropped), subject.c_str(), static_cast<long long>(total));
  });
  conn_.onConnectionChange([&](bool connected) {
    std::fputs(
        connected
            ? "pmxctl: reconnected to the NATS server\n"
            : "pmxctl: lost the NATS server; messages sent meanwhile are lost; reconnecting\n",
        err_);
  });
  conn_.onClosed([&] { lost = true; });

  std::string error;
  bool ok;
  // A listener on a type stands in for a peer of that type: messages to the
  // address that log-on hands out reach it too, and `who` shows it. Declared
  // here, at function scope, because the handlers keep a reference to it
  // until the connection closes.
  std::unique_ptr<platform::Peer> standIn;
  if (cl.destination.isType) {
    platform::PeerOptions options;
    options.type = static_cast<int>(cl.destination.number);
    options.name = cl.name;
    options.address = address_;
    // Posing as the model would make vrk log on to a peer that cannot
    // answer its queries, so that one needs --logon.
    options.answerLogOn = cl.logon.value_or(options.type != platform::kTypeModel);
    if (cl.batches) options.logOnFeatures = {std::string(protocol::kLineBatchFeature)};
    standIn = std::make_unique<platform::Peer>(conn_, std::move(options));
    standIn->onMessage(print);
    ok = standIn->start(error);
  } else {
    ok = conn_.subscribe(cl.destination.subject(inst), "", print, error) && conn_.flush(2000);
  }
  if (!ok) {
    std::fprintf(err_, "pmxctl: %s\n",
                 error.empty() ? "the server did not confirm the subscriptions" : error.c_str());
    conn_.close();
    return 1;
  }
  std::fprintf(err_, "pmxctl: listening to %s on instance %s\n", cl.destination.describe().c_str(),
               inst.c_str());
  int rc = 0;
  for (;;) {
    if (done) break;
    if (lost) {
      std::fprintf(err_, "pmxctl: the connection to the NATS server is closed\n");
      rc = 1;
      break;
    }
    timespec ts{0, 50 * 1000000L};
    if (sigtimedwait(&signals, nullptr, &ts) > 0) break;
    conn_.reportDrops();
  }
  stop = true;
  // Close here, while the handlers' captures are still alive.
  conn_.close();
  if (outputLost) {
    std::fprintf(err_, "pmxctl: the output cannot be written any more\n");
    rc = 1;
  }
  return rc;
}

int NetworkTool::send(const CommandLine& cl) {
  std::string error;
  if (!publish_(cl.destination.subject(cl.network.instance), compose(cl), error)) {
    std::fprintf(err_, "pmxctl: the message to %s was not delivered: %s\n",
                 cl.destination.describe().c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int NetworkTool::request(const CommandLine& cl) {
  WireMessage reply;
  switch (conn_.request(cl.destination.subject(cl.network.instance), compose(cl), cl.timeoutMs,
                        reply)) {
    case platform::NatsConnection::RequestStatus::Ok:
      std::fputs(line(reply, cl.json).c_str(), out_);
      std::fflush(out_);
      // The model answers an unknown name with no items: an answer that
      // carries nothing is not a success.
      if (reply.items.empty()) {
        std::fprintf(err_, "pmxctl: the reply from %s is empty (no items)\n",
                     cl.destination.describe().c_str());
        return 1;
      }
      return 0;
    case platform::NatsConnection::RequestStatus::NoResponders:
      std::fprintf(err_, "pmxctl: nobody answers requests to %s on instance %s\n",
                   cl.destination.describe().c_str(), cl.network.instance.c_str());
      return 1;
    case platform::NatsConnection::RequestStatus::TimedOut:
      std::fprintf(err_, "pmxctl: no reply from %s within %d ms\n",
                   cl.destination.describe().c_str(), cl.timeoutMs);
      return 1;
    case platform::NatsConnection::RequestStatus::Malformed:
      std::fprintf(err_, "pmxctl: the reply from %s is malformed\n",
                   cl.destination.describe().c_str());
      return 1;
    case platform::NatsConnection::RequestStatus::Failed:
      break;
  }
  std::fprintf(err_, "pmxctl: the request to %s failed\n", cl.destination.describe().c_str());
  return 1;
}

int NetworkTool::names(std::FILE* out, std::FILE* err) {
  const auto& table = platform::MessageTable::global();
  if (!table.ok()) {
    std::fprintf(err, "pmxctl: cannot read the message table %s: %s\n",
                 platform::MessageTable::defaultPath().c_str(), table.error().c_str());
    return 1;
  }
  std::vector<std::pair<int, std::string>> byOpcode;
  for (const auto& [name, op] : table.entries()) byOpcode.emplace_back(op, name);
  std::sort(byOpcode.begin(), byOpcode.end());
  for (const auto& [op, name] : byOpcode) {
    std::fprintf(out, "%-16s %d\n", platform::printableText(name).c_str(), op);
  }
  std::fflush(out);
  return 0;
}

std::optional<std::int64_t> NetworkTool::findModel(const CommandLine& cl, bool quiet) {
  // Log-on picks exactly one model, as vrk's does; a request to the model
  // type would be answered by every model on the instance.
  WireMessage reply;
  auto st =
      conn_.request(platform::logonSubject(cl.network.instance, platform::kTypeModel),
                    protocol::toWire(protocol::LogOn{}, kBlankTag, address_), cl.timeoutMs, reply);
  if (st == platform::NatsConnection::RequestStatus::Ok && reply.sender > 0 &&
      reply.sender <= INT32_MAX) {
    return reply.sender;
  }
  if (st == platform::NatsConnection::RequestStatus::Ok && reply.sender != 0) {
    // No peer can have that address: asking there would only look like a
    // model that is gone.
    if (!quiet) {
      std::fprintf(err_,
                   "pmxctl: the model on instance %s gave the address %lld at log-on, beyond the "
                   "valid range 1 to %d\n",
                   cl.network.instance.c_str(), static_cast<long long>(reply.sender), INT32_MAX);
    }
    return std::nullopt;
  }
  if (!quiet) {
    std::fprintf(err_, "pmxctl: no model (type 0x10000) answers log-on on instance %s\n",
                 cl.network.instance.c_str());
  }
  return std::nullopt;
}

platform::NatsConnection::RequestStatus NetworkTool::askModel(const CommandLine& cl,
                                                              std::int64_t model,
                                                              const WireMessage& m,
                                                              WireMessage& reply, bool quiet,
                                                              int timeoutMs) {
  auto st = conn_.request(platform::addressSubject(cl.network.instance, model), m,
                          timeoutMs > 0 ? timeoutMs : cl.timeoutMs, reply);
  if (!quiet) sayNoAnswer(model, st);
  return st;
}

void NetworkTool::sayNoAnswer(std::int64_t model, platform::NatsConnection::RequestStatus st) {
  if (st == platform::NatsConnection::RequestStatus::Ok) return;
  const char* why = st == platform::NatsConnection::RequestStatus::TimedOut    ? "no reply in time"
                    : st == platform::NatsConnection::RequestStatus::Malformed ? "a malformed reply"
                                                                               : "it is gone";
  std::fprintf(err_, "pmxctl: the model at address %lld did not answer: %s\n",
               static_cast<long long>(model), why);
}

int NetworkTool::get(const CommandLine& cl) {
  auto model = findModel(cl);
  if (!model) return 1;
  int rc = 0;
  for (const auto& name : cl.variables) {
    WireMessage reply;
    if (askModel(cl, *model, ask(cl.tag, protocol::Query::value(name)), reply) !=
        platform::NatsConnection::RequestStatus::Ok) {
      return 1;
    }
    if (reply.items.empty()) {
      std::fprintf(err_, "pmxctl: the model has no variable %s (empty reply)\n",
                   shown(name).c_str());
      rc = 1;
      continue;
    }
    std::fprintf(out_, "%s %s\n", platform::printableText(name).c_str(),
                 formatValue(reply.items[0]).c_str());
    std::fflush(out_);
  }
  return rc;
}

int NetworkTool::set(const CommandLine& cl) {
  const std::string& name = cl.variables.at(0);
  auto model = findModel(cl);
  if (!model) return 1;
  WireMessage reply;
  if (askModel(cl, *model, ask(cl.tag, protocol::Query::type(name)), reply) !=
      platform::NatsConnection::RequestStatus::Ok) {
    return 1;
  }
  const std::int64_t* type =
      reply.items.empty() ? nullptr : std::get_if<std::int64_t>(&reply.items[0].value);
  if (!type) {
    sayNoTypeCode(name, reply);
    return 1;
  }
  if (*type != kTypeInteger && *type != kTypeReal && *type != kTypeString) {
    std::fprintf(err_,
                 "pmxctl: the model gives the type of %s as %lld, which pmxctl does not know\n",
                 shown(name).c_str(), static_cast<long long>(*type));
    return 1;
  }
  std::string why;
  auto value = valueInType(cl.value, *type, why);
  if (!value) {
    std::fprintf(err_, "pmxctl: %s is %s variable, and %s is %s\n", shown(name).c_str(),
                 typeWord(*type), shown(cl.value).c_str(), why.c_str());
    return 1;
  }
  // To the model type, as vrk sends set-values: the model handles it before
  // any question asked after it.
  Destination to{platform::kTypeModel, true};
  std::string error;
  if (!publish_(to.subject(cl.network.instance), ask(cl.tag, protocol::SetValue{name, *value}),
                error)) {
    std::fprintf(err_, "pmxctl: the set-value for %s was not delivered: %s\n", shown(name).c_str(),
                 error.c_str());
    return 1;
  }
  if (*type != kTypeString) sayLimits(cl, *model, name, *value);
  return 0;
}

void NetworkTool::sayNoTypeCode(const std::string& name, const WireMessage& reply) {
  if (reply.items.empty()) {
    std::fprintf(err_, "pmxctl: the model has no variable %s (empty reply to the type query)\n",
                 shown(name).c_str());
    return;
  }
  // Not a type code: a model that answers the type query with the value
  // itself, say. Shown as it came so the author sees what the model said.
  std::fprintf(err_,
               "pmxctl: the model answered the type query of %s with %s, not with a type code\n",
               shown(name).c_str(), formatValue(reply.items[0]).c_str());
}

void NetworkTool::sayLimits(const CommandLine& cl, std::int64_t model, const std::string& name,
                            const Item& sent) {
  // A model that keeps a variable within limits changes what was written;
  // without a word the author reads back another value and suspects the
  // tool. A model that does not know the limits query answers nothing
  // useful, and nothing is said.
  WireMessage reply;
  if (askModel(cl, model, ask(cl.tag, protocol::Query::limits(name)), reply, true) !=
      platform::NatsConnection::RequestStatus::Ok) {
    return;
  }
  const auto limits = protocol::Limits::decode(reply);
  if (!limits) return;
  const std::optional<double> low = limits->min;
  const std::optional<double> high = limits->max;
  std::optional<double> value;
  if (auto r = std::get_if<double>(&sent.value)) value = *r;
  if (auto i = std::get_if<std::int64_t>(&sent.value)) value = static_cast<double>(*i);
  if (!value || !((low && *value < *low) || (high && *value > *high))) return;
  WireMessage held;
  std::string heldText = "?";
  if (askModel(cl, model, ask(cl.tag, protocol::Query::value(name)), held, true) ==
          platform::NatsConnection::RequestStatus::Ok &&
      !held.items.empty()) {
    heldText = formatValue(held.items[0]);
  }
  std::fprintf(err_, "pmxctl: the model limits %s to %s .. %s (its min and max); it holds %s\n",
               shown(name).c_str(), low ? formatValue(reply.items[0]).c_str() : "-inf",
               high ? formatValue(reply.items[1]).c_str() : "inf", heldText.c_str());
}

int NetworkTool::vars(const CommandLine& cl) {
  auto model = findModel(cl);
  if (!model) return 1;
  using clock = std::chrono::steady_clock;
  const long long limitMs = static_cast<long long>(cl.timeoutMs) * kListingTimeouts;
  const auto deadline = clock::now() + std::chrono::milliseconds(limitMs);
  VariableListing listing;
  std::int64_t total = 0;
  // Says why the listing ends without a list; nothing is printed then.
  auto giveUp = [&](const std::string& why, bool counted) {
    std::fprintf(err_, "pmxctl: %s; giving up", why.c_str());
    if (counted) {
      std::fprintf(err_, " after %zu of %lld variables", listing.size(),
                   static_cast<long long>(total));
    }
    std::fputs("\n", err_);
    return 1;
  };
  // Page by page: each answer says the total and carries the next names.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    const std::string late = "the model's variable list did not end within " +
                             std::to_string(limitMs) + " ms (ten times --timeout)";
    if (left <= 0) return giveUp(late, true);
    const int wait = static_cast<int>(std::min<long long>(cl.timeoutMs, left));
    WireMessage reply;
    auto st = askModel(
        cl, *model,
        ask(kBlankTag, protocol::VariableListQuery{static_cast<std::int64_t>(listing.size())}),
        reply, true, wait);
    if (st == platform::NatsConnection::RequestStatus::TimedOut && wait < cl.timeoutMs) {
      return giveUp(late, true);
    }
    if (st != platform::NatsConnection::RequestStatus::Ok) {
      sayNoAnswer(*model, st);
      return 1;
    }
    const auto page = protocol::VariableListPage::decode(reply);
    if (!page) {
      std::fprintf(err_, "pmxctl: the model's variable list does not read: %s\n",
                   describe(reply).c_str());
      return 1;
    }
    // Refused before a name is kept: a total pmxctl cannot hold would only
    // have it ask until one of the other limits ends it.
    total = page->total;
    if (total < 0) return giveUp("the model claims " + std::to_string(total) + " variables", false);
    if (total > kMaxListed) {
      return giveUp("the model claims " + std::to_string(total) + " variables, more than the " +
                        std::to_string(kMaxListed) + " pmxctl lists",
                    false);
    }
    if (auto refused = listing.take(page->names, page->types)) {
      return giveUp(refused->why, refused->counted);
    }
    // An empty page ends it too: a model that lost variables meanwhile must
    // not keep pmxctl asking for ever.
    if (page->names.empty() || static_cast<std::int64_t>(listing.size()) >= total) break;
  }
  std::size_t width = 0;
  for (const auto& entry : listing.entries()) {
    width = std::max(width, std::min<std::size_t>(platform::printableText(entry.first).size(), 40));
  }
  for (const auto& [name, type] : listing.entries()) {
    std::fprintf(out_, "%-*s  %s\n", static_cast<int>(width), platform::printableText(name).c_str(),
                 platform::printableText(type).c_str());
  }
  std::fflush(out_);
  return 0;
}

int NetworkTool::watch(const CommandLine& cl, const sigset_t& signals) {
  auto found = findModel(cl);
  if (!found) return 1;
  std::int64_t model = *found;  // 0 while the model does not answer
  // Every name must exist before the first sample: a misspelt one would
  // otherwise only show as "?" for ever.
  for (const auto& name : cl.variables) {
    WireMessage reply;
    if (askModel(cl, model, ask(cl.tag, protocol::Query::type(name)), reply) !=
        platform::NatsConnection::RequestStatus::Ok) {
      return 1;
    }
    if (reply.items.empty()) {
      sayNoTypeCode(name, reply);
      return 1;
    }
  }
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  bool silent = false;  // the model stopped answering, and that was said
  long samples = 0;
  for (;;) {
    std::string text;
    double time = 0;
    bool answered = true;
    if (model == 0) model = findModel(cl, true).value_or(0);
    for (std::size_t k = 0; model != 0 && k < cl.variables.size(); ++k) {
      const std::string& name = cl.variables[k];
      WireMessage reply;
      if (askModel(cl, model, ask(cl.tag, protocol::Query::value(name)), reply, true) !=
          platform::NatsConnection::RequestStatus::Ok) {
        answered = false;
        break;
      }
      if (k == 0) time = reply.stamp;
      text.append(" ").append(platform::printableText(name)).append("=");
      text.append(reply.items.empty() ? "?" : formatValue(reply.items[0]));
    }
    if (model != 0 && answered) {
      if (silent)
        std::fprintf(err_, "pmxctl: the model answers again (address %lld)\n",
                     static_cast<long long>(model));
      silent = false;
      std::fprintf(out_, "%s%s\n", formatReal(time).c_str(), text.c_str());
      std::fflush(out_);
      if (cl.count > 0 && ++samples >= cl.count) return 0;
    } else {
      if (!silent)
        std::fputs("pmxctl: the model does not answer; asking again at every sample\n", err_);
      silent = true;
      model = 0;  // a model that comes back has a new address: log on again
    }
    next += std::chrono::milliseconds(cl.everyMs);
    auto now = clock::now();
    if (next < now) next = now;  // after a slow round, keep the period, do not catch up
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
    // A signal that came while a question was out is pending: this returns
    // at once then.
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return 0;
  }
}

}  // namespace pmxctl
