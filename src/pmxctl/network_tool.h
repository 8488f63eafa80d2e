// pmxctl's commands over one connection.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/nats_connection.h"
#include "platform/protocol.h"
#include "pmxctl/command_line.h"

namespace pmxctl {

/// Runs pmxctl's commands.
class NetworkTool {
 public:
  /// Output goes to `out` (one line per peer, message or reply, flushed at
  /// once), problems to `err`. `conn` must stay open while commands run.
  NetworkTool(platform::NatsConnection& conn, std::FILE* out, std::FILE* err);

  /// Sends a plain message and waits until the server has it; false with a
  /// one-line reason when it could not, or the server refused it.
  using Publisher = std::function<bool(const std::string& subject, const platform::WireMessage& m,
                                       std::string& error)>;
  /// Replaces how plain messages go out (default: publish on the connection
  /// and flush, which cannot tell a refused message from a delivered one).
  void setPublisher(Publisher p) { publish_ = std::move(p); }

  /// Runs the command of `cl`; answers the exit code (0 done, 1 failed).
  /// listen and watch run until one of `signals` arrives (blocked in every
  /// thread) or their --count is reached.
  int run(const CommandLine& cl, const sigset_t& signals);

  /// Lists the peers that answer discovery within the wait: "ADDRESS 0xTYPE
  /// NAME" lines sorted by type, then address. None is not a failure.
  int who(const CommandLine& cl);
  /// Prints every message to a type or address. Failure: a subscription the
  /// server refuses.
  int listen(const CommandLine& cl, const sigset_t& signals);
  /// Sends one message. Failure: the server does not confirm it or refuses
  /// it.
  int send(const CommandLine& cl);
  /// Sends a request and prints the reply. Failure: nobody listens, no reply
  /// within the time-out, a reply that does not decode, or one without items
  /// (printed all the same, and said on the error stream).
  int request(const CommandLine& cl);
  /// Lists the message table: "NAME OPCODE" lines by opcode. Needs no
  /// connection. Failure: the table cannot be read.
  static int names(std::FILE* out, std::FILE* err);
  /// Prints "NAME VALUE" for each variable. Failure: no model, or a name the
  /// model does not have (the others are printed all the same).
  int get(const CommandLine& cl);
  /// Sets a variable to a value read in its type (type query first).
  /// Failure: no model, an unknown name, a value that does not read in the
  /// type, a refused message.
  int set(const CommandLine& cl);
  /// Says why a type query's reply holds no type code (empty, or something else).
  void sayNoTypeCode(const std::string& name, const platform::WireMessage& reply);
  /// After a set beyond the variable's limits (asked with `NAME@V_limits`),
  /// says so with the value the model holds; says nothing when the model
  /// gives no limits.
  void sayLimits(const CommandLine& cl, std::int64_t model, const std::string& name,
                 const platform::Item& sent);
  /// Prints "NAME TYPE" for every model variable, in the model's order,
  /// asking page by page. Failure (nothing printed, one line on the error
  /// stream): no model, a model without the variable-list query, a total
  /// below 0 or above 1000000, a name listed twice (a page sent again, a
  /// list that loops), names and types above 64 MiB, or a list not whole
  /// within ten times --timeout.
  int vars(const CommandLine& cl);
  /// Prints "TIME NAME=VALUE..." every --every ms until a signal or --count
  /// samples. An unknown name fails at once; a model that stops answering
  /// is said on the error stream and asked again at the next sample.
  int watch(const CommandLine& cl, const sigset_t& signals);

 private:
  platform::WireMessage compose(const CommandLine& cl) const;
  /// A message of protocol.h from this tool, with sender tag `tag`.
  template <class Message>
  platform::WireMessage ask(const std::string& tag, const Message& m) const {
    return platform::protocol::toWire(m, tag, address_);
  }
  std::optional<std::int64_t> findModel(const CommandLine& cl, bool quiet = false);
  platform::NatsConnection::RequestStatus askModel(const CommandLine& cl, std::int64_t model,
                                                   const platform::WireMessage& m,
                                                   platform::WireMessage& reply, bool quiet = false,
                                                   int timeoutMs = 0);
  /// Says on the error stream why the model did not answer (nothing for Ok).
  void sayNoAnswer(std::int64_t model, platform::NatsConnection::RequestStatus st);

  platform::NatsConnection& conn_;
  std::FILE* out_;
  std::FILE* err_;
  std::int32_t address_;
  Publisher publish_;
};

}  // namespace pmxctl
