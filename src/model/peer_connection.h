// One NATS connection of a stand-in peer (simrig-model, pmxctl), speaking
// the SIMRIG wire form directly through nats.c.
//
// Handlers run on one nats.c delivery thread shared by all subscriptions, in
// the order the server delivered the messages, never on the caller's thread:
// whatever they share with the caller must be locked. Messages that do not
// decode are never handed to a handler.
#pragma once

#include "platform/network_settings.h"
#include "platform/wire.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace model {

/// The server URL with any user name and password in it replaced by "***",
/// for messages: credentials are never shown.
std::string redactUrl(const std::string& url);

/// A connection that sends and receives wire messages.
class PeerConnection {
 public:
  /// A message as delivered to a handler: the decoded message, the subject
  /// it came on and the reply inbox ("" for a plain message).
  struct Delivery {
    platform::WireMessage message;
    std::string subject;
    std::string replyTo;
  };
  using Handler = std::function<void(const Delivery&)>;
  /// Called with the subject and size of a message that did not decode.
  using MalformedHandler = std::function<void(const std::string& subject, std::size_t bytes)>;

  /// Connects to the server of `settings` with the credentials from the
  /// environment. `reconnect` keeps trying for ever after a lost server
  /// (long-lived peers); otherwise a lost server closes the connection.
  /// Failure gives nullptr and a message in `error` that names the server
  /// (without credentials) and the reason.
  static std::unique_ptr<PeerConnection> connect(const platform::NetworkSettings& settings,
                                                 const std::string& clientName, bool reconnect,
                                                 std::string& error);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  /// The server and instance it was made for.
  const platform::NetworkSettings& settings() const { return settings_; }

  /// Subscribes `handler` to a subject, in a queue group when `queueGroup` is
  /// not empty. False (with `error`) when the server refuses it. Must be set
  /// up before messages can arrive, i.e. before the peer announces itself.
  bool subscribe(const std::string& subject, Handler handler, const std::string& queueGroup,
                 std::string& error);
  /// Sets the report for messages that do not decode (none: silently
  /// dropped). Set it before subscribing.
  void onMalformed(MalformedHandler h);
  /// Called (on a library thread) once the connection is closed for good,
  /// e.g. the server went away and reconnecting was not allowed.
  void onClosed(std::function<void()> h);

  /// Sends a plain message, or a reply when `replyTo` is an inbox. False
  /// when the connection cannot take it (closed, or buffer full).
  bool publish(const std::string& subject, const platform::WireMessage& m);
  /// Answers a request through its reply inbox; false as for publish.
  bool reply(const std::string& replyTo, const platform::WireMessage& m) { return publish(replyTo, m); }

  /// How a request ended.
  enum class RequestStatus { Ok, NoResponders, TimedOut, Malformed, Failed };
  /// Sends a request and waits up to `timeoutMs` for its one reply.
  RequestStatus request(const std::string& subject, const platform::WireMessage& m, int timeoutMs,
                        platform::WireMessage& replyOut);

  /// Sends one request and gathers every reply that arrives within
  /// `windowMs` (discovery). Replies that do not decode are skipped.
  std::vector<platform::WireMessage> gather(const std::string& subject,
                                            const platform::WireMessage& m, int windowMs);

  /// Waits until the server has seen everything sent so far. False on
  /// time-out or a lost connection.
  bool flush(int timeoutMs);

  /// Stops every subscription (the server forgets them at once, so log-on
  /// stops answering), lets handlers that are running finish, and closes.
  /// Called by the destructor; harmless twice.
  void close();

 private:
  struct Subscription;
  struct Shared;
  PeerConnection();
  static void deliver(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void closedCallback(natsConnection*, void* closure);

  platform::NetworkSettings settings_;
  natsConnection* conn_ = nullptr;
  // What nats.c threads reach through their closures. Shared so that it can
  // be kept alive past this object when a callback may still be running.
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace model
