// nats.c plumbing shared by every peer.
#include "platform/nats_connection.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

struct NatsConnection::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool callbackDone = false;  // the closed callback has run to its end
  bool closing = false;       // close() has begun: a disconnect is ours
  std::function<void()> onClosed;
  std::function<void(bool)> onConnectionChange;
  MalformedHandler malformed;
  // Drop counting: its own lock, held while the handler runs, so reports
  // never interleave and a subscription is not destroyed while counted.
  struct Watch {
    std::string subject;
    natsSubscription* sub;
    std::int64_t reported;
  };
  std::mutex dropMutex;
  DropHandler onDropped;
  std::vector<Watch> watches;
  void reportDrops();
};

void NatsConnection::Shared::reportDrops() {
  std::lock_guard<std::mutex> lock(dropMutex);
  if (!onDropped) return;
  for (auto& w : watches) {
    std::int64_t total = 0;
    if (!w.sub || natsSubscription_GetDropped(w.sub, &total) != NATS_OK || total <= w.reported) continue;
    std::int64_t fresh = total - w.reported;
    w.reported = total;
    onDropped(w.subject, fresh, total);
  }
}

struct NatsConnection::Subscription {
  std::shared_ptr<Shared> shared;
  RawHandler raw;    // one of the two
  Handler decoded;
  natsSubscription* sub = nullptr;
};

namespace {

constexpr int kDrainTimeoutMs = 2000;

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

std::string_view view(const char* p) { return p ? std::string_view(p) : std::string_view(); }

}  // namespace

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

NatsConnection::NatsConnection() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<NatsConnection> NatsConnection::connect(const NetworkSettings& settings,
                                                        const NatsClientOptions& options,
                                                        std::string& error, ConnectError* why) {
  auto fail = [&](ConnectError e, std::string text) -> std::unique_ptr<NatsConnection> {
    if (why) *why = e;
    error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<NatsConnection> nc(new NatsConnection());
  nc->settings_ = settings;
  nc->unlimitedPending_ = options.unlimitedPending;
  nc->pendingMessages_ = options.pendingMessages;
  nc->pendingBytes_ = options.pendingBytes;
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return fail(ConnectError::kSetup, "cannot set up the NATS client");
  // A comma-separated list names several servers of one cluster: the
  // client connects to one and moves to another when it goes away.
  applyServers(opts, settings.url);
  natsOptions_SetName(opts, options.name.c_str());
  natsOptions_SetTimeout(opts, options.connectTimeoutMs);
  natsOptions_SetSendAsap(opts, options.sendAsap);
  // One delivery thread for every subscription of the process, so messages
  // on different subjects are handled in the order they arrived.
  nats_SetMessageDeliveryPoolSize(1);
  natsOptions_UseGlobalMessageDelivery(opts, true);
  natsOptions_SetClosedCB(opts, &NatsConnection::closedCallback, nc->shared_.get());
  // Without these a dropped message or a lost server would pass unnoticed.
  natsOptions_SetErrorHandler(
      opts,
      [](natsConnection* c, natsSubscription* sub, natsStatus st, void* closure) {
        errorCallback(c, sub, static_cast<int>(st), closure);
      },
      nc->shared_.get());
  natsOptions_SetDisconnectedCB(opts, &NatsConnection::disconnectedCallback, nc->shared_.get());
  natsOptions_SetReconnectedCB(opts, &NatsConnection::reconnectedCallback, nc->shared_.get());
  if (options.reconnect) {
    // A server restart must not end a long run. Requests made meanwhile run
    // into their time-outs, which every caller handles.
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 500);
  } else {
    natsOptions_SetAllowReconnect(opts, false);
  }
  if (!applyCredentials(opts, settings.url)) {
    natsOptions_Destroy(opts);
    // The settings themselves are secrets; name only where they come from.
    return fail(ConnectError::kCredentials,
                "the NATS credentials or TLS settings from SIMRIG_NATS_* could not be used");
  }
  natsStatus s = natsConnection_Connect(&nc->conn_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    nc->conn_ = nullptr;
    keepAlive(nc->shared_);  // in case nats.c reports the failed connection as closed
    return fail(ConnectError::kConnectFailed, "cannot connect to the NATS server at " +
                                                redactUrl(settings.url) + ": " + natsStatus_GetText(s));
  }
  if (why) *why = ConnectError::kNone;
  return nc;
}

NatsConnection::~NatsConnection() { close(); }

void NatsConnection::onMalformed(MalformedHandler h) {
  // Set before any subscription exists, so no delivery can read it meanwhile.
  shared_->malformed = std::move(h);
}

void NatsConnection::onClosed(std::function<void()> h) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->onClosed = std::move(h);
}

void NatsConnection::onDropped(DropHandler h) {
  std::lock_guard<std::mutex> lock(shared_->dropMutex);
  shared_->onDropped = std::move(h);
}

void NatsConnection::onConnectionChange(std::function<void(bool)> h) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->onConnectionChange = std::move(h);
}

void NatsConnection::reportDrops() { shared_->reportDrops(); }

void NatsConnection::errorCallback(natsConnection*, natsSubscription*, int status, void* closure) {
  // The client says "slow consumer" once per burst; the counts say how many.
  if (status == NATS_SLOW_CONSUMER) static_cast<Shared*>(closure)->reportDrops();
}

void NatsConnection::disconnectedCallback(natsConnection*, void* closure) {
  auto* shared = static_cast<Shared*>(closure);
  std::function<void(bool)> h;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closing) return;
    h = shared->onConnectionChange;
  }
  if (h) h(false);
}

void NatsConnection::reconnectedCallback(natsConnection*, void* closure) {
  auto* shared = static_cast<Shared*>(closure);
  std::function<void(bool)> h;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    h = shared->onConnectionChange;
  }
  if (h) h(true);
}

void NatsConnection::closedCallback(natsConnection*, void* closure) {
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

void NatsConnection::deliver(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sub = static_cast<Subscription*>(closure);
  const char* data = natsMsg_GetData(msg);
  const auto len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
  if (sub->raw) {
    NatsMessage m{view(natsMsg_GetSubject(msg)), view(natsMsg_GetReply(msg)),
                  std::string_view(data ? data : "", data ? len : 0), natsMsg_IsNoResponders(msg), nc};
    sub->raw(m);
  } else if (auto decoded = decodeMessage(data, len)) {
    const char* reply = natsMsg_GetReply(msg);
    Delivery d{std::move(*decoded), natsMsg_GetSubject(msg), reply ? reply : "", nc};
    sub->decoded(d);
  } else if (sub->shared->malformed) {
    // Dropped whole: a peer's garbage must never reach a handler.
    sub->shared->malformed(natsMsg_GetSubject(msg), len);
  }
  natsMsg_Destroy(msg);
}

bool NatsConnection::subscribeWith(const std::string& subject, const std::string& queueGroup,
                                   std::shared_ptr<Subscription> sub, std::string& error) {
  if (!conn_) {
    error = "cannot subscribe to " + subject + ": not connected";
    return false;
  }
  sub->shared = shared_;
  natsStatus s = queueGroup.empty()
                     ? natsConnection_Subscribe(&sub->sub, conn_, subject.c_str(), &NatsConnection::deliver,
                                                sub.get())
                     : natsConnection_QueueSubscribe(&sub->sub, conn_, subject.c_str(), queueGroup.c_str(),
                                                     &NatsConnection::deliver, sub.get());
  if (s != NATS_OK) {
    error = "cannot subscribe to " + subject + ": " + natsStatus_GetText(s);
    return false;
  }
  if (unlimitedPending_) {
    natsSubscription_SetPendingLimits(sub->sub, -1, -1);
  } else if (pendingMessages_ > 0 && pendingBytes_ > 0) {
    natsSubscription_SetPendingLimits(sub->sub, pendingMessages_, pendingBytes_);
  }
  {
    std::lock_guard<std::mutex> lock(shared_->dropMutex);
    shared_->watches.push_back(Shared::Watch{subject, sub->sub, 0});
  }
  subs_.push_back(std::move(sub));
  return true;
}

bool NatsConnection::subscribeRaw(const std::string& subject, const std::string& queueGroup,
                                  RawHandler handler, std::string& error) {
  auto sub = std::make_shared<Subscription>();
  sub->raw = std::move(handler);
  return subscribeWith(subject, queueGroup, std::move(sub), error);
}

bool NatsConnection::subscribe(const std::string& subject, const std::string& queueGroup,
                               Handler handler, std::string& error) {
  auto sub = std::make_shared<Subscription>();
  sub->decoded = std::move(handler);
  return subscribeWith(subject, queueGroup, std::move(sub), error);
}

bool NatsConnection::publish(const std::string& subject, std::string_view bytes) {
  return conn_ && natsConnection_Publish(conn_, subject.c_str(), bytes.data(),
                                         static_cast<int>(bytes.size())) == NATS_OK;
}

bool NatsConnection::publish(const std::string& subject, const WireMessage& m) {
  return publish(subject, encodeMessage(m));
}

bool NatsConnection::publishRequest(const std::string& subject, const std::string& replyTo,
                                    std::string_view bytes) {
  return conn_ && natsConnection_PublishRequest(conn_, subject.c_str(), replyTo.c_str(), bytes.data(),
                                                static_cast<int>(bytes.size())) == NATS_OK;
}

bool NatsConnection::answer(const NatsMessage& request, std::string_view bytes) {
  // The connection comes with the message: the object's own pointer belongs
  // to the thread that owns the object.
  if (!request.via || request.replyTo.empty()) return false;
  const std::string to(request.replyTo);
  return natsConnection_Publish(request.via, to.c_str(), bytes.data(), static_cast<int>(bytes.size())) ==
         NATS_OK;
}

bool NatsConnection::answer(const Delivery& request, const WireMessage& reply) {
  NatsMessage m;
  m.replyTo = request.replyTo;
  m.via = request.via;
  return answer(m, encodeMessage(reply));
}

NatsConnection::RequestStatus NatsConnection::request(const std::string& subject, std::string_view bytes,
                                                      int timeoutMs, std::string& replyBytes) {
  if (!conn_) return RequestStatus::Failed;
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, conn_, subject.c_str(), bytes.data(),
                                        static_cast<int>(bytes.size()), timeoutMs);
  if (s == NATS_NO_RESPONDERS) return RequestStatus::NoResponders;
  if (s == NATS_TIMEOUT) return RequestStatus::TimedOut;
  if (s != NATS_OK) return RequestStatus::Failed;
  const char* data = natsMsg_GetData(reply);
  replyBytes.assign(data ? data : "", data ? static_cast<std::size_t>(natsMsg_GetDataLength(reply)) : 0);
  natsMsg_Destroy(reply);
  return RequestStatus::Ok;
}

NatsConnection::RequestStatus NatsConnection::request(const std::string& subject, const WireMessage& m,
                                                      int timeoutMs, WireMessage& reply) {
  std::string bytes;
  RequestStatus s = request(subject, encodeMessage(m), timeoutMs, bytes);
  if (s != RequestStatus::Ok) return s;
  auto decoded = decodeMessage(bytes.data(), bytes.size());
  if (!decoded) return RequestStatus::Malformed;
  reply = std::move(*decoded);
  return RequestStatus::Ok;
}

std::vector<WireMessage> NatsConnection::gather(const std::string& subject, const WireMessage& m,
                                                int windowMs) {
  std::vector<WireMessage> out;
  if (!conn_) return out;
  std::string inbox = newInbox();
  natsSubscription* sub = nullptr;
  if (inbox.empty() || natsConnection_SubscribeSync(&sub, conn_, inbox.c_str()) != NATS_OK) return out;
  if (publishRequest(subject, inbox, encodeMessage(m))) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, left) != NATS_OK) break;
      auto decoded = decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      if (decoded) out.push_back(std::move(*decoded));
    }
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

std::string NatsConnection::newInbox() {
  if (!conn_) return "";
  char* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return "";
  std::string out = inbox;
  natsInbox_Destroy(inbox);
  return out;
}

bool NatsConnection::flush(int timeoutMs) {
  return conn_ && natsConnection_FlushTimeout(conn_, timeoutMs) == NATS_OK;
}

void NatsConnection::close() {
  if (!conn_) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
  }
  // Drops counted since the last report are told before the counts go.
  reportDrops();
  // Draining removes every subscription from the server at once and waits
  // for handlers that are running; once the closed callback has finished, no
  // nats.c thread uses any of our closures any more. A connection that
  // cannot drain (server gone) is just closed, and whatever a late callback
  // could still reach is kept alive.
  bool drained = natsConnection_DrainTimeout(conn_, kDrainTimeoutMs) == NATS_OK;
  if (!drained) natsConnection_Close(conn_);
  bool finished;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    finished = shared_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return shared_->callbackDone; });
  }
  {
    std::lock_guard<std::mutex> lock(shared_->dropMutex);
    shared_->watches.clear();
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

}  // namespace platform
