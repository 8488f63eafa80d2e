// The port library's link: connects lazily, then is a Peer.
#include "platform/network_link.h"

#include "platform/dispatcher.h"

namespace platform {

NetworkLink::NetworkLink(NetworkSettings settings, int ownType, std::string name,
                         Peer::MessageHandler onMessage, Peer::ReplyHandler onReply)
    : settings_(std::move(settings)),
      ownType_(ownType),
      name_(std::move(name)),
      address_(randomAddress()),
      onMessage_(std::move(onMessage)),
      onReply_(std::move(onReply)) {}

NetworkLink::~NetworkLink() {
  close();
}

bool NetworkLink::connect() {
  if (state_ != State::kIdle) return state_ == State::kConnected;
  state_ = State::kFailed;  // until everything below has worked

  NatsClientOptions options;
  options.name = name_;
  options.reconnect = true;
  options.connectTimeoutMs = kConnectTimeoutMs;
  std::string error;
  conn_ = NatsConnection::connect(settings_, options, error);
  if (!conn_) {
    // Names the server without credentials, and the reason; the caller says
    // it once, in its own name.
    connectError_ = error;
    return false;
  }
  {
    NatsClientOptions batchedOptions = options;
    batchedOptions.name = name_ + " reports";
    batchedOptions.sendAsap = false;
    std::string ignored;
    batched_ = NatsConnection::connect(settings_, batchedOptions, ignored);
  }

  PeerOptions peer;
  peer.type = ownType_;
  peer.name = name_;
  peer.address = address_;
  // The network threads only queue and wake the dispatcher; every handler
  // runs on the main thread, inside its dispatch.
  peer.wake = [] { Dispatcher::instance().notify(); };
  peer.queueLimit = kQueueLimit;
  peer_ = std::make_unique<Peer>(*conn_, std::move(peer));
  peer_->onMessage(onMessage_);
  peer_->onReply(onReply_);
  // start() returns once the server has confirmed the subscriptions: no
  // early log-on question can find nobody.
  if (!peer_->start(error)) {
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

bool NetworkLink::publish(const std::string& subject, const WireMessage& m) {
  if (!connect()) return false;
  return peer_->sendWire(subject, m);
}

bool NetworkLink::publishBatched(const std::string& subject, const WireMessage& m) {
  if (!connect()) return false;
  if (!batched_) return peer_->sendWire(subject, m);
  batchedUnflushed_ = true;
  return batched_->publish(subject, m);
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

std::uint64_t NetworkLink::sendRequest(const std::string& subject, const WireMessage& m) {
  if (!connect()) return 0;
  std::uint64_t token = nextToken_++;
  if (!peer_->askWire(subject, std::to_string(token), m)) return 0;
  return token;
}

std::int32_t NetworkLink::logOn(int type, int timeoutMs, Peer::LogOnStatus& status, double stamp,
                                std::vector<std::string>* features) {
  status = Peer::LogOnStatus::kNobody;
  if (features) features->clear();
  if (!connect()) return 0;
  return peer_->logOn(type, timeoutMs, status, stamp, features);
}

std::size_t NetworkLink::deliver() {
  return state_ == State::kConnected ? peer_->deliver() : 0;
}

std::size_t NetworkLink::queued() const {
  return state_ == State::kConnected ? peer_->queued() : 0;
}

}  // namespace platform
