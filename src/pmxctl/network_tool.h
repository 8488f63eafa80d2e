// The four pmxctl commands over one connection.
#pragma once

#include "platform/nats_connection.h"
#include "pmxctl/command_line.h"

#include <cstdint>
#include <cstdio>
#include <signal.h>

namespace pmxctl {

/// Runs pmxctl's commands.
class NetworkTool {
 public:
  /// Output goes to `out` (one line per peer, message or reply, flushed at
  /// once), problems to `err`. `conn` must stay open while commands run.
  NetworkTool(platform::NatsConnection& conn, std::FILE* out, std::FILE* err);

  /// Runs the command of `cl`; answers the exit code (0 done, 1 failed).
  /// listen runs until one of `signals` arrives (blocked in every thread) or
  /// its --count is reached.
  int run(const CommandLine& cl, const sigset_t& signals);

  /// Lists the peers that answer discovery within the wait: "ADDRESS 0xTYPE
  /// NAME" lines sorted by type, then address. None is not a failure.
  int who(const CommandLine& cl);
  /// Prints every message to a type or address. Failure: a subscription the
  /// server refuses.
  int listen(const CommandLine& cl, const sigset_t& signals);
  /// Sends one message. Failure: the server does not confirm it.
  int send(const CommandLine& cl);
  /// Sends a request and prints the reply. Failure: nobody listens, no reply
  /// within the time-out, or a reply that does not decode.
  int request(const CommandLine& cl);

 private:
  platform::WireMessage compose(const CommandLine& cl) const;

  platform::NatsConnection& conn_;
  std::FILE* out_;
  std::FILE* err_;
  std::int32_t address_;
};

}  // namespace pmxctl
