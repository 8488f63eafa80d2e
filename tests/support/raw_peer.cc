/*
 * Implements RawClient and TestPeer directly on nats.c and the platform wire codec. RawClient owns
 * one connection and every subscription it makes, encoding WireMessages on the way out and
 * decoding them on the way in; close() unsubscribes and destroys the subscriptions before closing
 * the connection. TestPeer adds asynchronous subscriptions whose callbacks run on nats.c's
 * delivery threads and reach the peer through the closure pointer. These callbacks share
 * received_, responder_ and the log-on settings with the test thread under mu_, and cv_ wakes
 * waitFor().
 */
#include "raw_peer.h"

#include <chrono>
#include <thread>

#include "platform/network_settings.h"

namespace testsupport {

using platform::Item;
using platform::WireMessage;

namespace {

// Callers destroy msg right after decoding, so the result must not refer to the message's data.
std::optional<WireMessage> decoded(natsMsg* msg) {
  return platform::decodeMessage(natsMsg_GetData(msg),
                                 static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
}

// A message without a reply subject, a plain publish, gets no answer; the answer is not flushed
// here.
void answer(natsConnection* nc, natsMsg* request, const WireMessage& reply) {
  const char* to = natsMsg_GetReply(request);
  if (!to) return;
  std::string bytes = platform::encodeMessage(reply);
  natsConnection_Publish(nc, to, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

// A failed connect leaves nc_ null, which every method checks before using it; with reconnecting
// off, a dropped connection stays down.
RawClient::RawClient(const std::string& url, const char* token) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetAllowReconnect(opts, false);
  natsOptions_SetSendAsap(opts, true);
  if (token) natsOptions_SetToken(opts, token);
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
}

RawClient::~RawClient() { close(); }

// Calling it again does nothing more, since subs_ is cleared and nc_ nulled; this is why
// TestPeer's destructor and RawClient's can both call it. Subscriptions go before the connection
// they belong to.
void RawClient::close() {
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
}

// A failed request returns nats.c's status unchanged; a reply that does not decode becomes
// NATS_ERR after it is freed. `out` may be null when only a decodable reply matters.
natsStatus RawClient::request(const std::string& subject, const WireMessage& m, int timeoutMs,
                              WireMessage* out) {
  if (!nc_) return NATS_CONNECTION_CLOSED;
  std::string data = platform::encodeMessage(m);
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), data.data(),
                                        static_cast<int>(data.size()), timeoutMs);
  if (s != NATS_OK) return s;
  auto d = decoded(reply);
  natsMsg_Destroy(reply);
  if (!d) return NATS_ERR;
  if (out) *out = std::move(*d);
  return NATS_OK;
}

std::optional<WireMessage> RawClient::ask(const std::string& subject, const WireMessage& m,
                                          int timeoutMs) {
  WireMessage reply;
  if (request(subject, m, timeoutMs, &reply) != NATS_OK) return std::nullopt;
  return reply;
}

void RawClient::publish(const std::string& subject, const WireMessage& m) {
  publishRaw(subject, platform::encodeMessage(m));
}

// The flush waits up to 2000 ms for the server; its result is not passed on.
void RawClient::publishRaw(const std::string& subject, const std::string& bytes) {
  if (!nc_) return;
  natsConnection_Publish(nc_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  natsConnection_FlushTimeout(nc_, 2000);
}

// Flushing before returning means the server has registered the subscription, so a message
// published right after cannot miss it.
natsSubscription* RawClient::subscribe(const std::string& subject) {
  natsSubscription* s = nullptr;
  if (!nc_ || natsConnection_SubscribeSync(&s, nc_, subject.c_str()) != NATS_OK) return nullptr;
  natsConnection_FlushTimeout(nc_, 2000);
  subs_.push_back(s);
  return s;
}

// Static, since it needs only the subscription; the message is freed whether or not it decodes.
std::optional<WireMessage> RawClient::next(natsSubscription* s, int timeoutMs) {
  natsMsg* msg = nullptr;
  if (!s || natsSubscription_NextMsg(&msg, s, timeoutMs) != NATS_OK) return std::nullopt;
  auto d = decoded(msg);
  natsMsg_Destroy(msg);
  return d;
}

// Sends message(0), from address 4242, to the log-on subject and takes the replier's sender field
// as the answer; any failure gives 0.
std::int64_t RawClient::logOn(const std::string& instance, int type, int timeoutMs) {
  WireMessage reply;
  if (request(platform::logonSubject(instance, type), message(0), timeoutMs, &reply) != NATS_OK) {
    return 0;
  }
  return reply.sender;
}

// Subscribes four subjects with callbacks that get this peer as closure; the log-on subject uses
// the queue group "logon", so among several peers of one type only one answers each log-on. A
// failed subscribe or a failed final flush closes the client, so ok() is false.
TestPeer::TestPeer(const std::string& url, const std::string& instance, int type, std::string name,
                   const char* token)
    : RawClient(url, token),
      instance_(instance),
      type_(type),
      name_(std::move(name)),
      address_(platform::randomAddress()) {
  if (!nc_) return;
  struct Sub {
    std::string subject;
    const char* queue;
    natsMsgHandler cb;
  };
  const Sub wanted[] = {
      {platform::addressSubject(instance_, address_), nullptr, &TestPeer::onMessage},
      {platform::typeSubject(instance_, type_), nullptr, &TestPeer::onMessage},
      {platform::logonSubject(instance_, type_), "logon", &TestPeer::onLogon},
      {"simrig." + instance_ + ".who", nullptr, &TestPeer::onWho},
  };
  for (const Sub& w : wanted) {
    natsSubscription* s = nullptr;
    natsStatus st = w.queue ? natsConnection_QueueSubscribe(&s, nc_, w.subject.c_str(), w.queue, w.cb, this)
                            : natsConnection_Subscribe(&s, nc_, w.subject.c_str(), w.cb, this);
    if (st != NATS_OK) {
      close();
      return;
    }
    subs_.push_back(s);
  }
  if (natsConnection_FlushTimeout(nc_, 2000) != NATS_OK) close();
}

TestPeer::~TestPeer() { close(); }

// onMessage copies responder_ under mu_ for each message, so a later call changes the answer only
// for messages arriving after it.
void TestPeer::onRequest(Responder r) {
  std::lock_guard<std::mutex> l(mu_);
  responder_ = std::move(r);
}

// Runs on a nats.c delivery thread. The message is recorded and the responder copied under mu_,
// then the notify and the responder call happen unlocked, so a responder may call received()
// without deadlock. A message that does not decode is neither recorded nor answered, but still
// freed.
void TestPeer::onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  if (auto m = decoded(msg)) {
    Responder r;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->received_.push_back(*m);
      r = self->responder_;
    }
    self->cv_.notify_all();
    if (r) {
      if (auto reply = r(*m)) answer(nc, msg, *reply);
    }
  }
  natsMsg_Destroy(msg);
}

void TestPeer::answerLogOnAs(std::int64_t address) {
  std::lock_guard<std::mutex> l(mu_);
  logOnAddress_ = address;
}

// Both settings are read under the lock and the sleep and answer happen outside it; without an
// override the sender is the peer's own address.
void TestPeer::onLogon(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  std::int64_t sender = self->address_;
  int delayMs = 0;
  {
    std::lock_guard<std::mutex> l(self->mu_);
    if (self->logOnAddress_) sender = *self->logOnAddress_;
    delayMs = self->logOnDelayMs_;
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // The answer carries no items; RawClient::logOn reads only its sender.
  answer(nc, msg, WireMessage{0, "   ", sender, 0.0, {}});
  natsMsg_Destroy(msg);
}

// The discovery answer: the peer's type as an integer item and its name as a text item, sent from
// its own address.
void TestPeer::onWho(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<TestPeer*>(closure);
  answer(nc, msg,
         WireMessage{0, "   ", self->address_, 0.0, {Item::integer(self->type_), Item::text(self->name_)}});
  natsMsg_Destroy(msg);
}

void TestPeer::answerLogOnAfter(int ms) {
  std::lock_guard<std::mutex> l(mu_);
  logOnDelayMs_ = ms;
}

std::vector<WireMessage> TestPeer::received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

// Counts every message recorded since the peer started, not only those after the call; the
// predicate form copes with spurious wake-ups.
bool TestPeer::waitFor(std::size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
}

WireMessage message(int opcode, std::vector<Item> items, std::string tag) {
  return WireMessage{opcode, std::move(tag), 4242, 0.0, std::move(items)};
}

}  // namespace testsupport
