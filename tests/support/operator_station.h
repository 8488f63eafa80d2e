// An operator station for tests, written as any peer on platform::Peer is:
// a peer of process type 0x400000 that answers log-on and discovery and
// keeps what reaches it (from vrk: message texts 205, actions 203 and the
// log-off at the end of a run). Its handlers run on its own GLib main
// context, which the test turns while it waits, so nothing is shared with a
// network thread.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nats_connection.h"
#include "platform/network_settings.h"
#include "platform/peer.h"
#include "platform/wire.h"

namespace testsupport {

class OperatorStation {
 public:
  /// Joins the network of `network` as an operator station; once it is
  /// made, log-on for the type finds it. On failure ok() is false and
  /// error() says why.
  explicit OperatorStation(const platform::NetworkSettings& network);
  ~OperatorStation();
  OperatorStation(const OperatorStation&) = delete;
  OperatorStation& operator=(const OperatorStation&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// Runs the station's handlers until at least `count` messages have
  /// arrived; false when `timeoutMs` passes first.
  bool waitFor(std::size_t count, int timeoutMs);
  /// What arrived so far, in order.
  const std::vector<platform::WireMessage>& received() const { return received_; }
  /// The same as the run fixture renders an operator station's recording
  /// (renderDisplay without stamps): `205 s"hi\n"`, one line each.
  std::string transcript() const;

 private:
  GMainContext* context_;
  std::unique_ptr<platform::NatsConnection> conn_;
  std::unique_ptr<platform::Peer> peer_;
  std::vector<platform::WireMessage> received_;
  std::string error_;
};

}  // namespace testsupport
