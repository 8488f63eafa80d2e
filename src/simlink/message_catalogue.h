// Every message VRK sends to or expects from the model process, the status
// display and the operator station, composed and read in one place.
//
// Callers decide when a message goes out and to whom (the addresses found by
// log-on, the sender tag of a variable); this unit fixes the opcode, the
// sender tag where it is fixed, the stamp and the items in order, and reads
// answers back with the type checks VRK relies on. Each call makes its own
// port, so nothing is shared between messages. Layouts: docs/protocol.md,
// section 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/msgport.h"
#include "platform/protocol.h"

namespace simlink {

/// The opcodes VRK sends and expects, by their numbers (protocol.h has them
/// all).
namespace opcode {
using platform::protocol::code;
using platform::protocol::Opcode;
inline constexpr int kTimeStatus = code(Opcode::kTimeStatus);
inline constexpr int kSetValue = code(Opcode::kSetValue);
inline constexpr int kValueQuery = code(Opcode::kQuery);  // also the type and list queries
inline constexpr int kParseReport = code(Opcode::kParseReport);
inline constexpr int kOperatorAction = code(Opcode::kOperatorAction);
inline constexpr int kMessageText = code(Opcode::kMessageText);
inline constexpr int kListingHeader = code(Opcode::kListingHeader);
inline constexpr int kListingLine = code(Opcode::kListingLine);
inline constexpr int kListingEnd = code(Opcode::kListingEnd);
inline constexpr int kLineReport = code(Opcode::kLineReport);
inline constexpr int kTimedStatement = code(Opcode::kTimedStatement);
inline constexpr int kRampReport = code(Opcode::kRampReport);
inline constexpr int kTimedCheck = code(Opcode::kTimedCheck);
inline constexpr int kRunStart = code(Opcode::kRunStart);
inline constexpr int kRunEnd = code(Opcode::kRunEnd);
inline constexpr int kStop = code(Opcode::kStop);
inline constexpr int kListingStart = code(Opcode::kListingStart);
}  // namespace opcode

/// The fixed sender tag of everything to the status display and the
/// operator station, and of the time-and-status query: three blanks.
inline constexpr const char* kBlankTag = platform::protocol::kBlankTag;
inline constexpr int kValueTimeoutSeconds = 30;
inline constexpr int kTimeStatusTimeoutSeconds = 120;
/// Longest listing line sent (opcode 506); longer lines are cut.
inline constexpr std::size_t kListingLineMax = platform::protocol::ListingLine::kMaxText;

/// One item to send: an integer, a real or a text.
using MessageItem = std::variant<int, double, std::string>;

/// The kinds of value an answer carries (and a variable holds).
using platform::protocol::ValueKind;

/// A value read from an answer: the field of its kind is set. No kind: the
/// answer held no item of a usable type; the value it would have carried
/// stays as it was.
struct AnswerValue {
  std::optional<ValueKind> kind;
  int integer = 0;
  double real = 0.0;
  std::string text;
};

/// One time-and-status report.
struct TimeStatus {
  double time = 0.0;
  int status = 0;
  double unused[3] = {0.0, 0.0, 0.0};  // read past; VRK gives them no meaning
};

// ---- to the model process ----

/// Opcode 48 to process type 0x10000: `name` (already without its tag
/// prefix) and the new value. Returns the port's write result (0: dropped).
int sendSetValue(const std::string& tag, const std::string& name, const MessageItem& value);

/// Opcode 64 value query, blocking. nullopt when no answer came within
/// `seconds`; otherwise the value read by the answer's item type (2 integer,
/// 3 or 11 real, 7 text, anything else or no item: no kind).
std::optional<AnswerValue> queryValue(int model, const std::string& tag, const std::string& name,
                                      int seconds = kValueTimeoutSeconds);
/// The same query without waiting; `handler` gets the answer later (read it
/// with readValueAnswer). Returns 0 when it could not be sent.
int requestValue(int model, const std::string& tag, const std::string& name,
                 platform::pmxReplyHandler handler, void* data);
/// Reads a value answer as queryValue does.
AnswerValue readValueAnswer(platform::pmxMsgPort& answer);
/// The same blocking value query, answering the reply port itself (owned by
/// the library) or null when no answer came: for readers that take the item
/// by a kind they already know.
platform::pmxMsgPort* queryValueAnswer(int model, const std::string& tag, const std::string& name,
                                       int seconds = kValueTimeoutSeconds);
/// Reads the answer's next item as `kind` (kInteger, kReal with float32
/// accepted, kString). No kind, reading nothing, when the item is of another
/// type or `kind` is none.
AnswerValue readAnswerAs(platform::pmxMsgPort& answer, std::optional<ValueKind> kind);

/// The text a type query carries: `name` cut at its first "@V_unscaled",
/// then "@V_type".
std::string typeQueryName(const std::string& name);
/// Opcode 64 type query, blocking: the kind of the type code answered. Codes
/// other than 1, 5 and 12, an answer without an integer first item, and no
/// answer at all give kReal.
ValueKind queryType(int model, const std::string& tag, const std::string& name,
                    int seconds = kValueTimeoutSeconds);

/// Opcode 64 list query (`name` keeps any XYZ| prefix; items: name, -1),
/// blocking. nullopt when no answer came or it is not a text list.
std::optional<std::vector<std::string>> queryList(int model, const std::string& tag,
                                                  const std::string& name,
                                                  int seconds = kValueTimeoutSeconds);

/// Opcode 32 time-and-status query, blocking (sender tag three blanks). The
/// answer port, owned by the library, or null on time-out; read it with
/// readTimeStatus.
platform::pmxMsgPort* queryTimeStatus(int model, int seconds = kTimeStatusTimeoutSeconds);
/// The same without waiting. Returns 0 when it could not be sent.
int requestTimeStatus(int model, platform::pmxReplyHandler handler, void* data);
/// Reads an answer to the time-and-status query, or the same message pushed
/// unasked, in single or multi form. In multi form the first entry tagged
/// exactly `mid` is taken. nullopt when no entry carries `mid` or the five
/// items are not real, integer, real, real, real.
std::optional<TimeStatus> readTimeStatus(platform::pmxMsgPort& message, const std::string& mid);

/// A named message (send command) to process type 0x10000 with sender tag
/// `mid`. Returns 0, sending nothing, for a name without an opcode.
int sendNamed(const std::string& name, const std::string& mid,
              const std::vector<MessageItem>& items);
/// A named request (obtain command), blocking. nullopt for a name without an
/// opcode (nothing sent) or no answer; otherwise the answer's item read as
/// 2 integer, 3 real, 7 text, anything else no kind.
std::optional<AnswerValue> obtainNamed(int model, const std::string& name, const std::string& mid,
                                       const std::vector<MessageItem>& items,
                                       int seconds = kValueTimeoutSeconds);

// ---- to the status display and the operator station ----
// Each returns the write result; an address of 0 (no such peer) sends
// nothing and returns 0. `simTime` is the stamp of the stamped messages.

int sendListingStart(int statusProcess);                                      // 515
int sendListingHeader(int statusProcess, const std::string& scriptName);      // 505
int sendListingLine(int statusProcess, int number, const std::string& line);  // 506
int sendListingEnd(int statusProcess);                                        // 507
int sendRunStart(int statusProcess, double simTime);                          // 512
int sendLineReport(int statusProcess, int line, double simTime);              // 508
int sendLineBatch(int statusProcess, const std::vector<std::int64_t>& lines,
                  double simTime);                    // 516
int sendTimedStatement(int statusProcess, int line);  // 509
/// `state`: 1 set up, 2 after a step that was not the last, 3 after the last.
int sendRampReport(int statusProcess, int line, int state, double simTime);  // 510
int sendTimedCheck(int statusProcess);                                       // 511
int sendRunEnd(int statusProcess, double simTime);                           // 513
/// Opcode 205 to the operator station, unstamped.
int sendMessageTextToStation(int operatorStation, const std::string& line);
/// Opcode 205 to the status display, stamped.
int sendMessageTextToDisplay(int statusProcess, const std::string& line, double simTime);
int sendOperatorAction(int operatorStation, const std::string& text);  // 203
/// Opcode 201, unstamped: script name, error line (-1 on success), report text.
int sendParseReport(int statusProcess, const std::string& scriptName, int line,
                    const std::string& report);

// ---- received without asking ----

enum class Unsolicited { kTimeStatus, kStop, kIgnored };
/// What an unasked message is to VRK: the model's pushed time (32), the stop
/// message (514), or something to ignore.
Unsolicited classifyUnsolicited(int opcode);

}  // namespace simlink
