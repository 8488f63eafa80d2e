// Composition and reading of VRK's messages.
#include "simlink/message_catalogue.h"

#include <cstring>

#include "platform/network_settings.h"
#include "platform/toolkit.h"

namespace simlink {

using platform::Item;
using platform::kPmxNext;
using platform::pmxMsgPort;
namespace protocol = platform::protocol;

namespace {

// Texts go out as the port library's C interface has always taken them: up
// to the first NUL.
void pushItems(pmxMsgPort& port, std::vector<Item> items) {
  // Each text is cut at its first NUL: a std::string holding "ab", NUL, "cd" (size 5) goes out as
  // "ab" (size 2).
  for (Item& it : items) {
    if (auto* text = std::get_if<std::string>(&it.value)) text->resize(std::strlen(text->c_str()));
  }
  port.push(std::move(items));
}

// int becomes an integer item and double a real; anything else is taken as the string alternative.
Item toItem(const MessageItem& item) {
  if (const int* i = std::get_if<int>(&item)) return Item::integer(*i);
  if (const double* d = std::get_if<double>(&item)) return Item::real(*d);
  return Item::text(std::get<std::string>(item));
}

void pushItems(pmxMsgPort& port, const std::vector<MessageItem>& items) {
  std::vector<Item> all;
  all.reserve(items.size());
  for (const auto& it : items) all.push_back(toItem(it));
  pushItems(port, std::move(all));
}

// Reads the answer's next item by its type; `float32` says whether a
// single-precision real counts (value queries accept it, obtain does not).
AnswerValue readItem(pmxMsgPort& answer, bool float32) {
  AnswerValue v;
  // Dispatches on the type of the item at the read position. A kind is set only when the pop
  // succeeds, so a failed pop leaves kind empty and the fields at their zero defaults.
  switch (answer.ctype()) {
    case platform::kItemInteger:
      if (answer.pop(v.integer, kPmxNext)) v.kind = ValueKind::kInteger;
      break;
    case platform::kItemReal32:
      // Without float32 a single-precision real gives no kind. With it, the case falls through and
      // is popped into the double field like a full real.
      if (!float32) break;
      [[fallthrough]];
    case platform::kItemReal:
      if (answer.pop(v.real, kPmxNext)) v.kind = ValueKind::kReal;
      break;
    case platform::kItemText: {
      char* text = nullptr;
      if (answer.pop(text, kPmxNext, -1)) {
        v.kind = ValueKind::kString;
        v.text = text;  // the answer's texts belong to the library
      }
      break;
    }
    default:
      break;
  }
  return v;
}

// One message with no payload or a few items to a peer that may be absent.
// Reports to the status display come one per statement, so they go out in
// batches (in order among themselves); see pmxMsgPort::batched.
template <class Message>
int writeTo(int address, const Message& message, double stamp = 0.0, bool batched = false) {
  // Address 0 means the peer is absent: no port is built, nothing is sent and 0 is returned.
  if (address == 0) return 0;
  pmxMsgPort port;
  port.batched = batched;
  port.stamp = stamp;
  pushItems(port, message.items());
  // Every message through here carries the three-blank tag and the opcode fixed by its Message
  // type; only the address, stamp and batching vary.
  return port.write(address, protocol::code(Message::kOpcode), kBlankTag, 0, true);
}

// A query to the model, its items pushed on `port`.
int queryOpcode(pmxMsgPort& port, const protocol::Query& q) {
  // Returns the shared query opcode. The name, and for list queries the following -1, travel as
  // items already pushed on the caller's port.
  pushItems(port, q.items());
  return protocol::code(protocol::Query::kOpcode);
}

}  // namespace

// ---- model ----

int sendSetValue(const std::string& tag, const std::string& name, const MessageItem& value) {
  pmxMsgPort port;
  // Goes to the model process type, not to an address, with the variable's tag as sender tag. The
  // items are the name, then the value in its MessageItem kind.
  pushItems(port, protocol::SetValue{name, toItem(value)}.items());
  return port.write(platform::kTypeModel, protocol::code(protocol::SetValue::kOpcode), tag.c_str(),
                    0, true);
}

AnswerValue readValueAnswer(pmxMsgPort& answer) {
  return readItem(answer, true);
}

std::optional<AnswerValue> queryValue(int model, const std::string& tag, const std::string& name,
                                      int seconds) {
  pmxMsgPort port;
  const int op = queryOpcode(port, protocol::Query::value(name));
  // Blocks up to `seconds` for the reply. A null port means no answer and becomes nullopt, which
  // is distinct from an answer that carries no usable item.
  pmxMsgPort* answer =
      platform::pmxRequestBlock(&port, model, op, tag.c_str(), seconds, platform::kui1Event);
  if (!answer) return std::nullopt;
  return readValueAnswer(*answer);
}

pmxMsgPort* queryValueAnswer(int model, const std::string& tag, const std::string& name,
                             int seconds) {
  pmxMsgPort port;
  const int op = queryOpcode(port, protocol::Query::value(name));
  return platform::pmxRequestBlock(&port, model, op, tag.c_str(), seconds, platform::kui1Event);
}

AnswerValue readAnswerAs(pmxMsgPort& answer, std::optional<ValueKind> kind) {
  AnswerValue v;
  // Unlike readValueAnswer, this does not check the item type first. It pops as the expected kind
  // and leaves kind empty when the pop fails or kind is none.
  if (!kind) return v;
  switch (*kind) {
    case ValueKind::kInteger:
      if (answer.pop(v.integer, kPmxNext)) v.kind = kind;
      break;
    case ValueKind::kReal:
      if (answer.pop(v.real, kPmxNext)) v.kind = kind;
      break;
    case ValueKind::kString: {
      char* text = nullptr;
      if (answer.pop(text, kPmxNext, -1)) {
        v.kind = kind;
        v.text = text;
      }
      break;
    }
  }
  return v;
}

int requestValue(int model, const std::string& tag, const std::string& name,
                 platform::pmxReplyHandler handler, void* data) {
  pmxMsgPort port;
  const int op = queryOpcode(port, protocol::Query::value(name));
  return platform::pmxRequest(&port, model, op, tag.c_str(), handler, data);
}

std::string typeQueryName(const std::string& name) {
  return protocol::Query::type(protocol::withoutUnscaled(name)).text();
}

ValueKind queryType(int model, const std::string& tag, const std::string& name, int seconds) {
  pmxMsgPort port;
  // The name loses any "@V_unscaled" suffix before the type query, so "xyz@V_unscaled" is asked as
  // "xyz@V_type".
  const int op = queryOpcode(port, protocol::Query::type(protocol::withoutUnscaled(name)));
  pmxMsgPort* answer =
      platform::pmxRequestBlock(&port, model, op, tag.c_str(), seconds, platform::kui1Event);
  int code = 0;
  // Three cases fall back to kReal: no answer, no integer to pop, and a code that typeCode does
  // not know. For example, 7 gives kReal, while 5 gives kInteger and 12 gives kString.
  if (!answer || !answer->pop(code, kPmxNext)) return ValueKind::kReal;
  return protocol::kindOf(protocol::typeCode(code).value_or(protocol::TypeCode::kReal));
}

std::optional<std::vector<std::string>> queryList(int model, const std::string& tag,
                                                  const std::string& name, int seconds) {
  pmxMsgPort port;
  const int op = queryOpcode(port, protocol::Query::list(name));
  pmxMsgPort* answer =
      platform::pmxRequestBlock(&port, model, op, tag.c_str(), seconds, platform::kui1Event);
  // Only a text-list answer is accepted; a single text item, for example, yields nullopt rather
  // than a one-element list.
  if (!answer || answer->ctype() != platform::kItemTextList) return std::nullopt;
  int count = 0;
  char** texts = nullptr;
  if (!answer->pop(count, texts, kPmxNext, -1)) return std::nullopt;
  // Copies the count texts into owned strings, empty ones included, so the result does not refer
  // back to the reply port after return.
  return std::vector<std::string>(texts, texts + count);
}

pmxMsgPort* queryTimeStatus(int model, int seconds) {
  pmxMsgPort port;
  return platform::pmxRequestBlock(&port, model, protocol::code(protocol::TimeStatusQuery::kOpcode),
                                   kBlankTag, seconds, platform::kui1Event);
}

int requestTimeStatus(int model, platform::pmxReplyHandler handler, void* data) {
  pmxMsgPort port;
  return platform::pmxRequest(&port, model, protocol::code(protocol::TimeStatusQuery::kOpcode),
                              kBlankTag, handler, data);
}

std::optional<TimeStatus> readTimeStatus(pmxMsgPort& message, const std::string& mid) {
  // The port is read from its start: it is always a message just received.
  auto entry = protocol::TimeStatus::decodeFor(message.message(), mid);
  if (!entry) return std::nullopt;
  TimeStatus ts;
  ts.time = entry->time;
  ts.status = static_cast<int>(entry->status);
  // The speed and the two spare fields are stored in order in unused[0] to unused[2].
  ts.unused[0] = entry->speed;
  ts.unused[1] = entry->spare[0];
  ts.unused[2] = entry->spare[1];
  return ts;
}

int sendNamed(const std::string& name, const std::string& mid,
              const std::vector<MessageItem>& items) {
  // pmxFindNameOpcode gives 0 for a name it does not know; then nothing is sent and 0 is returned.
  int op = platform::pmxFindNameOpcode(name.c_str());
  if (op == 0) return 0;
  pmxMsgPort port;
  pushItems(port, items);
  return port.write(platform::kTypeModel, op, mid.c_str(), 0, true);
}

std::optional<AnswerValue> obtainNamed(int model, const std::string& name, const std::string& mid,
                                       const std::vector<MessageItem>& items, int seconds) {
  int op = platform::pmxFindNameOpcode(name.c_str());
  if (op == 0) return std::nullopt;
  pmxMsgPort port;
  pushItems(port, items);
  pmxMsgPort* answer =
      platform::pmxRequestBlock(&port, model, op, mid.c_str(), seconds, platform::kui1Event);
  if (!answer) return std::nullopt;
  // Reads with float32 false, so a single-precision real answer comes back as a value with no
  // kind, unlike a value query.
  return readItem(*answer, false);
}

// ---- status display and operator station ----

int sendListingStart(int s) {
  // Status display messages go batched so that their order among themselves is kept; the unstamped
  // ones pass 0.0 as the stamp.
  return writeTo(s, protocol::ListingStart{}, 0.0, true);
}
int sendListingHeader(int s, const std::string& scriptName) {
  return writeTo(s, protocol::ListingHeader{scriptName}, 0.0, true);
}
int sendListingLine(int s, int number, const std::string& line) {
  // Only the first kListingLineMax characters are sent; a shorter line passes whole.
  return writeTo(s, protocol::ListingLine{number, line.substr(0, kListingLineMax)}, 0.0, true);
}
int sendListingEnd(int s) {
  return writeTo(s, protocol::ListingEnd{}, 0.0, true);
}
int sendRunStart(int s, double simTime) {
  return writeTo(s, protocol::RunStart{}, simTime, true);
}
int sendLineReport(int s, int line, double simTime) {
  return writeTo(s, protocol::LineReport{line}, simTime, true);
}
int sendLineBatch(int s, const std::vector<std::int64_t>& lines, double simTime) {
  return writeTo(s, protocol::LineBatch{lines}, simTime, true);
}
int sendTimedStatement(int s, int line) {
  return writeTo(s, protocol::TimedStatement{line}, 0.0, true);
}
int sendRampReport(int s, int line, int state, double simTime) {
  return writeTo(s, protocol::RampReport{line, state}, simTime, true);
}
int sendTimedCheck(int s) {
  return writeTo(s, protocol::TimedCheck{}, 0.0, true);
}
int sendRunEnd(int s, double simTime) {
  return writeTo(s, protocol::RunEnd{}, simTime, true);
}
int sendMessageTextToStation(int station, const std::string& line) {
  // To the operator station the message is neither stamped nor batched. The same opcode to the
  // display carries the sim time and is batched.
  return writeTo(station, protocol::MessageText{line});
}
int sendMessageTextToDisplay(int s, const std::string& line, double simTime) {
  return writeTo(s, protocol::MessageText{line}, simTime, true);
}
int sendOperatorAction(int station, const std::string& text) {
  return writeTo(station, protocol::OperatorAction{text});
}

int sendParseReport(int s, const std::string& scriptName, int line, const std::string& report) {
  // Goes to the status process but, unlike the listing and run reports, is unbatched and
  // unstamped.
  return writeTo(s, protocol::ParseReport{scriptName, line, report});
}

Unsolicited classifyUnsolicited(int op) {
  // Only these two opcodes matter; every other value, including 0 and the neighbouring 513 and
  // 515, is ignored.
  if (op == protocol::code(protocol::Opcode::kTimeStatus)) return Unsolicited::kTimeStatus;
  if (op == protocol::code(protocol::Opcode::kStop)) return Unsolicited::kStop;
  return Unsolicited::kIgnored;
}

}  // namespace simlink
