// The wire's vocabulary: subjects, tables and the items of each message.
#include "platform/protocol.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace platform::protocol {

namespace {

// The text of item i, or nullptr when i is past the end or the item holds another alternative;
// decoders treat the null as "not this form", so an index out of range is never an error.
const std::string* textAt(const WireMessage& m, std::size_t i) {
  return i < m.items.size() ? std::get_if<std::string>(&m.items[i].value) : nullptr;
}

// Like textAt for the 64-bit integer alternative; an item holding a real does not count as an
// integer here.
const std::int64_t* integerAt(const WireMessage& m, std::size_t i) {
  return i < m.items.size() ? std::get_if<std::int64_t>(&m.items[i].value) : nullptr;
}

// A real item as the port library reads one: float64 or float32.
const Item* realAt(const WireMessage& m, std::size_t i) {
  // The Item itself is returned, not its number, so realOf can read either width; the check goes
  // by the type() tag, kItemReal or kItemReal32.
  if (i >= m.items.size()) return nullptr;
  const int t = m.items[i].type();
  return t == kItemReal || t == kItemReal32 ? &m.items[i] : nullptr;
}

// Reads the double alternative, else the float one widened; for any other alternative std::get
// throws std::bad_variant_access, so callers pass only items realAt accepted.
double realOf(const Item& it) {
  if (const double* d = std::get_if<double>(&it.value)) return *d;
  return std::get<float>(it.value);
}

// Lower-case hex with no prefix: kTypeModel gives "10000". An unsigned is at most eight hex
// digits, so the 16-byte buffer holds it.
std::string hex(int type) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(type));
  return b;
}

// The first part shared by every subject below.
std::string prefix(const std::string& instance) {
  return "simrig." + instance;
}

}  // namespace

// An exact match only; any other value is one peer's address.
bool isProcessType(std::int64_t value) {
  return value == kTypeModel || value == kTypeStatusDisplay || value == kTypeOperatorStation ||
         value == kTypeVrk;
}

// A binary search that relies on kOpcodes ascending. lower_bound stops at the first entry whose
// code is not below number, so the equality check is needed: 33 lands on kSetValue (48) and gives
// nullopt, and 1001 runs off the end.
std::optional<Opcode> coreOpcode(int number) {
  auto it = std::lower_bound(kOpcodes.begin(), kOpcodes.end(), number,
                             [](const OpcodeInfo& e, int n) { return code(e.opcode) < n; });
  if (it == kOpcodes.end() || code(it->opcode) != number) return std::nullopt;
  return it->opcode;
}

// The same search keyed by the enumerator's number. Unlike coreOpcode, it does not check for the
// end before dereferencing.
const OpcodeInfo& opcodeInfo(Opcode op) {
  auto it = std::lower_bound(kOpcodes.begin(), kOpcodes.end(), code(op),
                             [](const OpcodeInfo& e, int n) { return code(e.opcode) < n; });
  return *it;  // every enumerator is in the table (protocol_test checks it)
}

std::optional<Named> namedMessage(std::string_view name) {
  // A linear scan with an exact, case-sensitive match: "clear_malf" gives kClearMalfunction, while
  // "clear_malfunction" gives nullopt.
  for (const NamedInfo& n : kNamedMessages) {
    if (n.name == name) return n.named;
  }
  return std::nullopt;
}

std::optional<TypeCode> typeCode(std::int64_t number) {
  // Only 1, 5 and 12 map; for example 2 gives nullopt rather than a default kind.
  switch (number) {
    case static_cast<std::int64_t>(TypeCode::kReal):
      return TypeCode::kReal;
    case static_cast<std::int64_t>(TypeCode::kInteger):
      return TypeCode::kInteger;
    case static_cast<std::int64_t>(TypeCode::kString):
      return TypeCode::kString;
    default:
      return std::nullopt;
  }
}

// ---- subjects ----

std::string addressSubject(const std::string& instance, std::int64_t address) {
  // Instance "a" and address 42 give "simrig.a.addr.42"; addresses are decimal, types hex.
  return prefix(instance) + ".addr." + std::to_string(address);
}

std::string typeSubject(const std::string& instance, int type) {
  return prefix(instance) + ".type." + hex(type);
}

std::string logonSubject(const std::string& instance, int type) {
  return prefix(instance) + ".logon." + hex(type);
}

std::string whoSubject(const std::string& instance) {
  return prefix(instance) + ".who";
}

// ---- messages ----

std::vector<Item> WhoAnswer::items() const {
  return {Item::integer(type), Item::text(name)};
}

WhoAnswer WhoAnswer::decode(const WireMessage& m) {
  // Each item is read on its own, so a good name after a mistyped type still comes through, with
  // type -1.
  WhoAnswer a{-1, "?"};
  if (const auto* t = integerAt(m, 0)) a.type = *t;
  if (const auto* n = textAt(m, 1)) a.name = *n;
  return a;
}

std::vector<Item> TimeStatus::items() const {
  // Appends one entry's five items in the order decodeFor checks them: real, integer, real, real,
  // real.
  auto five = [&](std::vector<Item>& out) {
    out.push_back(Item::real(entry.time));
    out.push_back(Item::integer(entry.status));
    out.push_back(Item::real(entry.speed));
    out.push_back(Item::real(entry.spare[0]));
    out.push_back(Item::real(entry.spare[1]));
  };
  std::vector<Item> out;
  // With no tags, the single form is exactly five items, with no count before them.
  if (tags.empty()) {
    out.reserve(5);
    five(out);
    return out;
  }
  // The multi form is the count, then a tag text and five items per tag: two tags make 1 + 2 × 6 =
  // 13 items.
  out.reserve(1 + 6 * tags.size());
  out.push_back(Item::integer(static_cast<std::int64_t>(tags.size())));
  for (const auto& tag : tags) {
    out.push_back(Item::text(tag));
    five(out);
  }
  return out;
}

std::optional<TimeStatus::Entry> TimeStatus::decodeFor(const WireMessage& m,
                                                       const std::string& mid) {
  // The index of the entry's first item. The single form starts with a real, so integerAt(m, 0)
  // fails and at stays 0.
  std::size_t at = 0;
  if (const auto* n = integerAt(m, 0)) {
    // The count is read as a 32-bit integer; beyond that there is no entry.
    const std::int64_t count = *n >= INT_MIN && *n <= INT_MAX ? *n : 0;
    at = 1;
    bool found = false;
    // Each tag either matches and leaves at on its five items, or has its five skipped. A count of
    // zero or less runs no pass and ends in nullopt.
    for (std::int64_t k = 0; k < count && !found; ++k) {
      const std::string* tag = textAt(m, at);
      if (!tag) return std::nullopt;  // not an entry: not this form
      ++at;
      // Tags are compared as C texts, up to a NUL, as they always were.
      if (mid == tag->c_str()) {
        found = true;
      } else if (m.items.size() - at < 5) {
        return std::nullopt;
      } else {
        at += 5;
      }
    }
    if (!found) return std::nullopt;
  }
  // All five types are checked before any read, so an entry of the wrong shape is never
  // half-filled.
  if (!realAt(m, at) || !integerAt(m, at + 1) || !realAt(m, at + 2) || !realAt(m, at + 3) ||
      !realAt(m, at + 4)) {
    return std::nullopt;
  }
  Entry e;
  e.time = realOf(*realAt(m, at));
  // Time is already set when an oversized status returns early.
  const std::int64_t status = *integerAt(m, at + 1);
  // A status beyond 32 bits stops the reading there: it and the rest stay 0.
  if (status < INT_MIN || status > INT_MAX) return e;
  e.status = status;
  e.speed = realOf(*realAt(m, at + 2));
  e.spare[0] = realOf(*realAt(m, at + 3));
  e.spare[1] = realOf(*realAt(m, at + 4));
  return e;
}

std::vector<Item> SetValue::items() const {
  // The value item is passed on as it is, in whatever alternative it holds.
  return {Item::text(name), value};
}

std::optional<SetValue> SetValue::decode(const WireMessage& m) {
  const std::string* name = textAt(m, 0);
  // Exactly two items: a third item rejects the message.
  if (!name || m.items.size() != 2) return std::nullopt;
  return SetValue{*name, m.items[1]};
}

// Value and list queries carry the bare name; the list form puts its -1 in a separate item.
std::string Query::text() const {
  switch (kind) {
    case Kind::kType:
      return name + std::string(kTypeSuffix);
    case Kind::kLimits:
      return name + std::string(kLimitsSuffix);
    case Kind::kUnit:
      return name + std::string(kUnitSuffix);
    case Kind::kValue:
    case Kind::kList:
      break;
  }
  return name;
}

std::vector<Item> Query::items() const {
  // list("XYZ|a") gives the items "XYZ|a" and -1.
  if (kind == Kind::kList) return {Item::text(name), Item::integer(-1)};
  return {Item::text(text())};
}

std::optional<Query> Query::decode(const WireMessage& m) {
  const std::string* text = textAt(m, 0);
  if (!text) return std::nullopt;
  // Two items can only be the list form. Any second item other than the integer -1 rejects the
  // message instead of falling back to a value query.
  if (m.items.size() == 2) {
    const auto* n = integerAt(m, 1);
    if (!n || *n != -1) return std::nullopt;
    return list(*text);
  }
  if (m.items.size() != 1) return std::nullopt;
  // Suffixes are tried in this order and find searches anywhere in the text: "p@V_unscaled@V_type"
  // is the type query of "p@V_unscaled", and "a@V_typeX" is type("a").
  if (auto at = text->find(kTypeSuffix); at != std::string::npos) return type(text->substr(0, at));
  if (auto at = text->find(kLimitsSuffix); at != std::string::npos) {
    return limits(text->substr(0, at));
  }
  if (auto at = text->find(kUnitSuffix); at != std::string::npos) return unit(text->substr(0, at));
  return value(*text);
}

std::string withoutUnscaled(const std::string& name) {
  // With no match, find gives npos, which keeps the whole name; "p@V_unscaled" gives "p".
  return name.substr(0, name.find(kUnscaledSuffix));
}

std::vector<Item> Limits::items() const {
  // An absent side goes out as the empty text, and decode reads a text as no limit, so the two
  // round-trip.
  auto side = [](const std::optional<double>& b) { return b ? Item::real(*b) : Item::text(""); };
  return {side(min), side(max)};
}

std::optional<Limits> Limits::decode(const WireMessage& m) {
  if (m.items.size() != 2) return std::nullopt;
  auto bound = [](const Item& item) -> std::optional<double> {
    // Integers are widened to double; a float32 item matches neither alternative and so reads as
    // no limit.
    if (const auto* r = std::get_if<double>(&item.value)) return *r;
    if (const auto* i = std::get_if<std::int64_t>(&item.value)) return static_cast<double>(*i);
    return std::nullopt;
  };
  return Limits{bound(m.items[0]), bound(m.items[1])};
}

std::vector<Item> VariableListQuery::items() const {
  return {Item::integer(start)};
}

std::optional<VariableListQuery> VariableListQuery::decode(const WireMessage& m) {
  // No items means position 0. Otherwise there must be exactly one non-negative integer.
  if (m.items.empty()) return VariableListQuery{0};
  const auto* n = integerAt(m, 0);
  if (m.items.size() != 1 || !n || *n < 0) return std::nullopt;
  return VariableListQuery{*n};
}

std::vector<Item> VariableListPage::items() const {
  return {Item::integer(total), Item::textList(names), Item::textList(types)};
}

std::optional<VariableListPage> VariableListPage::decode(const WireMessage& m) {
  if (m.items.size() != 3) return std::nullopt;
  const auto* total = integerAt(m, 0);
  const auto* names = std::get_if<std::vector<std::string>>(&m.items[1].value);
  const auto* types = std::get_if<std::vector<std::string>>(&m.items[2].value);
  // Names and types pair up by index, so their lengths must match; total is not compared with
  // them.
  if (!total || !names || !types || names->size() != types->size()) return std::nullopt;
  return VariableListPage{*total, *names, *types};
}

std::vector<Item> ParseReport::items() const {
  return {Item::text(script), Item::integer(line), Item::text(report)};
}

std::optional<ParseReport> ParseReport::decode(const WireMessage& m) {
  const auto* script = textAt(m, 0);
  const auto* line = integerAt(m, 1);
  const auto* report = textAt(m, 2);
  // All three items must be present and typed; items after the third are ignored.
  if (!script || !line || !report) return std::nullopt;
  return ParseReport{*script, *line, *report};
}

std::vector<Item> OperatorAction::items() const {
  return {Item::text(text)};
}

std::optional<OperatorAction> OperatorAction::decode(const WireMessage& m) {
  const auto* text = textAt(m, 0);
  if (!text) return std::nullopt;
  return OperatorAction{*text};
}

std::vector<Item> MessageText::items() const {
  return {Item::text(line)};
}

std::optional<MessageText> MessageText::decode(const WireMessage& m) {
  const auto* text = textAt(m, 0);
  if (!text) return std::nullopt;
  return MessageText{*text};
}

std::vector<Item> ListingHeader::items() const {
  return {Item::text(script)};
}

std::optional<ListingHeader> ListingHeader::decode(const WireMessage& m) {
  const auto* text = textAt(m, 0);
  if (!text) return std::nullopt;
  return ListingHeader{*text};
}

std::vector<Item> ListingLine::items() const {
  return {Item::integer(number), Item::text(text)};
}

std::optional<ListingLine> ListingLine::decode(const WireMessage& m) {
  const auto* number = integerAt(m, 0);
  const auto* text = textAt(m, 1);
  if (!number || !text) return std::nullopt;
  return ListingLine{*number, *text};
}

std::vector<Item> LineReport::items() const {
  return {Item::integer(line)};
}

std::optional<LineReport> LineReport::decode(const WireMessage& m) {
  const auto* line = integerAt(m, 0);
  if (!line) return std::nullopt;
  return LineReport{*line};
}

std::vector<Item> LogOn::items() const {
  std::vector<Item> out;
  // One text item per feature, in order; no features gives the item-less question.
  for (const std::string& f : features) out.push_back(Item::text(f));
  return out;
}

std::optional<LogOn> LogOn::decode(const WireMessage& m) {
  LogOn l;
  // Non-text items are skipped, so this decode never fails.
  for (const Item& i : m.items) {
    if (const auto* t = std::get_if<std::string>(&i.value)) l.features.push_back(*t);
  }
  return l;
}

bool LogOn::offers(std::string_view feature) const {
  // Only a whole-word match counts.
  return std::find(features.begin(), features.end(), feature) != features.end();
}

std::vector<Item> LineBatch::items() const {
  std::vector<Item> out;
  out.reserve(lines.size());
  for (std::int64_t l : lines) out.push_back(Item::integer(l));
  return out;
}

std::optional<LineBatch> LineBatch::decode(const WireMessage& m) {
  // Every item must be a line number, so trailing items of another type reject the batch too; 1001
  // items are rejected as too many.
  if (m.items.empty() || m.items.size() > kMaxLines) return std::nullopt;
  LineBatch b;
  b.lines.reserve(m.items.size());
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    const auto* line = integerAt(m, i);
    if (!line) return std::nullopt;
    b.lines.push_back(*line);
  }
  return b;
}

std::vector<Item> TimedStatement::items() const {
  return {Item::integer(line)};
}

std::optional<TimedStatement> TimedStatement::decode(const WireMessage& m) {
  const auto* line = integerAt(m, 0);
  if (!line) return std::nullopt;
  return TimedStatement{*line};
}

std::vector<Item> RampReport::items() const {
  return {Item::integer(line), Item::integer(state)};
}

std::optional<RampReport> RampReport::decode(const WireMessage& m) {
  const auto* line = integerAt(m, 0);
  const auto* state = integerAt(m, 1);
  // Only the State values 1 to 3 pass; for example 0 or 4 gives nullopt.
  if (!line || !state || *state < kSetUp || *state > kLastStep) return std::nullopt;
  return RampReport{*line, *state};
}

}  // namespace platform::protocol
