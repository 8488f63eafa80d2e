// who, listen, send and request.
#include "pmxctl/network_tool.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace pmxctl {

using platform::Item;
using platform::WireMessage;

namespace {

const std::string kBlankTag = "   ";

std::string line(const WireMessage& m, bool json) {
  return (json ? platform::messageToJson(m) : platform::describeMessage(m)) + "\n";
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
    : conn_(conn), out_(out), err_(err), address_(platform::randomAddress()) {}

int NetworkTool::run(const CommandLine& cl, const sigset_t& signals) {
  switch (cl.command) {
    case CommandLine::Command::Who: return who(cl);
    case CommandLine::Command::Listen: return listen(cl, signals);
    case CommandLine::Command::Send: return send(cl);
    case CommandLine::Command::Request: return request(cl);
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
  WireMessage ask{0, kBlankTag, address_, 0.0, {}};
  auto replies = conn_.gather("simrig." + cl.network.instance + ".who", ask, cl.waitMs);
  struct Peer {
    std::int64_t type;
    std::int64_t address;
    std::string name;
  };
  std::vector<Peer> peers;
  for (const auto& r : replies) {
    // A peer that answers with another shape is still a peer; show what
    // can be read.
    Peer p{-1, r.sender, "?"};
    if (!r.items.empty()) {
      if (auto t = std::get_if<std::int64_t>(&r.items[0].value)) p.type = *t;
    }
    if (r.items.size() > 1) {
      if (auto n = std::get_if<std::string>(&r.items[1].value)) p.name = *n;
    }
    peers.push_back(std::move(p));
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
    std::fprintf(err_, "pmxctl: no peers answered on instance %s\n", cl.network.instance.c_str());
  }
  return 0;
}

int NetworkTool::listen(const CommandLine& cl, const sigset_t& signals) {
  const std::string& inst = cl.network.instance;
  std::mutex printMutex;  // keeps lines whole should delivery ever use more threads
  long printed = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};       // a signal: give up a blocked write
  std::atomic<bool> outputLost{false};
  std::atomic<bool> lost{false};       // the connection is closed for good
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
    std::fprintf(err_, "pmxctl: dropped a malformed message on %s (%zu bytes)\n", subject.c_str(), bytes);
  });
  // Nothing may be lost unsaid: drops, a lost server and its return are told.
  conn_.onDropped([&](const std::string& subject, std::int64_t dropped, std::int64_t total) {
    std::fprintf(err_, "pmxctl: dropped %lld messages on %s: they came faster than they could be printed (%lld in all)\n",
                 static_cast<long long>(dropped), subject.c_str(), static_cast<long long>(total));
  });
  conn_.onConnectionChange([&](bool connected) {
    std::fputs(connected ? "pmxctl: reconnected to the NATS server\n"
                         : "pmxctl: lost the NATS server; messages sent meanwhile are lost; reconnecting\n",
               err_);
  });
  conn_.onClosed([&] { lost = true; });

  // Answers log-on and discovery. Declared here, at function scope, because
  // the handlers below keep a reference to it until the connection closes.
  auto answer = [&](const platform::NatsConnection::Delivery& d, std::vector<Item> items) {
    if (d.message.opcode != 0 || d.replyTo.empty()) return;
    platform::NatsConnection::answer(d, WireMessage{0, kBlankTag, address_, 0.0, std::move(items)});
  };

  std::string error;
  bool ok = conn_.subscribe(cl.destination.subject(inst), "", print, error);
  if (ok && cl.destination.isType) {
    // A listener on a type stands in for a peer of that type: messages to
    // the address that log-on hands out must reach it too, and `who` shows it.
    int type = static_cast<int>(cl.destination.number);
    ok = conn_.subscribe(platform::addressSubject(inst, address_), "", print, error);
    if (ok) {
      ok = conn_.subscribe("simrig." + inst + ".who", "",
                           [&, type](const auto& d) { answer(d, {Item::integer(type), Item::text(cl.name)}); },
                           error);
    }
    // Posing as the model would make vrk log on to a peer that cannot
    // answer its queries, so that one needs --logon.
    bool logon = cl.logon.value_or(type != platform::kTypeModel);
    if (ok && logon) {
      ok = conn_.subscribe(platform::logonSubject(inst, type), "logon",
                           [&](const auto& d) { answer(d, {}); }, error);
    }
  }
  if (!ok || !conn_.flush(2000)) {
    std::fprintf(err_, "pmxctl: %s\n", error.empty() ? "the server did not confirm the subscriptions" : error.c_str());
    conn_.close();
    return 1;
  }
  std::fprintf(err_, "pmxctl: listening to %s on instance %s\n", cl.destination.describe().c_str(), inst.c_str());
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
  if (!conn_.publish(cl.destination.subject(cl.network.instance), compose(cl)) || !conn_.flush(2000)) {
    std::fprintf(err_, "pmxctl: the message to %s could not be delivered to the server\n",
                 cl.destination.describe().c_str());
    return 1;
  }
  return 0;
}

int NetworkTool::request(const CommandLine& cl) {
  WireMessage reply;
  switch (conn_.request(cl.destination.subject(cl.network.instance), compose(cl), cl.timeoutMs, reply)) {
    case platform::NatsConnection::RequestStatus::Ok:
      std::fputs(line(reply, cl.json).c_str(), out_);
      std::fflush(out_);
      return 0;
    case platform::NatsConnection::RequestStatus::NoResponders:
      std::fprintf(err_, "pmxctl: nobody answers requests to %s on instance %s\n",
                   cl.destination.describe().c_str(), cl.network.instance.c_str());
      return 1;
    case platform::NatsConnection::RequestStatus::TimedOut:
      std::fprintf(err_, "pmxctl: no reply from %s within %d ms\n", cl.destination.describe().c_str(),
                   cl.timeoutMs);
      return 1;
    case platform::NatsConnection::RequestStatus::Malformed:
      std::fprintf(err_, "pmxctl: the reply from %s is malformed\n", cl.destination.describe().c_str());
      return 1;
    case platform::NatsConnection::RequestStatus::Failed:
      break;
  }
  std::fprintf(err_, "pmxctl: the request to %s failed\n", cl.destination.describe().c_str());
  return 1;
}

}  // namespace pmxctl
