// Composition and reading of VRK's messages.
#include "simlink/message_catalogue.h"

#include "platform/network_settings.h"
#include "platform/toolkit.h"

namespace simlink {

using platform::kPmxNext;
using platform::pmxMsgPort;

namespace {

void pushItem(pmxMsgPort& port, const MessageItem& item) {
  if (const int* i = std::get_if<int>(&item)) {
    port.push(*i);
  } else if (const double* d = std::get_if<double>(&item)) {
    port.push(*d);
  } else {
    port.push(std::get<std::string>(item).c_str());
  }
}

// Reads the answer's next item by its type; `float32` says whether a
// single-precision real counts (value queries accept it, obtain does not).
AnswerValue readItem(pmxMsgPort& answer, bool float32) {
  AnswerValue v;
  switch (answer.ctype()) {
    case platform::kItemInteger:
      if (answer.pop(v.integer, kPmxNext)) v.kind = AnswerValue::kInteger;
      break;
    case platform::kItemReal32:
      if (!float32) break;
      [[fallthrough]];
    case platform::kItemReal:
      if (answer.pop(v.real, kPmxNext)) v.kind = AnswerValue::kReal;
      break;
    case platform::kItemText: {
      char* text = nullptr;
      if (answer.pop(text, kPmxNext, -1)) {
        v.kind = AnswerValue::kText;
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
int writeTo(int address, int op, const std::vector<MessageItem>& items, double stamp = 0.0,
            bool batched = false) {
  if (address == 0) return 0;
  pmxMsgPort port;
  port.batched = batched;
  port.stamp = stamp;
  for (const auto& it : items) pushItem(port, it);
  return port.write(address, op, kBlankTag, 0, true);
}

}  // namespace

// ---- model ----

int sendSetValue(const std::string& tag, const std::string& name, const MessageItem& value) {
  pmxMsgPort port;
  port.push(name.c_str());
  pushItem(port, value);
  return port.write(platform::kTypeModel, opcode::kSetValue, tag.c_str(), 0, true);
}

AnswerValue readValueAnswer(pmxMsgPort& answer) { return readItem(answer, true); }

std::optional<AnswerValue> queryValue(int model, const std::string& tag, const std::string& name,
                                      int seconds) {
  pmxMsgPort port;
  port.push(name.c_str());
  pmxMsgPort* answer = platform::pmxRequestBlock(&port, model, opcode::kValueQuery, tag.c_str(),
                                                 seconds, platform::kui1Event);
  if (!answer) return std::nullopt;
  return readValueAnswer(*answer);
}

pmxMsgPort* queryValueAnswer(int model, const std::string& tag, const std::string& name,
                             int seconds) {
  pmxMsgPort port;
  port.push(name.c_str());
  return platform::pmxRequestBlock(&port, model, opcode::kValueQuery, tag.c_str(), seconds,
                                   platform::kui1Event);
}

AnswerValue readAnswerAs(pmxMsgPort& answer, AnswerValue::Kind kind) {
  AnswerValue v;
  switch (kind) {
    case AnswerValue::kInteger:
      if (answer.pop(v.integer, kPmxNext)) v.kind = kind;
      break;
    case AnswerValue::kReal:
      if (answer.pop(v.real, kPmxNext)) v.kind = kind;
      break;
    case AnswerValue::kText: {
      char* text = nullptr;
      if (answer.pop(text, kPmxNext, -1)) {
        v.kind = kind;
        v.text = text;
      }
      break;
    }
    case AnswerValue::kNone:
      break;
  }
  return v;
}

int requestValue(int model, const std::string& tag, const std::string& name,
                 platform::pmxReplyHandler handler, void* data) {
  pmxMsgPort port;
  port.push(name.c_str());
  return platform::pmxRequest(&port, model, opcode::kValueQuery, tag.c_str(), handler, data);
}

std::string typeQueryName(const std::string& name) {
  std::string base = name.substr(0, name.find("@V_unscaled"));
  return base + "@V_type";
}

VariableType queryType(int model, const std::string& tag, const std::string& name, int seconds) {
  pmxMsgPort port;
  port.push(typeQueryName(name).c_str());
  pmxMsgPort* answer = platform::pmxRequestBlock(&port, model, opcode::kValueQuery, tag.c_str(),
                                                 seconds, platform::kui1Event);
  int code = 0;
  if (!answer || !answer->pop(code, kPmxNext)) return VariableType::kReal;
  if (code == static_cast<int>(VariableType::kInteger)) return VariableType::kInteger;
  if (code == static_cast<int>(VariableType::kString)) return VariableType::kString;
  return VariableType::kReal;
}

std::optional<std::vector<std::string>> queryList(int model, const std::string& tag,
                                                  const std::string& name, int seconds) {
  pmxMsgPort port;
  port.push(name.c_str());
  port.push(-1);
  pmxMsgPort* answer = platform::pmxRequestBlock(&port, model, opcode::kValueQuery, tag.c_str(),
                                                 seconds, platform::kui1Event);
  if (!answer || answer->ctype() != platform::kItemTextList) return std::nullopt;
  int count = 0;
  char** texts = nullptr;
  if (!answer->pop(count, texts, kPmxNext, -1)) return std::nullopt;
  return std::vector<std::string>(texts, texts + count);
}

pmxMsgPort* queryTimeStatus(int model, int seconds) {
  pmxMsgPort port;
  return platform::pmxRequestBlock(&port, model, opcode::kTimeStatus, kBlankTag, seconds,
                                   platform::kui1Event);
}

int requestTimeStatus(int model, platform::pmxReplyHandler handler, void* data) {
  pmxMsgPort port;
  return platform::pmxRequest(&port, model, opcode::kTimeStatus, kBlankTag, handler, data);
}

std::optional<TimeStatus> readTimeStatus(pmxMsgPort& message, const std::string& mid) {
  if (message.ctype() == platform::kItemInteger) {
    int n = 0;
    message.pop(n, kPmxNext);
    bool found = false;
    for (int k = 0; k < n && !found; ++k) {
      char* tag = nullptr;
      if (!message.pop(tag, kPmxNext, -1)) return std::nullopt;  // not an entry: not this form
      if (mid == tag) {
        found = true;
      } else if (!message.seek(1, 5, 100)) {
        return std::nullopt;
      }
    }
    if (!found) return std::nullopt;
  }
  if (!message.check_template("rvivrvrvrv")) return std::nullopt;
  TimeStatus ts;
  message.pop(ts.time, kPmxNext);
  message.pop(ts.status, kPmxNext);
  for (double& u : ts.unused) message.pop(u, kPmxNext);
  return ts;
}

int sendNamed(const std::string& name, const std::string& mid,
              const std::vector<MessageItem>& items) {
  int op = platform::pmxFindNameOpcode(name.c_str());
  if (op == 0) return 0;
  pmxMsgPort port;
  for (const auto& it : items) pushItem(port, it);
  return port.write(platform::kTypeModel, op, mid.c_str(), 0, true);
}

std::optional<AnswerValue> obtainNamed(int model, const std::string& name, const std::string& mid,
                                       const std::vector<MessageItem>& items, int seconds) {
  int op = platform::pmxFindNameOpcode(name.c_str());
  if (op == 0) return std::nullopt;
  pmxMsgPort port;
  for (const auto& it : items) pushItem(port, it);
  pmxMsgPort* answer =
      platform::pmxRequestBlock(&port, model, op, mid.c_str(), seconds, platform::kui1Event);
  if (!answer) return std::nullopt;
  return readItem(*answer, false);
}

// ---- status display and operator station ----

int sendListingStart(int s) { return writeTo(s, opcode::kListingStart, {}, 0.0, true); }
int sendListingHeader(int s, const std::string& scriptName) {
  return writeTo(s, opcode::kListingHeader, {scriptName}, 0.0, true);
}
int sendListingLine(int s, int number, const std::string& line) {
  return writeTo(s, opcode::kListingLine, {number, line.substr(0, kListingLineMax)}, 0.0, true);
}
int sendListingEnd(int s) { return writeTo(s, opcode::kListingEnd, {}, 0.0, true); }
int sendRunStart(int s, double simTime) {
  return writeTo(s, opcode::kRunStart, {}, simTime, true);
}
int sendLineReport(int s, int line, double simTime) {
  return writeTo(s, opcode::kLineReport, {line}, simTime, true);
}
int sendTimedStatement(int s, int line) {
  return writeTo(s, opcode::kTimedStatement, {line}, 0.0, true);
}
int sendRampReport(int s, int line, int state, double simTime) {
  return writeTo(s, opcode::kRampReport, {line, state}, simTime, true);
}
int sendTimedCheck(int s) { return writeTo(s, opcode::kTimedCheck, {}, 0.0, true); }
int sendRunEnd(int s, double simTime) { return writeTo(s, opcode::kRunEnd, {}, simTime, true); }
int sendMessageTextToStation(int station, const std::string& line) {
  return writeTo(station, opcode::kMessageText, {line});
}
int sendMessageTextToDisplay(int s, const std::string& line, double simTime) {
  return writeTo(s, opcode::kMessageText, {line}, simTime, true);
}
int sendOperatorAction(int station, const std::string& text) {
  return writeTo(station, opcode::kOperatorAction, {text});
}

int sendParseReport(int s, const std::string& scriptName, int line, const std::string& report) {
  return writeTo(s, opcode::kParseReport, {scriptName, line, report});
}

Unsolicited classifyUnsolicited(int op) {
  if (op == opcode::kTimeStatus) return Unsolicited::kTimeStatus;
  if (op == opcode::kStop) return Unsolicited::kStop;
  return Unsolicited::kIgnored;
}

}  // namespace simlink
