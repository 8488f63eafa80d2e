// nats.c plumbing for the stand-in peers.
#include "model/peer_connection.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace model {

struct PeerConnection::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool callbackDone = false;  // the closed callback has run to its end
  std::function<void()> onClosed;
  MalformedHandler malformed;
};

struct PeerConnection::Subscription {
  std::shared_ptr<Shared> shared;
  Handler handler;
  natsSubscription* sub = nullptr;
};

namespace {

// Closures that a nats.c thread might still be using when their connection
// is torn down are parked here instead of freed. It only happens when a
// connection cannot be drained (the server is gone), at most once per
// connection, and the process is normally about to end.
void keepAlive(std::shared_ptr<void> p) {
  static std::mutex m;
  static auto* parked = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> lock(m);
  parked->push_back(std::move(p));
}

}  // namespace

PeerConnection::PeerConnection() : shared_(std::make_shared<Shared>()) {}

std::string redactUrl(const std::string& url) {
  // nats://user:password@host:port -> nats://***@host:port; the same for a
  // list of URLs separated by commas.
  std::string out;
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t comma = url.find(',', start);
    std::string one = url.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t scheme = one.find("://");
    std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t at = one.rfind('@');
    if (at != std::string::npos && at >= hostStart) one = one.substr(0, hostStart) + "***" + one.substr(at);
    out += one;
    if (comma == std::string::npos) break;
    out += ',';
    start = comma + 1;
  }
  return out;
}

std::unique_ptr<PeerConnection> PeerConnection::connect(const platform::NetworkSettings& settings,
                                                        const std::string& clientName,
                                                        bool reconnect, std::string& error) {
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->settings_ = settings;
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    error = "cannot set up the NATS client";
    return nullptr;
  }
  natsOptions_SetURL(opts, settings.url.c_str());
  // One delivery thread for every subscription: vrk writes a variable to the
  // model's type subject and then reads it back through the model's address,
  // and the two must be handled in the order they were sent. Separate threads
  // per subscription could answer the read before the write was applied.
  nats_SetMessageDeliveryPoolSize(1);
  natsOptions_UseGlobalMessageDelivery(opts, true);
  natsOptions_SetName(opts, clientName.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetClosedCB(opts, &PeerConnection::closedCallback, pc->shared_.get());
  if (reconnect) {
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 500);
  } else {
    natsOptions_SetAllowReconnect(opts, false);
  }
  if (!platform::applyCredentials(opts)) {
    natsOptions_Destroy(opts);
    // The settings themselves are secrets; name only where they come from.
    error = "the NATS credentials or TLS settings from SIMRIG_NATS_* could not be used";
    return nullptr;
  }
  natsStatus s = natsConnection_Connect(&pc->conn_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    pc->conn_ = nullptr;
    keepAlive(pc->shared_);  // in case nats.c reports the failed connection as closed
    error = "cannot connect to the NATS server at " + redactUrl(settings.url) + ": " +
            natsStatus_GetText(s);
    return nullptr;
  }
  return pc;
}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::onMalformed(MalformedHandler h) {
  // Set before any subscription exists, so no delivery can read it meanwhile.
  shared_->malformed = std::move(h);
}

void PeerConnection::onClosed(std::function<void()> h) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->onClosed = std::move(h);
}

void PeerConnection::closedCallback(natsConnection*, void* closure) {
  auto* shared = static_cast<Shared*>(closure);
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    h = shared->onClosed;
  }
  if (h) h();
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->callbackDone = true;
  shared->cv.notify_all();
}

void PeerConnection::deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sub = static_cast<Subscription*>(closure);
  const char* data = natsMsg_GetData(msg);
  int len = natsMsg_GetDataLength(msg);
  auto decoded = platform::decodeMessage(data, static_cast<std::size_t>(len));
  if (!decoded) {
    // Dropped whole: a peer's garbage must never reach the model's state.
    if (sub->shared->malformed) sub->shared->malformed(natsMsg_GetSubject(msg), static_cast<std::size_t>(len));
  } else {
    const char* reply = natsMsg_GetReply(msg);
    Delivery d{std::move(*decoded), natsMsg_GetSubject(msg), reply ? reply : ""};
    sub->handler(d);
  }
  natsMsg_Destroy(msg);
}

bool PeerConnection::subscribe(const std::string& subject, Handler handler,
                               const std::string& queueGroup, std::string& error) {
  auto sub = std::make_shared<Subscription>();
  sub->shared = shared_;
  sub->handler = std::move(handler);
  natsStatus s = queueGroup.empty()
                     ? natsConnection_Subscribe(&sub->sub, conn_, subject.c_str(), &PeerConnection::deliver, sub.get())
                     : natsConnection_QueueSubscribe(&sub->sub, conn_, subject.c_str(), queueGroup.c_str(),
                                                     &PeerConnection::deliver, sub.get());
  if (s != NATS_OK) {
    error = "cannot subscribe to " + subject + ": " + natsStatus_GetText(s);
    return false;
  }
  subs_.push_back(std::move(sub));
  return true;
}

bool PeerConnection::publish(const std::string& subject, const platform::WireMessage& m) {
  if (!conn_) return false;
  std::string data = platform::encodeMessage(m);
  return natsConnection_Publish(conn_, subject.c_str(), data.data(), static_cast<int>(data.size())) == NATS_OK;
}

PeerConnection::RequestStatus PeerConnection::request(const std::string& subject,
                                                      const platform::WireMessage& m, int timeoutMs,
                                                      platform::WireMessage& replyOut) {
  if (!conn_) return RequestStatus::Failed;
  std::string data = platform::encodeMessage(m);
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), data.data(),
                                        static_cast<int>(data.size()), timeoutMs);
  if (s == NATS_NO_RESPONDERS) return RequestStatus::NoResponders;
  if (s == NATS_TIMEOUT) return RequestStatus::TimedOut;
  if (s != NATS_OK) return RequestStatus::Failed;
  auto decoded = platform::decodeMessage(natsMsg_GetData(reply),
                                         static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  if (!decoded) return RequestStatus::Malformed;
  replyOut = std::move(*decoded);
  return RequestStatus::Ok;
}

std::vector<platform::WireMessage> PeerConnection::gather(const std::string& subject,
                                                          const platform::WireMessage& m, int windowMs) {
  std::vector<platform::WireMessage> out;
  if (!conn_) return out;
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return out;
  if (natsConnection_SubscribeSync(&sub, conn_, inbox) == NATS_OK) {
    std::string data = platform::encodeMessage(m);
    if (natsConnection_PublishRequest(conn_, subject.c_str(), inbox, data.data(),
                                      static_cast<int>(data.size())) == NATS_OK) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub, left) != NATS_OK) break;
        auto decoded = platform::decodeMessage(natsMsg_GetData(msg),
                                               static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        if (decoded) out.push_back(std::move(*decoded));
      }
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  natsInbox_Destroy(inbox);
  return out;
}

bool PeerConnection::flush(int timeoutMs) {
  return conn_ && natsConnection_FlushTimeout(conn_, timeoutMs) == NATS_OK;
}

void PeerConnection::close() {
  if (!conn_) return;
  // Draining removes every subscription from the server at once and waits
  // for handlers that are running; once the closed callback has finished, no
  // nats.c thread uses any of our closures any more. A connection that
  // cannot drain (server gone) is just closed, and whatever a late callback
  // could still reach is kept alive.
  bool drained = natsConnection_DrainTimeout(conn_, 2000) == NATS_OK;
  if (!drained) natsConnection_Close(conn_);
  bool finished;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    finished = shared_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return shared_->callbackDone; });
  }
  for (auto& s : subs_) {
    natsSubscription_Destroy(s->sub);
    s->sub = nullptr;
  }
  natsConnection_Destroy(conn_);
  conn_ = nullptr;
  if (!drained || !finished) {
    keepAlive(shared_);
    for (auto& s : subs_) keepAlive(s);
  }
  subs_.clear();
}

}  // namespace model
