// One model variable read or written by its name as a script writes it, an
// XYZ| prefix included. The sender tag and the bare name come from the
// session, the message from the catalogue, the kind from the variable
// table's entry or, for a write, from a type query: the interpreter says
// which variable and which value, never how the message looks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msgport.h"
#include "platform/protocol.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/variable_table.h"

namespace simlink {

/// Longest variable name, and longest text a type query may carry.
inline constexpr std::size_t kNameMax = 255;

/// Asks the model for the value of `name`, blocking for at most
/// kValueTimeoutSeconds. nullopt when no answer came. Otherwise the answer
/// read as `entry`'s kind when the table holds the variable (an entry whose
/// kind is not known yet reads no kind: the answer is left unread), and by
/// the answer's item type when `entry` is null.
std::optional<AnswerValue> readModelVariable(const Session& session, const std::string& name,
                                             const ModelVariable* entry);

/// The elements of the list variable `name`, blocking: the list query keeps
/// the name whole, an XYZ| prefix included, and takes its tag from it.
/// nullopt when no answer came or it is not a text list.
std::optional<std::vector<std::string>> readModelList(const Session& session,
                                                      const std::string& name);

/// The same value query as readModelVariable without waiting: `handler` gets the answer later (read
/// it with readValueAnswer). 0 when it could not be sent.
int requestModelVariable(const Session& session, const std::string& name,
                         platform::pmxReplyHandler handler, void* data);

/// A value in each form a model variable may take: an integer variable gets
/// `integer`, a real one `real`, a string one `text`.
struct ModelValue {
  int integer = 0;
  double real = 0.0;
  std::string_view text;
};

enum class WriteResult {
  kSent,
  kDropped,      // the port did not take the message
  kNameTooLong,  // the type query would be longer than kNameMax: nothing sent
};

/// Sets `name` in the model: one set-value message to the model's process
/// type carrying the form of `value` for the variable's `kind`. A kind not
/// known (nullopt) is asked of the model first, blocking (no answer or an
/// unknown code counts as real): a set-value message without a value of the
/// right type reaches no variable.
WriteResult writeModelVariable(const Session& session, const std::string& name,
                               std::optional<ValueKind> kind, const ModelValue& value);

}  // namespace simlink
