// One process on the SIMRIG network as the others see it: a peer of one
// process type with an address, that answers log-on and discovery, takes the
// messages to its type and address, asks other peers, and learns who is
// present.
//
// Log-on and discovery are answered on the network thread, always: a peer
// must be found while its own code is busy. Everything else reaches the
// peer's code on one of three roads, chosen when the peer is made:
//
// * the network thread itself (no main context given), in the order the
//   server delivered across all subjects; whatever the handlers share with
//   the rest of the process must be locked (simrig-model, pmxctl listen);
// * a GLib main context: the network thread only queues (bounded), and the
//   handlers run on that context, in arrival order, in batches; after each
//   batch the peer reports what it dropped (vrk-status, an operator
//   station);
// * the owner's own dispatch (a wake function given): the network thread
//   queues (bounded) and calls the wake function; the handlers run when the
//   owner calls deliver(), in arrival order (vrk, whose dispatcher serves
//   timers and messages in one place and lets a waiting request sleep on a
//   condition variable instead of in GLib's poll).
//
// The peer owns no connection but is its only user: it closes it when it
// goes, so that no handler can run into a peer that is gone.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/nats_connection.h"
#include "platform/protocol.h"

namespace platform {

/// How a peer is set up. Handlers left empty are not called.
struct PeerOptions {
  int type = 0;              // process type: log-on and discovery answer for it
  std::string name;          // the name discovery reports
  std::int32_t address = 0;  // 0: a random one
  /// Main context for the handlers; nullptr: the network thread.
  GMainContext* context = nullptr;
  /// Instead of a main context: called on the network thread after each
  /// message or reply queued; the owner then calls deliver() on its thread.
  std::function<void()> wake = {};
  /// With a main context or a wake function: messages that may wait; beyond,
  /// they are dropped and counted.
  std::size_t queueLimit = 65536;
  /// Whether to answer log-on for `type` (a stand-in that cannot answer
  /// what peers of the type are asked may not).
  bool answerLogOn = true;
  /// What the log-on answer offers beyond the basic catalogue
  /// (protocol::kLineBatchFeature); none by default.
  std::vector<std::string> logOnFeatures = {};
  /// The error of start() when the server does not confirm the
  /// subscriptions.
  std::string unconfirmed = "the server did not confirm the subscriptions";
};

class Peer {
 public:
  using Delivery = NatsConnection::Delivery;
  /// A message to the peer's type or address; the handler may take (move
  /// from) it, it is gone after the call.
  using MessageHandler = std::function<void(Delivery&)>;
  /// The answer to a request sent with ask(): its key, and the reply (which
  /// the handler may take), or null when nobody serves the subject (the
  /// server's no-responders).
  using ReplyHandler = std::function<void(const std::string& key, WireMessage* reply)>;
  /// With a main context, after each batch: the messages dropped because the
  /// queue was full, and those that did not decode, each since the start.
  using BatchHandler = std::function<void(std::size_t dropped, std::size_t malformed)>;
  /// Sees every log-on or discovery question (network thread) before it is
  /// judged, malformed ones aside.
  using QuestionHandler = std::function<void(const Delivery&)>;
  /// May change the answer to a question (its stamp) or refuse to send it
  /// (false). Network thread.
  using AnswerHook = std::function<bool(const Delivery& question, WireMessage& answer)>;

  /// `conn` must outlive the peer. Nothing is subscribed before start().
  Peer(NatsConnection& conn, PeerOptions options);
  /// Closes the connection (see above) and forgets what is queued.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void onMessage(MessageHandler h) { message_ = std::move(h); }
  void onReply(ReplyHandler h) { reply_ = std::move(h); }
  void onBatch(BatchHandler h) { batch_ = std::move(h); }
  void onQuestion(QuestionHandler h) { question_ = std::move(h); }
  void beforeAnswer(AnswerHook h) { beforeAnswer_ = std::move(h); }

  /// Subscribes its address, its type, its reply inbox (when a reply
  /// handler is set or the peer queues), discovery and, last,
  /// log-on (unless options.answerLogOn is off), and waits until the server
  /// has confirmed them: once it returns true, log-on finds this peer. False
  /// with `error` when the server refuses one or does not confirm them
  /// (options.unconfirmed); what was subscribed goes with the peer.
  bool start(std::string& error);

  std::int32_t address() const { return options_.address; }
  int type() const { return options_.type; }
  const std::string& name() const { return options_.name; }
  const std::string& instance() const { return conn_.settings().instance; }
  /// Whether `subject` is one this peer listens on: a reply sent there would
  /// come back to it as a message.
  bool isOwnSubject(const std::string& subject) const;

  /// Sends a message of protocol.h from this peer (blank tag unless given).
  template <class Message>
  bool send(const std::string& subject, const Message& m, double stamp = 0.0,
            const char* tag = protocol::kBlankTag) {
    return conn_.publish(subject, protocol::toWire(m, tag, address(), stamp));
  }
  /// Sends a request whose reply goes to the reply handler under `key` (a
  /// subject token or tokens, e.g. "q.17"). False when it could not be sent.
  template <class Message>
  bool ask(const std::string& subject, const std::string& key, const Message& m,
           const char* tag = protocol::kBlankTag) {
    return askWire(subject, key, protocol::toWire(m, tag, address()));
  }
  bool askWire(const std::string& subject, const std::string& key, const WireMessage& m);
  /// Sends a message composed elsewhere, as it is (its sender included).
  bool sendWire(const std::string& subject, const WireMessage& m) {
    return conn_.publish(subject, m);
  }

  /// How a log-on question ended.
  enum class LogOnStatus { kAnswered, kNobody, kSilent };
  /// Asks log-on for a peer of `type` and waits, at most `timeoutMs`, on the
  /// calling thread without running any handler: the address that answered,
  /// or 0 with `status` kNobody when no peer of the type is subscribed (or
  /// there is no connection, or the answer is malformed or no 31-bit
  /// address), kSilent when one may be but did not answer in time. Works
  /// before start(): a peer may look for another of its type first. The
  /// question carries `stamp`. With `features`, the words the answer
  /// offers are stored there (cleared when nobody answered).
  std::int32_t logOn(int type, int timeoutMs, LogOnStatus& status, double stamp = 0.0,
                     std::vector<std::string>* features = nullptr);

  /// With a wake function: runs the handlers for what was queued when it
  /// was called, oldest first, on the calling thread, and answers how many
  /// messages and replies it handed on. A handler may call it again (a
  /// request that waits inside a handler); the nested call goes on with the
  /// next item, so the order holds. Items queued meanwhile wait for the next
  /// call.
  std::size_t deliver();
  /// Messages and replies waiting for deliver() or the main context.
  std::size_t queued() const;

  /// Presence, with a main context: asks discovery once and calls `done` on
  /// the context, `windowMs` later, with the addresses that answered. A
  /// round asked while one is open replaces it (the older `done` is not
  /// called). A peer that has left the network has no subscription left to
  /// answer with. False when the question could not be sent.
  bool discover(int windowMs, std::function<void(const std::set<std::int64_t>&)> done);
  /// Whether a discovery round is open.
  bool discovering() const { return discovery_.source != 0; }

 private:
  struct Queue;
  struct Discovery {
    int generation = 0;
    guint source = 0;
    std::set<std::int64_t> answered;
    std::function<void(const std::set<std::int64_t>&)> done;
  };

  void answerQuestion(const Delivery& d, WireMessage answer);
  void handOverMessage(Delivery& d);
  void handOverReply(const NatsMessage& m);
  struct QueueItem;
  void enqueue(QueueItem item);
  bool deliverItem(QueueItem& item);
  void deliverReply(const std::string& key, WireMessage* reply);
  void drain();  // main context
  void endDiscovery(int generation);

  NatsConnection& conn_;
  PeerOptions options_;
  std::string inbox_;
  std::vector<std::string> ownSubjects_;  // set in start(), read-only after
  MessageHandler message_;
  ReplyHandler reply_;
  BatchHandler batch_;
  QuestionHandler question_;
  AnswerHook beforeAnswer_;
  std::shared_ptr<Queue> queue_;  // with a main context or a wake function
  Discovery discovery_;
};

}  // namespace platform
