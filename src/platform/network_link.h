// One process's connection to the SIMRIG network for the port library: the
// NATS connection, the process as a platform::Peer on it (log-on and
// discovery answered, its type and address subscribed, deliveries queued for
// the main thread), and a second connection for floods of reports.
//
// The link connects on first need, not when it is made: a VRK that only
// checks a script must not wait for a network. A failed connection is
// remembered, so later calls fail at once instead of each waiting for the
// connect time-out again.
//
// What the network threads receive waits in the peer's queue; they only
// wake the process's dispatcher, which calls deliver() on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/nats_connection.h"
#include "platform/network_settings.h"
#include "platform/peer.h"
#include "platform/wire.h"

namespace platform {

class NetworkLink {
 public:
  /// How long a connection attempt may take before the server counts as
  /// unreachable.
  static constexpr int kConnectTimeoutMs = 2000;
  /// Events beyond this many waiting in the hand-over queue are dropped, so
  /// a flooding peer cannot exhaust memory while VRK is busy.
  static constexpr std::size_t kQueueLimit = 65536;

  /// Makes an unconnected link for a peer of `ownType` named `name` (the
  /// name discovery reports), whose messages and replies go to the given
  /// handlers, on the main thread, inside deliver(). Picks the link's random
  /// address.
  NetworkLink(NetworkSettings settings, int ownType, std::string name,
              Peer::MessageHandler onMessage, Peer::ReplyHandler onReply);
  /// Closes the connection.
  ~NetworkLink();
  NetworkLink(const NetworkLink&) = delete;
  NetworkLink& operator=(const NetworkLink&) = delete;

  /// Connects and joins the network as a peer on the first call. False when
  /// the server cannot be reached or refuses the credentials or the
  /// subscriptions; that outcome is kept, and every later call answers false
  /// at once.
  bool connect();
  /// Why the connection could not be made ("" when it was, or before the
  /// first try): names the server, never its credentials.
  const std::string& connectError() const { return connectError_; }
  /// Closes the connection now; no network callback of this link runs once
  /// it has returned. The link stays unusable afterwards.
  void close();

  /// This link's address; fixed when the link is made, valid unconnected.
  std::int32_t address() const { return address_; }
  /// Server and instance the link uses (never the credentials).
  const NetworkSettings& settings() const { return settings_; }

  /// Sends a message as it is. False when not connected or refused.
  bool publish(const std::string& subject, const WireMessage& m);
  /// The same through the link's second connection, which sends in batches:
  /// for floods of reports (a status display gets one per statement) whose
  /// order matters only among themselves. Falls back to publish when the
  /// second connection could not be made. A batch waits about a
  /// millisecond (longer on a loaded machine) before it is written, and is
  /// lost, never sent twice, when the server dies meanwhile.
  bool publishBatched(const std::string& subject, const WireMessage& m);
  /// Waits, at most `timeoutMs`, until the server has everything sent in
  /// batches so far. False on time-out or without a connection.
  bool flushBatched(int timeoutMs);
  /// Sends a request whose reply, or the server's "no responders" notice,
  /// reaches the reply handler under the returned token (as its key, in
  /// decimal). 0 when not sent.
  std::uint64_t sendRequest(const std::string& subject, const WireMessage& m);
  /// Peer::logOn on the link's peer; without a connection 0 and kNobody.
  std::int32_t logOn(int type, int timeoutMs, Peer::LogOnStatus& status, double stamp,
                     std::vector<std::string>* features = nullptr);

  /// Main thread: hands what was received so far to the handlers (see
  /// Peer::deliver). 0 without a connection.
  std::size_t deliver();
  /// Messages and replies waiting for deliver().
  std::size_t queued() const;

 private:
  NetworkSettings settings_;
  int ownType_;
  std::string name_;
  std::int32_t address_;
  Peer::MessageHandler onMessage_;
  Peer::ReplyHandler onReply_;

  enum class State { kIdle, kConnected, kFailed };
  State state_ = State::kIdle;
  std::unique_ptr<NatsConnection> conn_;
  std::unique_ptr<NatsConnection> batched_;  // made with conn_, for publishBatched
  bool batchedUnflushed_ = false;            // written through batched_ since the last flush
  std::unique_ptr<Peer> peer_;               // on conn_; goes first, closing it
  std::string connectError_;
  std::uint64_t nextToken_ = 1;
};

}  // namespace platform
