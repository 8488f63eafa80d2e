// What the model answers: the meaning of each message a peer can send to the
// model process, from one decoded message to the items of its reply.
//
// Kept apart from the network side so that the whole of the model's message
// behaviour is one table of cases over a Simulation. The caller holds the lock
// that guards the simulation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/simulation.h"
#include "platform/message_table.h"
#include "platform/protocol.h"
#include "platform/wire.h"

namespace model {

/// A page of the variable list holds at most this many variables and names
/// and types of at most this many bytes together (always at least one
/// variable while any remain), far below the server's largest message.
inline constexpr std::size_t kListPageEntries = platform::protocol::VariableListPage::kMaxEntries;
inline constexpr std::size_t kListPageBytes = platform::protocol::VariableListPage::kMaxBytes;

/// The model's reactions to messages, over one Simulation.
class ModelProtocol {
 public:
  /// `multiTags` non-empty selects the multi form of the time-and-status
  /// answer, one entry per tag (tags exactly as given, blanks kept). Named
  /// messages take their opcodes from `table`; a name missing there is simply
  /// not understood.
  ModelProtocol(Simulation& sim, const platform::MessageTable& table,
                std::vector<std::string> multiTags = {});

  /// The outcome of one message.
  struct Outcome {
    /// The items of the reply; nullopt means no reply (plain messages,
    /// unknown opcodes). A reply with no items is how unknown names answer.
    std::optional<std::vector<platform::Item>> reply;
    /// A line for the operator's error stream, e.g. a set-value for an
    /// unknown name; empty when all went well.
    std::string warning;
  };

  /// Acts on one message. `isRequest` tells whether the sender waits for a
  /// reply; only requests are ever answered.
  Outcome handle(const platform::WireMessage& m, bool isRequest);

  /// The items of a time-and-status answer (single or multi form), also used
  /// for the time the model pushes unasked.
  std::vector<platform::Item> timeStatusItems() const;

 private:
  Outcome query(const platform::WireMessage& m);
  Outcome variableList(const platform::WireMessage& m);
  Outcome setValue(const platform::WireMessage& m);
  Outcome named(platform::protocol::Named name, const platform::WireMessage& m, bool isRequest);

  Simulation& sim_;
  const platform::MessageTable& table_;
  std::vector<std::string> multiTags_;
};

}  // namespace model
