// NATS connection, subscriptions and hand-over queue of one process.
#include "platform/network_link.h"

#include <nats/nats.h>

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

  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return false;
  natsOptions_SetURL(opts, settings_.url.c_str());
  natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  natsOptions_SetName(opts, name_.c_str());
  // Requests on the main thread wait for their replies; sending at once from
  // the calling thread saves the hop through nats.c's flusher thread.
  natsOptions_SetSendAsap(opts, true);
  // One delivery thread for every subscription keeps the messages of all
  // subjects (replies, the type subject, the address) in the order they
  // arrived when they are handed over; a thread per subscription could let a
  // later message overtake an earlier one.
  nats_SetMessageDeliveryPoolSize(1);
  natsOptions_UseGlobalMessageDelivery(opts, true);
  // A server restart must not end a long run: keep reconnecting. Requests made
  // meanwhile run into their time-outs, which VRK already handles.
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 500);
  if (!applyCredentials(opts)) {
    // The secret itself is never repeated, only which setting failed to load.
    std::fprintf(stderr, "simrig: the network credentials from the environment cannot be used\n");
    natsOptions_Destroy(opts);
    return false;
  }
  natsStatus s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    nc_ = nullptr;
    return false;
  }

  char* inbox = nullptr;
  natsInbox_Create(&inbox);
  inbox_ = inbox;
  natsInbox_Destroy(inbox);

  const std::string& inst = settings_.instance;
  struct Sub {
    std::string subject;
    const char* queue;
    natsMsgHandler cb;
  };
  const Sub wanted[] = {
      {addressSubject(inst, address_), nullptr, &NetworkLink::onMessage},
      {typeSubject(inst, ownType_), nullptr, &NetworkLink::onMessage},
      // One peer of a type answers a log-on; the queue group picks it.
      {logonSubject(inst, ownType_), "logon", &NetworkLink::onLogon},
      {"simrig." + inst + ".who", nullptr, &NetworkLink::onWho},
      // One wildcard subscription carries every reply; the last subject token
      // tells which request it answers.
      {inbox_ + ".*", nullptr, &NetworkLink::onReply},
  };
  for (const Sub& w : wanted) {
    natsSubscription* sub = nullptr;
    natsStatus st = w.queue
                        ? natsConnection_QueueSubscribe(&sub, nc_, w.subject.c_str(), w.queue, w.cb, this)
                        : natsConnection_Subscribe(&sub, nc_, w.subject.c_str(), w.cb, this);
    if (st != NATS_OK) {
      close();
      state_ = State::kFailed;
      return false;
    }
    subs_.push_back(sub);
  }
  // The subscriptions must be known to the server before anyone is told this
  // peer exists, or an early log-on request could find nobody.
  if (natsConnection_FlushTimeout(nc_, kConnectTimeoutMs) != NATS_OK) {
    close();
    state_ = State::kFailed;
    return false;
  }
  state_ = State::kConnected;
  return true;
}

void NetworkLink::close() {
  for (natsSubscription* s : subs_) {
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  }
  subs_.clear();
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }
  if (state_ == State::kConnected) state_ = State::kFailed;
}

bool NetworkLink::publish(const std::string& subject, const std::string& bytes) {
  if (!connect()) return false;
  return natsConnection_Publish(nc_, subject.c_str(), bytes.data(),
                                static_cast<int>(bytes.size())) == NATS_OK;
}

std::uint64_t NetworkLink::sendRequest(const std::string& subject, const std::string& bytes) {
  if (!connect()) return 0;
  std::uint64_t token = nextToken_++;
  std::string reply = inbox_ + "." + std::to_string(token);
  if (natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), bytes.data(),
                                    static_cast<int>(bytes.size())) != NATS_OK) {
    return 0;
  }
  return token;
}

std::optional<WireMessage> NetworkLink::ask(const std::string& subject, const std::string& bytes,
                                            int timeoutMs) {
  if (!connect()) return std::nullopt;
  natsMsg* reply = nullptr;
  if (natsConnection_Request(&reply, nc_, subject.c_str(), bytes.data(),
                             static_cast<int>(bytes.size()), timeoutMs) != NATS_OK) {
    return std::nullopt;  // time-out, no responders, or no connection
  }
  auto m = decodeMessage(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return m;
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

// The callbacks below run on nats.c's threads. They decode (pure work that
// is better done off the main thread), answer the two questions the library
// answers by itself, and otherwise only hand over: no VRK code runs here.

void NetworkLink::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NetworkLink*>(closure);
  auto m = decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  if (!m) return;  // malformed: dropped whole
  Incoming in;
  in.kind = Incoming::kMessage;
  in.msg = std::move(*m);
  self->handOver(std::move(in));
}

void NetworkLink::onReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NetworkLink*>(closure);
  const char* subject = natsMsg_GetSubject(msg);
  const char* last = subject ? std::strrchr(subject, '.') : nullptr;
  char* end = nullptr;
  std::uint64_t token = last ? std::strtoull(last + 1, &end, 10) : 0;
  if (token == 0 || !end || *end != '\0') {
    natsMsg_Destroy(msg);
    return;
  }
  Incoming in;
  in.token = token;
  if (natsMsg_IsNoResponders(msg)) {
    in.kind = Incoming::kNoResponders;
  } else {
    auto m = decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    if (!m) {
      natsMsg_Destroy(msg);
      return;  // a malformed reply is no reply: the request runs into its time-out
    }
    in.kind = Incoming::kReply;
    in.msg = std::move(*m);
  }
  natsMsg_Destroy(msg);
  self->handOver(std::move(in));
}

void NetworkLink::answer(natsConnection* nc, natsMsg* request, const WireMessage& reply) {
  // The connection comes from the callback: nc_ belongs to the main thread.
  const char* to = natsMsg_GetReply(request);
  if (!to) return;
  std::string bytes = encodeMessage(reply);
  natsConnection_Publish(nc, to, bytes.data(), static_cast<int>(bytes.size()));
}

void NetworkLink::onLogon(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NetworkLink*>(closure);
  auto m = decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  if (m && m->opcode == 0) {
    WireMessage r;
    r.tag = "   ";
    r.sender = self->address_;
    self->answer(nc, msg, r);
  }
  natsMsg_Destroy(msg);
}

void NetworkLink::onWho(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NetworkLink*>(closure);
  auto m = decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  if (m && m->opcode == 0) {
    WireMessage r;
    r.tag = "   ";
    r.sender = self->address_;
    r.items = {Item::integer(self->ownType_), Item::text(self->name_)};
    self->answer(nc, msg, r);
  }
  natsMsg_Destroy(msg);
}

}  // namespace platform
