// One NATS connection of a SIMRIG peer: the only place that talks to nats.c.
//
// The port library (NetworkLink) and the stand-in peers (simrig-model,
// pmxctl) all connect, publish, ask and subscribe through this class, so
// they share one way of reading the network settings and credentials, one
// delivery order and one way of sending.
//
// * Credentials come from the environment (SIMRIG_NATS_*) and are handed to
//   nats.c only: no message of this unit repeats them, and server URLs in
//   messages go through redactUrl.
// * Every write is sent at once from the calling thread (nats.c's
//   "send asap"). Every peer here sends one message and then waits for an
//   answer; nats.c's default batching would hold each write back for its
//   flusher thread, about a millisecond per hop.
// * Handlers run on one nats.c delivery thread shared by every subscription
//   of the process, in the order the server delivered the messages across
//   all subjects, never on the caller's thread: whatever they share with the
//   caller must be locked. vrk writes a variable to the model's type subject
//   and then reads it back through the model's address, and the two must be
//   handled in the order they were sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_settings.h"
#include "platform/wire.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace platform {

/// The server URL with any user name and password in it replaced by "***",
/// for messages: credentials are never shown.
std::string redactUrl(const std::string& url);

/// How a connection behaves.
struct NatsClientOptions {
  std::string name;            // the client name the server reports
  bool reconnect = false;      // keep reconnecting for ever after a lost server
  int connectTimeoutMs = 2000;
  // Send every write at once from the calling thread. Off: writes are
  // gathered in the client's buffer and sent in batches by its flusher
  // thread (about a millisecond later), which carries a flood of small
  // messages far faster.
  bool sendAsap = true;
  // Keep every received message a handler has not taken yet, however many:
  // for tools that record a flood and must not drop any of it. Long-running
  // peers keep the client's bounded default instead.
  bool unlimitedPending = false;
  // Otherwise, when above 0: how many received messages, and bytes of them,
  // may wait for a handler per subscription (the client's default is 65536
  // messages and 64 MiB). Beyond it messages are dropped and counted; see
  // onDropped.
  int pendingMessages = 0;
  int pendingBytes = 0;
};

/// One received message as a raw handler sees it; valid only during the call.
struct NatsMessage {
  std::string_view subject;
  std::string_view replyTo;  // empty for a plain message
  std::string_view data;
  bool noResponders = false;  // the server's notice that a request found nobody
  natsConnection* via = nullptr;  // the connection it came on (for answer())
};

class NatsConnection {
 public:
  /// Why connect() failed.
  enum class ConnectError { kNone, kSetup, kCredentials, kConnectFailed };  // last: unreachable or refused

  /// A decoded message as delivered to a handler: the message, the subject
  /// it came on and the reply inbox ("" for a plain message).
  struct Delivery {
    WireMessage message;
    std::string subject;
    std::string replyTo;
    natsConnection* via = nullptr;
  };
  using RawHandler = std::function<void(const NatsMessage&)>;
  /// Gets a decoded message; it may take (move from) it.
  using Handler = std::function<void(Delivery&)>;
  /// Called with the subject and size of a message that did not decode.
  using MalformedHandler = std::function<void(const std::string& subject, std::size_t bytes)>;

  /// Connects to the server of `settings` with the credentials from the
  /// environment. Failure gives nullptr, the reason in `why` (when given),
  /// and in `error` a message that names the server (without credentials)
  /// and the reason, or for credentials only where they come from.
  static std::unique_ptr<NatsConnection> connect(const NetworkSettings& settings,
                                                 const NatsClientOptions& options,
                                                 std::string& error, ConnectError* why = nullptr);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  /// The server and instance it was made for.
  const NetworkSettings& settings() const { return settings_; }

  /// Subscribes `handler` to a subject, in a queue group when `queueGroup` is
  /// not empty, and hands it every message as received (no-responders
  /// notices included). False (with `error`) when the server refuses it.
  bool subscribeRaw(const std::string& subject, const std::string& queueGroup, RawHandler handler,
                    std::string& error);
  /// The same with decoded messages; those that do not decode go to the
  /// malformed handler instead and never reach `handler`.
  bool subscribe(const std::string& subject, const std::string& queueGroup, Handler handler,
                 std::string& error);
  /// Sets the report for messages that do not decode (none: silently
  /// dropped). Set it before subscribing.
  void onMalformed(MalformedHandler h);
  /// Called (on a library thread) once the connection is closed for good,
  /// e.g. the server went away and reconnecting was not allowed.
  void onClosed(std::function<void()> h);
  /// Called with a subscription's subject, the number of messages dropped
  /// since the last call and the number dropped in all, whenever messages
  /// were dropped because they came faster than the handlers took them (the
  /// client's "slow consumer"). Runs on a library thread, or on the thread
  /// that calls reportDrops(); never two at once.
  using DropHandler = std::function<void(const std::string& subject, std::int64_t dropped, std::int64_t total)>;
  void onDropped(DropHandler h);
  /// Called (on a library thread) with false when the connection to the
  /// server is lost and with true when a reconnect has brought it back;
  /// messages sent to this peer meanwhile are lost.
  void onConnectionChange(std::function<void(bool connected)> h);
  /// Hands every drop not yet reported to the drop handler. The client
  /// announces only the first drop of a burst, so a peer calls this now and
  /// then to count the rest. Harmless without a handler.
  void reportDrops();

  /// Sends bytes or a message on a subject. False when the connection
  /// cannot take it (closed, or its buffer is full). True is no receipt:
  /// delivery is at most once. A write made while the client knows it has
  /// no server waits in the reconnect buffer and goes out once, in order,
  /// after the reconnect; one still unsent or unread by the server when the
  /// server dies, or made before the client has noticed that, is lost and
  /// never sent again.
  bool publish(const std::string& subject, std::string_view bytes);
  bool publish(const std::string& subject, const WireMessage& m);
  /// Sends a request whose answer is to go to `replyTo`; false as publish.
  bool publishRequest(const std::string& subject, const std::string& replyTo,
                      std::string_view bytes);
  /// Answers a received request through its reply inbox, on the connection
  /// it came on. Safe from a handler. False for a plain message or when the
  /// connection cannot take it.
  static bool answer(const NatsMessage& request, std::string_view bytes);
  static bool answer(const Delivery& request, const WireMessage& reply);

  /// How a request ended.
  enum class RequestStatus { Ok, NoResponders, TimedOut, Malformed, Failed };
  /// Sends a request and waits up to `timeoutMs` for its one reply, given
  /// as bytes (never Malformed) or decoded.
  RequestStatus request(const std::string& subject, std::string_view bytes, int timeoutMs,
                        std::string& replyBytes);
  RequestStatus request(const std::string& subject, const WireMessage& m, int timeoutMs,
                        WireMessage& reply);

  /// Sends one request and gathers every reply that arrives within
  /// `windowMs` (discovery). Replies that do not decode are skipped.
  std::vector<WireMessage> gather(const std::string& subject, const WireMessage& m, int windowMs);

  /// A fresh inbox subject, unique on the network; "" when closed.
  std::string newInbox();

  /// Waits until the server has seen everything sent so far (subscriptions
  /// included). False on time-out or a lost connection.
  bool flush(int timeoutMs);

  /// Stops every subscription (the server forgets them at once, so log-on
  /// stops answering), lets handlers that are running finish, and closes.
  /// No handler runs once it has returned. Called by the destructor;
  /// harmless twice.
  void close();

 private:
  struct Subscription;
  struct Shared;
  NatsConnection();
  bool subscribeWith(const std::string& subject, const std::string& queueGroup,
                     std::shared_ptr<Subscription> sub, std::string& error);
  static void deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void closedCallback(natsConnection*, void* closure);
  static void errorCallback(natsConnection*, natsSubscription*, int status, void* closure);
  static void disconnectedCallback(natsConnection*, void* closure);
  static void reconnectedCallback(natsConnection*, void* closure);

  NetworkSettings settings_;
  bool unlimitedPending_ = false;
  int pendingMessages_ = 0;
  int pendingBytes_ = 0;
  natsConnection* conn_ = nullptr;
  // What nats.c threads reach through their closures. Shared so that it can
  // be kept alive past this object when a callback may still be running.
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace platform
