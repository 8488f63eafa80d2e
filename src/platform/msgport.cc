// Ports, requests and dispatch of received messages on the main thread.
#include "platform/msgport.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "platform/dispatcher.h"
#include "platform/message_table.h"
#include "platform/network_link.h"
#include "platform/protocol.h"
#include "platform/toolkit.h"

namespace platform {

struct PortAccess {
  static std::unique_ptr<pmxMsgPort> make(std::shared_ptr<NetworkLink> link, WireMessage m) {
    return std::unique_ptr<pmxMsgPort>(new pmxMsgPort(std::move(link), std::move(m)));
  }
};

namespace {

// A blocking request's wait state, on the waiting call's stack.
struct BlockingSlot {
  bool done = false;
  bool timedOut = false;
  std::unique_ptr<pmxMsgPort> reply;
};

struct Pending {
  BlockingSlot* slot = nullptr;       // blocking request, or
  pmxReplyHandler handler = nullptr;  // handler request
  void* data = nullptr;
  std::int64_t expires = 0;  // monotonic micros; handler requests only
};

// Main-thread state of the library. Never destroyed: VRK ends the process
// from inside callbacks, and nats.c threads may still deliver during exit.
struct State {
  std::shared_ptr<NetworkLink> link;
  std::vector<std::shared_ptr<NetworkLink>> retired;  // replaced links, kept for late callbacks
  std::unordered_map<std::uint64_t, Pending> pending;
  pmxNonReplyHandler nonReply = nullptr;
  std::deque<std::unique_ptr<pmxMsgPort>> replies;  // ring of blocking replies
  std::int64_t nextSweep = 0;
};

State& state() {
  static State* s = new State();
  return *s;
}

void drainHandedOver();
void onMessage(Peer::Delivery& d);
void onReply(const std::string& key, WireMessage* reply);

std::shared_ptr<NetworkLink> makeLink(NetworkSettings settings, int type, std::string name) {
  return std::make_shared<NetworkLink>(std::move(settings), type, std::move(name), &onMessage,
                                       &onReply);
}

void installLink(std::shared_ptr<NetworkLink> link) {
  State& s = state();
  if (s.link) {
    s.link->close();
    s.retired.push_back(std::move(s.link));
  }
  s.pending.clear();
  s.link = std::move(link);
  Dispatcher::instance().setDrainHook(&drainHandedOver);
}

std::shared_ptr<NetworkLink> currentLink() {
  State& s = state();
  if (!s.link) installLink(makeLink(resolveNetworkSettings(0, nullptr), kTypeVrk, "vrk"));
  return s.link;
}

std::string subjectFor(const NetworkLink& link, int destination) {
  return isProcessType(destination) ? typeSubject(link.settings().instance, destination)
                                    : addressSubject(link.settings().instance, destination);
}

// Forgets handler requests nobody answered, at most once a second.
void sweepExpired(std::int64_t now) {
  State& s = state();
  if (now < s.nextSweep) return;
  s.nextSweep = now + 1'000'000;
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (!it->second.slot && it->second.expires <= now) {
      it = s.pending.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t delivered = 0;  // messages handed to handlers, ever

// The link's peer calls these two on the main thread, inside drainHandedOver.
void onMessage(Peer::Delivery& d) {
  State& s = state();
  if (!s.nonReply) return;
  auto port = PortAccess::make(s.link, std::move(d.message));
  ++delivered;
  s.nonReply(port->opcode(), port.get());
}

void onReply(const std::string& key, WireMessage* reply) {
  State& s = state();
  std::uint64_t token = 0;
  const char* end = key.data() + key.size();
  if (auto [p, ec] = std::from_chars(key.data(), end, token); ec != std::errc() || p != end) return;
  auto it = s.pending.find(token);
  if (it == s.pending.end()) return;  // late reply to a request given up on
  Pending p = it->second;
  s.pending.erase(it);
  if (p.slot) {
    p.slot->done = true;
    if (reply) p.slot->reply = PortAccess::make(s.link, std::move(*reply));
    ++delivered;
    return;
  }
  if (!reply || !p.handler) return;
  auto port = PortAccess::make(s.link, std::move(*reply));
  ++delivered;
  p.handler(port.get(), p.data, 0);
}

void drainHandedOver() {
  State& s = state();
  if (!s.link) return;
  std::shared_ptr<NetworkLink> link = s.link;  // a handler may replace it
  link->deliver();
  if (link->queued() > 0) Dispatcher::instance().notify();
  if (!s.pending.empty()) sweepExpired(monotonicMicros());
}

WireMessage wireFrom(pmxMsgPort& port, const NetworkLink& link, int opcode, const char* mid) {
  WireMessage m;
  m.opcode = opcode;
  m.tag = mid ? mid : "";
  m.sender = link.address();
  m.stamp = port.stamp;
  m.items = port.takeItems();  // not copied: the port is cleared right after
  return m;
}

}  // namespace

// ---- ports ----

pmxMsgPort::pmxMsgPort(int argc, char** argv, int type, int, int, int) {
  std::string name = "vrk";
  if (argc > 0 && argv && argv[0] && *argv[0]) {
    name = argv[0];
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  }
  installLink(makeLink(resolveNetworkSettings(argc, argv), type, name));
  link_ = state().link;
}

pmxMsgPort::pmxMsgPort(const NetworkSettings& network, int type, const std::string& name) {
  installLink(makeLink(network, type, name));
  link_ = state().link;
}

pmxMsgPort::pmxMsgPort() : link_(currentLink()) {}

pmxMsgPort::pmxMsgPort(std::shared_ptr<NetworkLink> link, WireMessage received)
    : link_(std::move(link)), msg_(std::move(received)) {}

pmxMsgPort::~pmxMsgPort() = default;

int pmxMsgPort::address() const {
  return link_->address();
}

int pmxMsgPort::log_on(int type, int, const char*, bool) {
  Peer::LogOnStatus status;
  return link_->logOn(type, 1000, status, stamp);
}

int pmxMsgPort::log_on_patient(int type, std::vector<std::string>* features) {
  // "Gone" must mean gone: a peer that nobody serves any more is told at
  // once (no responders), but one that is only slow to answer (a busy model,
  // a loaded machine) gets a second, longer chance before it counts as gone,
  // since vrk ends a run on this answer. The same holds for the peers a run
  // starts with: a status display missed at the start is missed for the run.
  for (int timeoutMs : {1000, 4000}) {
    Peer::LogOnStatus status;
    const std::int32_t address = link_->logOn(type, timeoutMs, status, stamp, features);
    if (status != Peer::LogOnStatus::kSilent) return address;
  }
  return 0;
}

int pmxMsgPort::is_user(int type) {
  return log_on_patient(type);
}

int pmxMsgPort::log_off(int address) {
  const WireMessage m =
      protocol::toWire(protocol::LogOff{}, protocol::kBlankTag, link_->address(), stamp);
  return link_->publish(addressSubject(link_->settings().instance, address), m) ? 1 : 0;
}

int pmxMsgPort::push(int value) {
  msg_.items.push_back(Item::integer(value));
  return 1;
}

int pmxMsgPort::push(double value) {
  msg_.items.push_back(Item::real(value));
  return 1;
}

int pmxMsgPort::push(const char* text) {
  msg_.items.push_back(Item::text(text ? text : ""));
  return 1;
}

int pmxMsgPort::push(std::vector<Item> items) {
  if (msg_.items.empty()) {
    msg_.items = std::move(items);
  } else {
    for (Item& it : items) msg_.items.push_back(std::move(it));
  }
  return 1;
}

void pmxMsgPort::clear() {
  msg_.items.clear();
  cursor_ = 0;
  lists_.clear();
}

int pmxMsgPort::write(int destination, int opcode, const char* mid, int, bool) {
  const WireMessage m = wireFrom(*this, *link_, opcode, mid);
  clear();
  const std::string subject = subjectFor(*link_, destination);
  if (batched) return link_->publishBatched(subject, m) ? 1 : 0;
  return link_->publish(subject, m) ? 1 : 0;
}

bool pmxMsgPort::moveTo(int position) {
  if (position == kPmxNext) return true;
  if (position < 0 || static_cast<std::size_t>(position) > msg_.items.size()) return false;
  cursor_ = static_cast<std::size_t>(position);
  return true;
}

int pmxMsgPort::pop(int& value, int position) {
  if (!moveTo(position) || cursor_ >= msg_.items.size()) return 0;
  const Item& it = msg_.items[cursor_];
  if (it.type() != kItemInteger) return 0;
  std::int64_t v = std::get<std::int64_t>(it.value);
  if (v < INT_MIN || v > INT_MAX) return 0;  // would not survive the narrowing
  value = static_cast<int>(v);
  ++cursor_;
  return 1;
}

int pmxMsgPort::pop(double& value, int position) {
  if (!moveTo(position) || cursor_ >= msg_.items.size()) return 0;
  const Item& it = msg_.items[cursor_];
  if (it.type() == kItemReal) {
    value = std::get<double>(it.value);
  } else if (it.type() == kItemReal32) {
    value = std::get<float>(it.value);
  } else {
    return 0;
  }
  ++cursor_;
  return 1;
}

int pmxMsgPort::pop(char*& text, int position, int) {
  if (!moveTo(position) || cursor_ >= msg_.items.size()) return 0;
  Item& it = msg_.items[cursor_];
  if (it.type() != kItemText) return 0;
  text = std::get<std::string>(it.value).data();
  ++cursor_;
  return 1;
}

int pmxMsgPort::pop(int& count, char**& texts, int position, int) {
  if (!moveTo(position) || cursor_ >= msg_.items.size()) return 0;
  Item& it = msg_.items[cursor_];
  if (it.type() != kItemTextList) return 0;
  auto& list = std::get<std::vector<std::string>>(it.value);
  if (list.size() > static_cast<std::size_t>(INT_MAX)) return 0;
  auto view = std::make_unique<char*[]>(list.size() + 1);
  for (std::size_t k = 0; k < list.size(); ++k) view[k] = list[k].data();
  view[list.size()] = nullptr;
  count = static_cast<int>(list.size());
  texts = view.get();
  lists_.push_back(std::move(view));
  ++cursor_;
  return 1;
}

int pmxMsgPort::ctype() {
  return cursor_ < msg_.items.size() ? msg_.items[cursor_].type() : 0;
}

int pmxMsgPort::check_template(const char* tmpl) {
  if (!tmpl) return 0;
  std::size_t k = cursor_;
  for (const char* p = tmpl; *p; ++p) {
    int want;
    switch (*p) {
      case 'i':
        want = kItemInteger;
        break;
      case 'r':
        want = kItemReal;
        break;
      case 't':
        want = kItemText;
        break;
      case 'l':
        want = kItemTextList;
        break;
      case '*':
        want = 0;
        break;
      default:
        return 0;
    }
    if (p[1] == 'v') ++p;
    if (k >= msg_.items.size()) return 0;
    int have = msg_.items[k].type();
    bool ok = want == 0 || have == want || (want == kItemReal && have == kItemReal32);
    if (!ok) return 0;
    ++k;
  }
  return 1;
}

int pmxMsgPort::seek(int groups, int itemsPerGroup, int limit) {
  if (groups < 0 || itemsPerGroup < 0 || limit < 0) return 0;
  long long want = static_cast<long long>(groups) * itemsPerGroup;
  if (want > limit) want = limit;
  std::size_t left = msg_.items.size() - cursor_;
  if (static_cast<unsigned long long>(want) > left) {
    cursor_ = msg_.items.size();
    return 0;
  }
  cursor_ += static_cast<std::size_t>(want);
  return 1;
}

// ---- requests and dispatch ----

pmxMsgPort* pmxRequestBlock(pmxMsgPort* port, int destination, int opcode, const char* mid,
                            int seconds, pmxPump pump) {
  if (!port) return nullptr;
  State& s = state();
  std::shared_ptr<NetworkLink> link = port->link_;
  const WireMessage m = wireFrom(*port, *link, opcode, mid);
  port->clear();
  std::uint64_t token = link->sendRequest(subjectFor(*link, destination), m);
  if (token == 0) return nullptr;

  BlockingSlot slot;
  s.pending[token] = Pending{&slot, nullptr, nullptr, 0};
  int timer = Dispatcher::instance().addTimer(
      static_cast<std::int64_t>(seconds < 0 ? 0 : seconds) * 1000,
      [](void* p) { static_cast<BlockingSlot*>(p)->timedOut = true; }, &slot);
  // Everything else keeps being served while we wait: timers, other replies,
  // unsolicited messages, in the order they arrived. Our own reply ends the
  // wait from inside the dispatch. With the toolkit's own pump the wait
  // sleeps on the dispatcher's condition variable instead of in GLib's poll:
  // the same dispatch, one wake-up and one main-context iteration cheaper
  // per reply.
  Dispatcher& dispatcher = Dispatcher::instance();
  const bool direct = !pump || pump == &kui1Event;
  while (!slot.done && !slot.timedOut) {
    if (direct) {
      dispatcher.waitDirect();
    } else {
      pump();
    }
  }
  Dispatcher::instance().cancelTimer(timer);
  s.pending.erase(token);
  if (!slot.reply) return nullptr;
  s.replies.push_back(std::move(slot.reply));
  while (s.replies.size() > kReplyRing) s.replies.pop_front();
  return s.replies.back().get();
}

int pmxRequest(pmxMsgPort* port, int destination, int opcode, const char* mid,
               pmxReplyHandler handler, void* data) {
  if (!port) return 0;
  std::shared_ptr<NetworkLink> link = port->link_;
  const WireMessage m = wireFrom(*port, *link, opcode, mid);
  port->clear();
  std::uint64_t token = link->sendRequest(subjectFor(*link, destination), m);
  if (token == 0) return 0;
  state().pending[token] =
      Pending{nullptr, handler, data, monotonicMicros() + kRequestExpirySeconds * 1'000'000LL};
  return 1;
}

bool pmxNetworkUp() {
  return currentLink()->connect();
}

std::string pmxNetworkError() {
  State& s = state();
  return s.link ? s.link->connectError() : std::string();
}

bool pmxFlush(int timeoutMs) {
  State& s = state();
  return s.link && s.link->flushBatched(timeoutMs);
}

int pmxFindNameOpcode(const char* name) {
  const MessageTable& table = MessageTable::global();
  // Every name is then unknown and sends nothing; the operator is told why,
  // once.
  static bool told = false;
  if (!table.ok() && !told) {
    told = true;
    std::fprintf(stderr, "%s: cannot read the message table %s: %s; named messages are off\n",
                 program_invocation_short_name, MessageTable::defaultPath().c_str(),
                 table.error().c_str());
  }
  return name ? table.opcode(name) : 0;
}

void pmxRegisterNonReply(pmxNonReplyHandler handler) {
  currentLink();  // makes sure the drain hook is installed
  state().nonReply = handler;
}

int pmxScheduler(int) {
  const std::uint64_t before = delivered;
  Dispatcher::instance().deliverMessages();
  return static_cast<int>(delivered - before);
}

}  // namespace platform
