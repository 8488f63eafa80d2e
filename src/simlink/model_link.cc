// Model variables by their script names, over the catalogue's messages.
#include "simlink/model_link.h"

namespace simlink {

std::optional<AnswerValue> readModelVariable(const Session& session, const std::string& name,
                                             const ModelVariable* entry) {
  // The tag comes from the name's prefix, or from `mid` when there is none, and the query names
  // the variable without the prefix: "XYZ|tank.level" is asked under "XYZ" as "tank.level".
  platform::pmxMsgPort* answer =
      queryValueAnswer(session.modelProcess, session.senderTagFor(name), stripSenderTag(name));
  if (answer == nullptr) return std::nullopt;
  // The entry's kind wins even when it differs from the item the model sent; only a missing entry
  // falls back to the answer's own item type.
  return entry != nullptr ? readAnswerAs(*answer, entry->valueKind) : readValueAnswer(*answer);
}

std::optional<std::vector<std::string>> readModelList(const Session& session,
                                                      const std::string& name) {
  // Unlike the value query, the name is sent whole; only the tag is taken from it.
  return queryList(session.modelProcess, session.senderTagFor(name), name);
}

int requestModelVariable(const Session& session, const std::string& name,
                         platform::pmxReplyHandler handler, void* data) {
  return requestValue(session.modelProcess, session.senderTagFor(name), stripSenderTag(name),
                      handler, data);
}

WriteResult writeModelVariable(const Session& session, const std::string& name,
                               std::optional<ValueKind> kind, const ModelValue& value) {
  const std::string tag = session.senderTagFor(name);
  const std::string bare = stripSenderTag(name);
  if (!kind) {
    // The size check comes before anything is sent: the test's 255-character name exceeds kNameMax
    // once "@V_type" is added.
    if (typeQueryName(bare).size() > kNameMax) return WriteResult::kNameTooLong;
    kind = queryType(session.modelProcess, tag, bare);
  }
  MessageItem item;
  // With value {7, 7.5, "seven"}, kReal sends 7.5, kInteger sends 7 and kString sends "seven".
  switch (*kind) {
    case ValueKind::kInteger:
      item = value.integer;
      break;
    case ValueKind::kString:
      // The text is copied because ModelValue holds only a view.
      item = std::string(value.text);
      break;
    case ValueKind::kReal:
      item = value.real;
      break;
  }
  // A non-zero return means the port took the message.
  return sendSetValue(tag, bare, item) != 0 ? WriteResult::kSent : WriteResult::kDropped;
}

}  // namespace simlink
