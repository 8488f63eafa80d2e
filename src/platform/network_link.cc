// NATS connection, subscriptions and hand-over queue of one process.
#include "platform/network_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dispatcher.h"

namespace platform {

NetworkLink::NetworkLink(NetworkSettings settings, int ownType, std::string name)
    : settings_(std::move(settings)),
      ownType_(ownType),
      name_(std::move(name)),
      address_(randomAddress()) {}

NetworkLink::~NetworkLink() { close(); }

bool NetworkLink::connect() {
  if (state_ != State::kIdle) return state_ == State::kConnected;
  state_ = State::kFailed;  // until everything below has worked

  NatsClientOptions options;
  options.name = name_;
  options.reconnect = true;
  options.connectTimeoutMs = kConnectTimeoutMs;
  std::string error;
  NatsConnection::ConnectError why = NatsConnection::ConnectError::kNone;
  conn_ = NatsConnection::connect(settings_, options, error, &why);
  if (!conn_) {
    // Names the server without credentials, and the reason; the caller says
    // it once, in its own name.
    connectError_ = error;
    return false;
  }
  inbox_ = conn_->newInbox();
  {
    NatsClientOptions batchedOptions = options;
    batchedOptions.name = name_ + " reports";
    batchedOptions.sendAsap = false;
    std::string ignored;
    batched_ = NatsConnection::connect(settings_, batchedOptions, ignored);
  }

  const std::string& inst = settings_.instance;
  struct Sub {
    std::string subject;
    const char* queue;
    void (NetworkLink::*handler)(const NatsMessage&);
  };
  const Sub wanted[] = {
      {addressSubject(inst, address_), "", &NetworkLink::onMessage},
      {typeSubject(inst, ownType_), "", &NetworkLink::onMessage},
      // One peer of a type answers a log-on; the queue group picks it.
      {logonSubject(inst, ownType_), protocol::kLogOnQueue, &NetworkLink::onLogon},
      {protocol::whoSubject(inst), "", &NetworkLink::onWho},
      // One wildcard subscription carries every reply; the last subject token
      // tells which request it answers.
      {inbox_ + ".*", "", &NetworkLink::onReply},
  };
  for (const Sub& w : wanted) {
    auto handler = w.handler;
    if (inbox_.empty() ||
        !conn_->subscribeRaw(w.subject, w.queue, [this, handler](const NatsMessage& m) { (this->*handler)(m); },
                             error)) {
      close();
      return false;
    }
  }
  // The subscriptions must be known to the server before anyone is told this
  // peer exists, or an early log-on request could find nobody.
  if (!conn_->flush(kConnectTimeoutMs)) {
    close();
    return false;
  }
  state_ = State::kConnected;
  return true;
}

void NetworkLink::close() {
  if (batched_) batched_->close();
  if (conn_) conn_->close();
  if (state_ == State::kConnected) state_ = State::kFailed;
}

bool NetworkLink::publish(const std::string& subject, const std::string& bytes) {
  if (!connect()) return false;
  return conn_->publish(subject, bytes);
}

bool NetworkLink::publishBatched(const std::string& subject, const std::string& bytes) {
  if (!connect()) return false;
  if (!batched_) return conn_->publish(subject, bytes);
  batchedUnflushed_ = true;
  return batched_->publish(subject, bytes);
}

bool NetworkLink::flushBatched(int timeoutMs) {
  if (state_ != State::kConnected) return false;
  // Only what was written since the last flush is waited for, and a flush
  // that timed out (no server reachable) is not waited for again: the exits
  // of a run flush more than once and must not each wait the whole time.
  if (!batched_ || !batchedUnflushed_) return true;
  batchedUnflushed_ = false;
  return batched_->flush(timeoutMs);
}

std::uint64_t NetworkLink::sendRequest(const std::string& subject, const std::string& bytes) {
  if (!connect()) return 0;
  std::uint64_t token = nextToken_++;
  if (!conn_->publishRequest(subject, inbox_ + "." + std::to_string(token), bytes)) return 0;
  return token;
}

std::optional<WireMessage> NetworkLink::ask(const std::string& subject, const std::string& bytes,
                                            int timeoutMs) {
  bool silent = false;
  return ask(subject, bytes, timeoutMs, silent);
}

std::optional<WireMessage> NetworkLink::ask(const std::string& subject, const std::string& bytes,
                                            int timeoutMs, bool& silent) {
  silent = false;
  if (!connect()) return std::nullopt;
  std::string reply;
  const NatsConnection::RequestStatus status = conn_->request(subject, bytes, timeoutMs, reply);
  if (status != NatsConnection::RequestStatus::Ok) {
    silent = status == NatsConnection::RequestStatus::TimedOut;
    return std::nullopt;  // time-out, no responders, or no connection
  }
  return decodeMessage(reply.data(), reply.size());
}

bool NetworkLink::take(Incoming& out) {
  std::lock_guard<std::mutex> l(mu_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

std::size_t NetworkLink::queued() {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void NetworkLink::handOver(Incoming&& in) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.size() >= kQueueLimit) return;
    queue_.push_back(std::move(in));
  }
  Dispatcher::instance().notify();
}

// The callbacks below run on nats.c's delivery thread. They decode (pure
// work that is better done off the main thread), answer the two questions
// the library answers by itself, and otherwise only hand over: no VRK code
// runs here.

void NetworkLink::onMessage(const NatsMessage& msg) {
  auto m = decodeMessage(msg.data.data(), msg.data.size());
  if (!m) return;  // malformed: dropped whole
  Incoming in;
  in.kind = Incoming::kMessage;
  in.msg = std::move(*m);
  handOver(std::move(in));
}

void NetworkLink::onReply(const NatsMessage& msg) {
  auto last = msg.subject.rfind('.');
  if (last == std::string_view::npos) return;
  std::uint64_t token = 0;
  for (char c : msg.subject.substr(last + 1)) {
    if (c < '0' || c > '9' || token > (UINT64_MAX - 9) / 10) return;
    token = token * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (token == 0) return;
  Incoming in;
  in.token = token;
  if (msg.noResponders) {
    in.kind = Incoming::kNoResponders;
  } else {
    auto m = decodeMessage(msg.data.data(), msg.data.size());
    if (!m) return;  // a malformed reply is no reply: the request runs into its time-out
    in.kind = Incoming::kReply;
    in.msg = std::move(*m);
  }
  handOver(std::move(in));
}

void NetworkLink::onLogon(const NatsMessage& msg) {
  auto m = decodeMessage(msg.data.data(), msg.data.size());
  if (!m || m->opcode != protocol::code(protocol::LogOn::kOpcode)) return;
  NatsConnection::answer(
      msg, encodeMessage(protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, address_)));
}

void NetworkLink::onWho(const NatsMessage& msg) {
  auto m = decodeMessage(msg.data.data(), msg.data.size());
  if (!m || m->opcode != protocol::code(protocol::LogOn::kOpcode)) return;
  NatsConnection::answer(msg, encodeMessage(protocol::toWire(protocol::WhoAnswer{ownType_, name_},
                                                             protocol::kBlankTag, address_)));
}

}  // namespace platform
