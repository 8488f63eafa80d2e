// A peer for tests: one process-type member on the SIMRIG network, written
// straight on nats.c and the wire codec, so that the port library is tested
// against an independent implementation of the protocol rather than itself.
// Header-only, so that the tests of every layer can use it without a library
// of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nats/nats.h>

#include <chrono>

#include "platform/network_settings.h"
#include "platform/wire.h"

namespace platform::testing {

class TestPeer {
 public:
  using Responder = std::function<std::optional<WireMessage>(const WireMessage&)>;

  /// Connects to `url` and joins `instance` as a peer of `type`: answers
  /// log-on and discovery, listens on its address and type subjects.
  /// `ok()` is false when the server cannot be reached.
  TestPeer(const std::string& url, const std::string& instance, int type,
           std::string name = "test-peer", const char* token = nullptr);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool ok() const { return nc_ != nullptr; }
  std::int32_t address() const { return address_; }
  const std::string& instance() const { return instance_; }

  /// Answers every request on the address and type subjects with what `r`
  /// returns (nothing when it returns nullopt). Set before traffic starts.
  void onRequest(Responder r);

  /// Messages received on the address and type subjects, requests included.
  std::vector<WireMessage> received();
  /// Waits until at least `n` messages have been received.
  bool waitFor(std::size_t n, int timeoutMs);

  /// Publishes bytes or a message to a subject (flushed).
  void publishRaw(const std::string& subject, const std::string& bytes);
  void publish(const std::string& subject, const WireMessage& m);
  /// A plain NATS request; nullopt on time-out, no responders or bad reply.
  std::optional<WireMessage> request(const std::string& subject, const WireMessage& m,
                                     int timeoutMs);

  /// Leaves the network: the connection is closed and its subscriptions go.
  void close();

 private:
  static void onMessage(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onLogon(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onWho(natsConnection*, natsSubscription*, natsMsg*, void*);

  std::string instance_;
  int type_;
  std::string name_;
  std::int32_t address_;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WireMessage> received_;
  Responder responder_;
};

// ---- implementation ----


inline TestPeer::TestPeer(const std::string& url, const std::string& instance, int type,
                   std::string name, const char* token)
    : instance_(instance), type_(type), name_(std::move(name)), address_(randomAddress()) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetAllowReconnect(opts, false);
  if (token) natsOptions_SetToken(opts, token);
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
  if (!nc_) return;
  natsSubscription* s = nullptr;
  natsConnection_Subscribe(&s, nc_, addressSubject(instance_, address_).c_str(), &onMessage, this);
  subs_.push_back(s);
  natsConnection_Subscribe(&s, nc_, typeSubject(instance_, type_).c_str(), &onMessage, this);
  subs_.push_back(s);
  natsConnection_QueueSubscribe(&s, nc_, logonSubject(instance_, type_).c_str(), "logon", &onLogon,
                                this);
  subs_.push_back(s);
  natsConnection_Subscribe(&s, nc_, ("simrig." + instance_ + ".who").c_str(), &onWho, this);
  subs_.push_back(s);
  natsConnection_Flush(nc_);
}

inline TestPeer::~TestPeer() { close(); }

inline void TestPeer::close() {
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

inline void TestPeer::onRequest(Responder r) {
  std::lock_guard<std::mutex> l(mu_);
  responder_ = std::move(r);
}

inline void TestPeer::onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  auto m = decodeMessage(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  if (m) {
    Responder r;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->received_.push_back(*m);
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

inline void TestPeer::onLogon(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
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

inline void TestPeer::onWho(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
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

inline std::vector<WireMessage> TestPeer::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

inline bool TestPeer::waitFor(std::size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                      [&] { return received_.size() >= n; });
}

inline void TestPeer::publishRaw(const std::string& subject, const std::string& bytes) {
  if (!nc_) return;
  natsConnection_Publish(nc_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  natsConnection_Flush(nc_);
}

inline void TestPeer::publish(const std::string& subject, const WireMessage& m) {
  publishRaw(subject, encodeMessage(m));
}

inline std::optional<WireMessage> TestPeer::request(const std::string& subject, const WireMessage& m,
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
