// Test peer on raw nats.c.
#include "platform/testing/test_peer.h"

#include <nats/nats.h>

#include <chrono>

#include "platform/network_settings.h"

namespace platform::testing {

// Connects to `url` and, once connected, listens on four subjects of `instance`: its own random
// address, its type, the logon queue and the who subject. When the connect fails nc_ stays null,
// and close, publishRaw and request then do nothing.
TestPeer::TestPeer(const std::string& url, const std::string& instance, int type,
                   std::string name, const char* token)
    : instance_(instance), type_(type), name_(std::move(name)), address_(randomAddress()) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  // A refused or unreachable server fails within two seconds instead of being retried.
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetAllowReconnect(opts, false);
  if (token) natsOptions_SetToken(opts, token);
  // nc_ is reset by hand so that every later null check sees a failed connect.
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
  if (!nc_) return;
  natsSubscription* s = nullptr;
  natsConnection_Subscribe(&s, nc_, addressSubject(instance_, address_).c_str(), &onMessage, this);
  subs_.push_back(s);
  natsConnection_Subscribe(&s, nc_, typeSubject(instance_, type_).c_str(), &onMessage, this);
  subs_.push_back(s);
  // NATS hands each message on a queue subject to just one member of the queue group "logon".
  natsConnection_QueueSubscribe(&s, nc_, logonSubject(instance_, type_).c_str(), "logon", &onLogon,
                                this);
  subs_.push_back(s);
  natsConnection_Subscribe(&s, nc_, ("simrig." + instance_ + ".who").c_str(), &onWho, this);
  subs_.push_back(s);
  // The flush is a round trip to the server, so the subscriptions are in place before the
  // constructor returns.
  natsConnection_Flush(nc_);
}

TestPeer::~TestPeer() { close(); }

// Subscriptions go before the connection. Setting nc_ to null makes a second call, for instance
// from the destructor, a no-op.
void TestPeer::close() {
  if (!nc_) return;
  for (natsSubscription* s : subs_) {
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  }
  subs_.clear();
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
}

// The responder is set under mu_ because onMessage reads it on the library's delivery thread.
void TestPeer::onRequest(Responder r) {
  std::lock_guard<std::mutex> l(mu_);
  responder_ = std::move(r);
}

// Records each message that decodes and wakes waiters. If the message has a reply subject and the
// responder returns an answer, the encoded answer is published there. A message that fails to
// decode is only freed.
void TestPeer::onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  auto m = decodeMessage(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  if (m) {
    Responder r;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->received_.push_back(*m);
      // The responder is copied and then called outside the lock, so it may call received()
      // without deadlocking.
      r = self->responder_;
    }
    self->cv_.notify_all();
    const char* reply = natsMsg_GetReply(msg);
    if (reply && r) {
      if (auto answer = r(*m)) {
        std::string bytes = encodeMessage(*answer);
        natsConnection_Publish(nc, reply, bytes.data(), static_cast<int>(bytes.size()));
      }
    }
  }
  natsMsg_Destroy(msg);
}

void TestPeer::onLogon(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  if (const char* reply = natsMsg_GetReply(msg)) {
    WireMessage a;
    a.tag = "   ";
    a.sender = self->address_;
    std::string bytes = encodeMessage(a);
    natsConnection_Publish(nc, reply, bytes.data(), static_cast<int>(bytes.size()));
  }
  natsMsg_Destroy(msg);
}

// The answer carries two items, in this order: the peer's type, then its name.
void TestPeer::onWho(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  if (const char* reply = natsMsg_GetReply(msg)) {
    WireMessage a;
    a.tag = "   ";
    a.sender = self->address_;
    a.items = {Item::integer(self->type_), Item::text(self->name_)};
    std::string bytes = encodeMessage(a);
    natsConnection_Publish(nc, reply, bytes.data(), static_cast<int>(bytes.size()));
  }
  natsMsg_Destroy(msg);
}

std::vector<WireMessage> TestPeer::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

// Counts every message since construction, not only those that arrive after the call. True once n
// are reached, false on time-out.
bool TestPeer::waitFor(std::size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                      [&] { return received_.size() >= n; });
}

void TestPeer::publishRaw(const std::string& subject, const std::string& bytes) {
  if (!nc_) return;
  natsConnection_Publish(nc_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  natsConnection_Flush(nc_);
}

void TestPeer::publish(const std::string& subject, const WireMessage& m) {
  publishRaw(subject, encodeMessage(m));
}

// nullopt with no connection, on time-out or failure, or when the reply does not decode.
std::optional<WireMessage> TestPeer::request(const std::string& subject, const WireMessage& m,
                                             int timeoutMs) {
  if (!nc_) return std::nullopt;
  std::string bytes = encodeMessage(m);
  natsMsg* reply = nullptr;
  if (natsConnection_Request(&reply, nc_, subject.c_str(), bytes.data(),
                             static_cast<int>(bytes.size()), timeoutMs) != NATS_OK) {
    return std::nullopt;
  }
  auto out = decodeMessage(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  natsMsg_Destroy(reply);
  return out;
}

}  // namespace platform::testing
