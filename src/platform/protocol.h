// The vocabulary of the SIMRIG wire, in one place: process types, opcodes and
// their names, the type codes of the type query, the blank sender tag, every
// subject, and one struct per message with its items in order.
//
// vrk, simrig-model, vrk-status, vrk-check and pmxctl all compose and read
// their messages here, so a peer cannot disagree with another about a layout.
// The structs carry only the items; the opcode, sender tag, sender address
// and stamp are the envelope (wire.h), filled by the caller through toWire.
// Decoding reads the items only: a reply carries the opcode of its request,
// so the caller says which message it expects. A decode answers nullopt when
// the items do not have the form below; further items after the form are
// allowed, as receivers have always taken them. Layouts: docs/protocol.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire.h"

namespace platform::protocol {

// ---- process types ----

/// Process types of the known peers. A destination equal to one of them
/// means every peer of that type; any other number is one peer's address.
inline constexpr int kTypeModel = 0x10000;
inline constexpr int kTypeStatusDisplay = 0x40000;
inline constexpr int kTypeOperatorStation = 0x400000;
inline constexpr int kTypeVrk = 0x800000;

/// True for the four process-type numbers above.
bool isProcessType(std::int64_t value);

// ---- opcodes ----

/// The core opcodes, all below the first opcode of the message table.
enum class Opcode : int {
  kLogOn = 0,  // also discovery (`who`)
  kLogOff = 1,
  kTimeStatus = 32,
  kSetValue = 48,
  kQuery = 64,  // value, type, limits and list queries
  kVariableList = 65,
  kParseReport = 201,
  kOperatorAction = 203,
  kMessageText = 205,
  kListingHeader = 505,
  kListingLine = 506,
  kListingEnd = 507,
  kLineReport = 508,
  kTimedStatement = 509,
  kRampReport = 510,
  kTimedCheck = 511,
  kRunStart = 512,
  kRunEnd = 513,
  kStop = 514,
  kListingStart = 515,
  kLineBatch = 516,
};

/// The number of an opcode on the wire.
constexpr int code(Opcode op) {
  return static_cast<int>(op);
}

/// One core opcode: its name (never one of the message table's) and whether
/// vrk stamps it with the simulation time when it goes to a status display.
struct OpcodeInfo {
  Opcode opcode;
  std::string_view name;
  bool stamped;
};

/// Every core opcode, by number.
inline constexpr std::array<OpcodeInfo, 21> kOpcodes{{
    {Opcode::kLogOn, "log_on", false},
    {Opcode::kLogOff, "log_off", false},
    {Opcode::kTimeStatus, "time_status", false},
    {Opcode::kSetValue, "set_value", false},
    {Opcode::kQuery, "query", false},
    {Opcode::kVariableList, "variable_list", false},
    {Opcode::kParseReport, "parse_report", false},
    {Opcode::kOperatorAction, "operator_action", false},
    {Opcode::kMessageText, "message_text", true},
    {Opcode::kListingHeader, "listing_header", false},
    {Opcode::kListingLine, "listing_line", false},
    {Opcode::kListingEnd, "listing_end", false},
    {Opcode::kLineReport, "line_report", true},
    {Opcode::kTimedStatement, "timed_statement", false},
    {Opcode::kRampReport, "ramp_report", true},
    {Opcode::kTimedCheck, "timed_check", false},
    {Opcode::kRunStart, "run_start", true},
    {Opcode::kRunEnd, "run_end", true},
    {Opcode::kStop, "stop", false},
    {Opcode::kListingStart, "listing_start", false},
    {Opcode::kLineBatch, "line_batch", true},
}};

namespace detail {
constexpr bool opcodesAscend() {
  for (std::size_t k = 1; k < kOpcodes.size(); ++k) {
    if (code(kOpcodes[k - 1].opcode) >= code(kOpcodes[k].opcode)) return false;
  }
  return true;
}
}  // namespace detail
// opcodeInfo searches the table by halves.
static_assert(detail::opcodesAscend(), "kOpcodes must be in ascending opcode order");
static_assert(code(kOpcodes.back().opcode) < 1000, "core opcodes stay below the message table's");

/// The core opcode of a number; nullopt for any other number (a named
/// message's, or one nobody knows).
std::optional<Opcode> coreOpcode(int number);
/// The table entry of a core opcode.
const OpcodeInfo& opcodeInfo(Opcode op);
/// Its name, e.g. "line_report".
inline std::string_view opcodeName(Opcode op) {
  return opcodeInfo(op).name;
}

/// The named messages simrig-model implements, with the opcodes the shipped
/// message table (data/simrig.msgtab) gives them. Peers look opcodes up in
/// the table they read (MessageTable), which may give others; the names are
/// what they agree on.
enum class Named {
  kFreeze,
  kRun,
  kSnapshot,
  kRestore,
  kSpeed,
  kStep,
  kMalfunction,
  kClearMalfunction,
  kGetSpeed,
  kGetModel,
  kGetCount,
  kEcho,
};
struct NamedInfo {
  Named named;
  std::string_view name;
  int shippedOpcode;
};
inline constexpr std::array<NamedInfo, 12> kNamedMessages{{
    {Named::kFreeze, "freeze", 1001},
    {Named::kRun, "run", 1002},
    {Named::kSnapshot, "snapshot", 1003},
    {Named::kRestore, "restore", 1004},
    {Named::kSpeed, "speed", 1005},
    {Named::kStep, "step", 1006},
    {Named::kMalfunction, "malfunction", 1010},
    {Named::kClearMalfunction, "clear_malf", 1011},
    {Named::kGetSpeed, "get_speed", 1020},
    {Named::kGetModel, "get_model", 1021},
    {Named::kGetCount, "get_count", 1022},
    {Named::kEcho, "echo", 1030},
}};
namespace detail {
constexpr bool namedInOrder() {
  for (std::size_t k = 0; k < kNamedMessages.size(); ++k) {
    if (static_cast<std::size_t>(kNamedMessages[k].named) != k) return false;
  }
  return true;
}
}  // namespace detail
// namedName indexes the table by the enumerator.
static_assert(detail::namedInOrder(), "kNamedMessages must follow the order of Named");

/// The named message of a table name; nullopt for a name this model does not
/// implement.
std::optional<Named> namedMessage(std::string_view name);
/// The table name of a named message, e.g. "clear_malf".
inline std::string_view namedName(Named n) {
  return kNamedMessages[static_cast<std::size_t>(n)].name;
}

// ---- the fixed parts ----

/// The sender tag of everything that is not about a script's variables (to
/// the status display and the operator station, log-on, discovery, the
/// time-and-status query, every reply of the model): three blanks.
inline constexpr const char* kBlankTag = "   ";

/// The kinds of value a variable holds, everywhere: a script's values, the
/// entries of vrk's variable table, the items of a model's answer. One kind
/// per type code below. Where a kind may not be known yet (a model variable
/// the model has not described), it is a std::optional<ValueKind>.
enum class ValueKind : int { kInteger = 0, kReal = 1, kString = 2 };

/// The type query's answers: the kinds of value by their numbers on the wire.
enum class TypeCode : std::int64_t { kReal = 1, kInteger = 5, kString = 12 };
/// The type code of a number; nullopt for any other.
std::optional<TypeCode> typeCode(std::int64_t number);
/// The kind of value a type code stands for.
constexpr ValueKind kindOf(TypeCode code) {
  switch (code) {
    case TypeCode::kInteger:
      return ValueKind::kInteger;
    case TypeCode::kString:
      return ValueKind::kString;
    case TypeCode::kReal:
      break;
  }
  return ValueKind::kReal;
}

/// Suffixes of the query's name: the type, limits and unit queries, and
/// vrk's unscaled access (which the type query leaves out).
inline constexpr std::string_view kTypeSuffix = "@V_type";
inline constexpr std::string_view kLimitsSuffix = "@V_limits";
inline constexpr std::string_view kUnitSuffix = "@V_unit";
inline constexpr std::string_view kUnscaledSuffix = "@V_unscaled";

// ---- subjects ----

/// simrig.<inst>.addr.<address in decimal>
std::string addressSubject(const std::string& instance, std::int64_t address);
/// simrig.<inst>.type.<type in lower-case hex>
std::string typeSubject(const std::string& instance, int type);
/// simrig.<inst>.logon.<type in lower-case hex>; subscribed in kLogOnQueue.
std::string logonSubject(const std::string& instance, int type);
/// simrig.<inst>.who, subscribed by every peer without a queue group.
std::string whoSubject(const std::string& instance);
/// The queue group of the log-on subjects: one peer of a type answers.
inline constexpr const char* kLogOnQueue = "logon";

// ---- the messages ----
//
// Each struct has kOpcode (the opcode it travels under; the named messages
// and replies take theirs from elsewhere), items() and decode().

/// A message in its envelope: `sender` the sender's address, `stamp` the
/// simulation time it carries.
template <class Message>
WireMessage toWire(const Message& m, std::string tag, std::int64_t sender, double stamp = 0.0) {
  return WireMessage{code(Message::kOpcode), std::move(tag), sender, stamp, m.items()};
}

/// Log-on question and its answer, also presence; the answer's sender
/// address is the result. Always the blank tag. The question carries no
/// items; an answer may name, as texts, what its peer takes beyond the
/// basic catalogue (kLineBatchFeature), and a peer that asked ignores
/// words it does not know.
struct LogOn {
  static constexpr Opcode kOpcode = Opcode::kLogOn;
  std::vector<std::string> features;
  std::vector<Item> items() const;
  /// Any items are accepted; the texts among them are the features.
  static std::optional<LogOn> decode(const WireMessage& m);
  bool offers(std::string_view feature) const;
};

/// The word a status display puts in its log-on answer when it takes line
/// reports in batches (LineBatch) instead of one message a line.
inline constexpr std::string_view kLineBatchFeature = "line_batch";

/// The answer to discovery: the peer's process type and name.
struct WhoAnswer {
  static constexpr Opcode kOpcode = Opcode::kLogOn;
  std::int64_t type = 0;
  std::string name;
  std::vector<Item> items() const;
  /// Lenient, since a peer that answers with another shape is still a peer:
  /// a missing or mistyped type reads as -1, a missing name as "?".
  static WhoAnswer decode(const WireMessage& m);
  bool operator==(const WhoAnswer&) const = default;
};

/// A peer leaves another (to its address). No items.
struct LogOff {
  static constexpr Opcode kOpcode = Opcode::kLogOff;
  std::vector<Item> items() const { return {}; }
};

/// The time-and-status question (blank tag, no items).
struct TimeStatusQuery {
  static constexpr Opcode kOpcode = Opcode::kTimeStatus;
  std::vector<Item> items() const { return {}; }
};

/// The model's time and status: the answer to TimeStatusQuery and the time it
/// pushes unasked. Single form: five items; multi form: the number of
/// entries, then per entry its tag and the five items.
struct TimeStatus {
  static constexpr Opcode kOpcode = Opcode::kTimeStatus;
  struct Entry {
    double time = 0.0;
    std::int64_t status = 0;
    double speed = 0.0;  // vrk reads past the last three: no meaning to it
    double spare[2] = {0.0, 0.0};
    bool operator==(const Entry&) const = default;
  };
  /// Tags of the multi form; empty for the single form.
  std::vector<std::string> tags;
  Entry entry;  // the same for every tag
  std::vector<Item> items() const;
  /// The entry for `mid` as vrk reads it: the single form as it is; in the
  /// multi form the first entry tagged exactly `mid` (the entries before it
  /// are skipped unread). nullopt when no entry carries `mid` or the five
  /// items are not real, integer, real, real, real (float32 reals count). A
  /// status beyond 32 bits is not taken: it and the three after it read 0.
  static std::optional<Entry> decodeFor(const WireMessage& m, const std::string& mid);
};

/// A variable is set (plain, to the model type): its name and the value in
/// the variable's type.
struct SetValue {
  static constexpr Opcode kOpcode = Opcode::kSetValue;
  std::string name;
  Item value;
  std::vector<Item> items() const;
  /// nullopt unless exactly a text and one value.
  static std::optional<SetValue> decode(const WireMessage& m);
  bool operator==(const SetValue&) const = default;
};

/// The query to the model (a request to its address) in its five forms.
struct Query {
  static constexpr Opcode kOpcode = Opcode::kQuery;
  enum class Kind { kValue, kType, kLimits, kList, kUnit };
  Kind kind = Kind::kValue;
  /// The variable's name, without the suffix of its form.
  std::string name;
  /// The value query of `name`.
  static Query value(std::string name) { return {Kind::kValue, std::move(name)}; }
  /// The type query; the name as given (vrk leaves out unscaled access
  /// first: withoutUnscaled).
  static Query type(std::string name) { return {Kind::kType, std::move(name)}; }
  static Query limits(std::string name) { return {Kind::kLimits, std::move(name)}; }
  /// The unit query, for displays: the answer is one text, the variable's
  /// unit as the model file gives it ("" for none); no items for a name the
  /// model does not know.
  static Query unit(std::string name) { return {Kind::kUnit, std::move(name)}; }
  /// The list query: the name as given (an XYZ| prefix kept), then -1.
  static Query list(std::string name) { return {Kind::kList, std::move(name)}; }
  /// The text the query carries: the name, with "@V_type", "@V_limits" or
  /// "@V_unit" after it for those forms.
  std::string text() const;
  std::vector<Item> items() const;
  /// nullopt for items of no form (the model answers those with no items).
  /// A text holding "@V_type" is the type query of what comes before it (a
  /// peer that did not leave out "@V_unscaled" is treated the same); then
  /// "@V_limits" and "@V_unit" likewise; two items of a text and the integer -1 are the
  /// list query.
  static std::optional<Query> decode(const WireMessage& m);
  bool operator==(const Query&) const = default;
};
/// `name` cut at its first "@V_unscaled".
std::string withoutUnscaled(const std::string& name);

/// The limits query's answer: min and max, each a real, or the empty text
/// where that side has no limit.
struct Limits {
  static constexpr Opcode kOpcode = Opcode::kQuery;  // a reply: the query's
  std::optional<double> min, max;
  std::vector<Item> items() const;
  /// nullopt unless exactly two items; a side that is neither a real nor an
  /// integer reads as no limit.
  static std::optional<Limits> decode(const WireMessage& m);
  bool operator==(const Limits&) const = default;
};

/// The variable-list question: the position to start at.
struct VariableListQuery {
  static constexpr Opcode kOpcode = Opcode::kVariableList;
  std::int64_t start = 0;
  std::vector<Item> items() const;
  /// No item is position 0; nullopt for a negative start or items of
  /// another form.
  static std::optional<VariableListQuery> decode(const WireMessage& m);
  bool operator==(const VariableListQuery&) const = default;
};

/// One page of the variable list: the total, then names and types from the
/// asked position on.
struct VariableListPage {
  static constexpr Opcode kOpcode = Opcode::kVariableList;
  /// A page holds at most this many variables and names and types of at
  /// most this many bytes together (always one variable while any remain).
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 10;
  std::int64_t total = 0;
  std::vector<std::string> names, types;
  std::vector<Item> items() const;
  /// nullopt unless exactly an integer and two text lists of one length.
  static std::optional<VariableListPage> decode(const WireMessage& m);
  bool operator==(const VariableListPage&) const = default;
};

// To the status display and the operator station (blank tag). The integers
// are what vrk sends: line numbers, a state.

struct ParseReport {
  static constexpr Opcode kOpcode = Opcode::kParseReport;
  std::string script;
  std::int64_t line = -1;  // the error's line; -1 on success
  std::string report;
  std::vector<Item> items() const;
  static std::optional<ParseReport> decode(const WireMessage& m);
  bool operator==(const ParseReport&) const = default;
};

struct OperatorAction {
  static constexpr Opcode kOpcode = Opcode::kOperatorAction;
  std::string text;
  std::vector<Item> items() const;
  static std::optional<OperatorAction> decode(const WireMessage& m);
  bool operator==(const OperatorAction&) const = default;
};

/// A line of output; stamped when it goes to a status display.
struct MessageText {
  static constexpr Opcode kOpcode = Opcode::kMessageText;
  std::string line;
  std::vector<Item> items() const;
  static std::optional<MessageText> decode(const WireMessage& m);
  bool operator==(const MessageText&) const = default;
};

struct ListingHeader {
  static constexpr Opcode kOpcode = Opcode::kListingHeader;
  std::string script;
  std::vector<Item> items() const;
  static std::optional<ListingHeader> decode(const WireMessage& m);
  bool operator==(const ListingHeader&) const = default;
};

struct ListingLine {
  static constexpr Opcode kOpcode = Opcode::kListingLine;
  /// Longest line vrk sends; longer lines are cut.
  static constexpr std::size_t kMaxText = 999;
  std::int64_t number = 0;
  std::string text;
  std::vector<Item> items() const;
  static std::optional<ListingLine> decode(const WireMessage& m);
  bool operator==(const ListingLine&) const = default;
};

struct LineReport {
  static constexpr Opcode kOpcode = Opcode::kLineReport;
  std::int64_t line = 0;
  std::vector<Item> items() const;
  static std::optional<LineReport> decode(const WireMessage& m);
  bool operator==(const LineReport&) const = default;
};

/// The line reports of one flush in one message, for a display that
/// announced kLineBatchFeature: the lines in the order they ran, all at the
/// message's stamp (a new batch starts when the simulation time moves).
/// At least one line and at most kMaxLines.
struct LineBatch {
  static constexpr Opcode kOpcode = Opcode::kLineBatch;
  static constexpr std::size_t kMaxLines = 1000;
  std::vector<std::int64_t> lines;
  std::vector<Item> items() const;
  static std::optional<LineBatch> decode(const WireMessage& m);
  bool operator==(const LineBatch&) const = default;
};

struct TimedStatement {
  static constexpr Opcode kOpcode = Opcode::kTimedStatement;
  std::int64_t line = 0;
  std::vector<Item> items() const;
  static std::optional<TimedStatement> decode(const WireMessage& m);
  bool operator==(const TimedStatement&) const = default;
};

struct RampReport {
  static constexpr Opcode kOpcode = Opcode::kRampReport;
  enum State : std::int64_t { kSetUp = 1, kStep = 2, kLastStep = 3 };
  std::int64_t line = 0;
  std::int64_t state = kSetUp;
  std::vector<Item> items() const;
  /// nullopt also for a state other than 1, 2 or 3.
  static std::optional<RampReport> decode(const WireMessage& m);
  bool operator==(const RampReport&) const = default;
};

/// The messages without items.
template <Opcode Op>
struct Signal {
  static constexpr Opcode kOpcode = Op;
  std::vector<Item> items() const { return {}; }
};
using ListingStart = Signal<Opcode::kListingStart>;
using ListingEnd = Signal<Opcode::kListingEnd>;
using TimedCheck = Signal<Opcode::kTimedCheck>;
using RunStart = Signal<Opcode::kRunStart>;
using RunEnd = Signal<Opcode::kRunEnd>;
/// To vrk (its address or type): stop the run.
using Stop = Signal<Opcode::kStop>;

}  // namespace platform::protocol
