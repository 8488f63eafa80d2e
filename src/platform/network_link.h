// One process's connection to the SIMRIG network: the NATS connection, the
// subscriptions every peer must hold, and the queue through which network
// threads hand what they received to the main thread.
//
// The link connects on first need, not when it is made: a VRK that only
// checks a script must not wait for a network. A failed connection is
// remembered, so later calls fail at once instead of each waiting for the
// connect time-out again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/nats_connection.h"
#include "platform/network_settings.h"
#include "platform/wire.h"

namespace platform {

/// One event handed from a network thread to the main thread.
struct Incoming {
  enum Kind { kMessage, kReply, kNoResponders };
  Kind kind = kMessage;
  std::uint64_t token = 0;  // the request a reply answers
  WireMessage msg;
};

class NetworkLink {
 public:
  /// How long a connection attempt may take before the server counts as
  /// unreachable.
  static constexpr int kConnectTimeoutMs = 2000;
  /// Events beyond this many waiting in the hand-over queue are dropped, so
  /// a flooding peer cannot exhaust memory while VRK is busy.
  static constexpr std::size_t kQueueLimit = 65536;

  /// Makes an unconnected link for a peer of `ownType` named `name` (the
  /// name discovery reports). Picks the link's random address.
  NetworkLink(NetworkSettings settings, int ownType, std::string name);
  /// Closes the connection.
  ~NetworkLink();
  NetworkLink(const NetworkLink&) = delete;
  NetworkLink& operator=(const NetworkLink&) = delete;

  /// Connects and subscribes on the first call. False when the server cannot
  /// be reached or refuses the credentials; that outcome is kept, and every
  /// later call answers false at once.
  bool connect();
  /// Why the connection could not be made ("" when it was, or before the
  /// first try): names the server, never its credentials.
  const std::string& connectError() const { return connectError_; }
  /// Closes the connection now; no network callback of this link runs once
  /// it has returned. The link stays unusable afterwards.
  void close();

  /// This link's address; fixed when the link is made, valid unconnected.
  std::int32_t address() const { return address_; }
  /// The process type this link answers log-on for.
  int ownType() const { return ownType_; }
  /// Server and instance the link uses (never the credentials).
  const NetworkSettings& settings() const { return settings_; }

  /// Publishes bytes on a subject. False when not connected or refused.
  bool publish(const std::string& subject, const std::string& bytes);
  /// The same through the link's second connection, which sends in batches:
  /// for floods of reports (a status display gets one per statement) whose
  /// order matters only among themselves. Falls back to publish when the
  /// second connection could not be made. A batch waits about a
  /// millisecond (longer on a loaded machine) before it is written, and is
  /// lost, never sent twice, when the server dies meanwhile.
  bool publishBatched(const std::string& subject, const std::string& bytes);
  /// Waits, at most `timeoutMs`, until the server has everything sent in
  /// batches so far. False on time-out or without a connection.
  bool flushBatched(int timeoutMs);
  /// Publishes a request whose reply, or the server's "no responders"
  /// notice, is handed over under the returned token. 0 when not sent.
  std::uint64_t sendRequest(const std::string& subject, const std::string& bytes);
  /// A request answered on the calling thread without dispatching anything:
  /// the decoded reply, or nullopt on time-out, no responders, a malformed
  /// reply or no connection.
  std::optional<WireMessage> ask(const std::string& subject, const std::string& bytes,
                                 int timeoutMs);
  /// The same, telling why no answer came: `silent` is set when the
  /// request timed out (someone may listen but did not answer in time), and
  /// left false when nobody listens or there is no connection.
  std::optional<WireMessage> ask(const std::string& subject, const std::string& bytes,
                                 int timeoutMs, bool& silent);

  /// Main thread: takes the oldest handed-over event; false when none.
  bool take(Incoming& out);
  /// Events waiting in the queue.
  std::size_t queued();

 private:
  void onMessage(const NatsMessage& m);
  void onReply(const NatsMessage& m);
  void onLogon(const NatsMessage& m);
  void onWho(const NatsMessage& m);
  void handOver(Incoming&& in);

  NetworkSettings settings_;
  int ownType_;
  std::string name_;
  std::int32_t address_;

  enum class State { kIdle, kConnected, kFailed };
  State state_ = State::kIdle;
  std::unique_ptr<NatsConnection> conn_;
  std::unique_ptr<NatsConnection> batched_;  // made with conn_, for publishBatched
  bool batchedUnflushed_ = false;            // written through batched_ since the last flush
  std::string inbox_;  // prefix of this link's reply subjects
  std::string connectError_;
  std::uint64_t nextToken_ = 1;

  std::mutex mu_;
  std::deque<Incoming> queue_;
};

}  // namespace platform
