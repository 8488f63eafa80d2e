// The wire's vocabulary: each message's layout as bytes would carry it, its
// way back through the decoder, what the decoders refuse, and the tables
// against the shipped message table.
#include "platform/protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/message_table.h"

namespace platform::protocol {
namespace {

// The message as another peer receives it: encoded, decoded, described.
template <class Message>
WireMessage overTheWire(const Message& m, const char* tag = kBlankTag, double stamp = 0.0) {
  // The sender is fixed at 7, which is why every expected layout shows 7 after the tag.
  std::string bytes = encodeMessage(toWire(m, tag, 7, stamp));
  auto back = decodeMessage(bytes.data(), bytes.size());
  EXPECT_TRUE(back.has_value());
  // A decode failure is reported, and an empty message is returned so the test can go on
  // comparing.
  return back.value_or(WireMessage{});
}

template <class Message>
std::string layout(const Message& m, const char* tag = kBlankTag, double stamp = 0.0) {
  // describeMessage gives opcode, quoted tag, sender, stamp and the items in brackets with i, s, r
  // and l prefixes, as the expected strings below show.
  return describeMessage(overTheWire(m, tag, stamp));
}

TEST(ProtocolMessages, CarryTheirItemsInOrderUnderTheirOpcodes) {
  TimeStatus multi;
  multi.tags = {"ABC", "   "};
  // With tags the items are a count, then each tag followed by its own copy of the entry; without
  // tags only the entry's five items are sent.
  multi.entry = {12.5, 1, 2.0, {0.0, 0.0}};
  TimeStatus single;
  single.entry = {3.0, 0, 1.0, {0.0, 0.0}};
  const std::pair<std::string, std::string> cases[] = {
      {layout(LogOn{}), R"(0 "   " 7 0 [])"},
      {layout(WhoAnswer{kTypeVrk, "vrk"}), R"(0 "   " 7 0 [i8388608 s"vrk"])"},
      {layout(LogOff{}), R"(1 "   " 7 0 [])"},
      {layout(TimeStatusQuery{}), R"(32 "   " 7 0 [])"},
      {layout(single), R"(32 "   " 7 0 [r3 i0 r1 r0 r0])"},
      {layout(multi), R"(32 "   " 7 0 [i2 s"ABC" r12.5 i1 r2 r0 r0 s"   " r12.5 i1 r2 r0 r0])"},
      {layout(SetValue{"tank.level", Item::integer(50)}, "ABC"),
       R"(48 "ABC" 7 0 [s"tank.level" i50])"},
      {layout(Query::value("tank.level"), "ABC"), R"(64 "ABC" 7 0 [s"tank.level"])"},
      {layout(Query::type("tank.level")), R"(64 "   " 7 0 [s"tank.level@V_type"])"},
      {layout(Query::limits("tank.level")), R"(64 "   " 7 0 [s"tank.level@V_limits"])"},
      {layout(Query::unit("tank.level")), R"(64 "   " 7 0 [s"tank.level@V_unit"])"},
      {layout(Query::list("XYZ|modes")), R"(64 "   " 7 0 [s"XYZ|modes" i-1])"},
      {layout(VariableListQuery{20}), R"(65 "   " 7 0 [i20])"},
      {layout(VariableListPage{3, {"a"}, {"real"}}), R"(65 "   " 7 0 [i3 l("a") l("real")])"},
      {layout(ParseReport{"plant.vrk", -1, "ok"}), R"(201 "   " 7 0 [s"plant.vrk" i-1 s"ok"])"},
      {layout(OperatorAction{"open valve"}), R"(203 "   " 7 0 [s"open valve"])"},
      {layout(MessageText{"hello\n"}, kBlankTag, 15.0), R"(205 "   " 7 15 [s"hello\n"])"},
      {layout(ListingStart{}), R"(515 "   " 7 0 [])"},
      {layout(ListingHeader{"plant.vrk"}), R"(505 "   " 7 0 [s"plant.vrk"])"},
      {layout(ListingLine{1, "x = 1"}), R"(506 "   " 7 0 [i1 s"x = 1"])"},
      {layout(ListingEnd{}), R"(507 "   " 7 0 [])"},
      {layout(LineReport{7}, kBlankTag, 13.0), R"(508 "   " 7 13 [i7])"},
      {layout(TimedStatement{9}), R"(509 "   " 7 0 [i9])"},
      {layout(RampReport{11, RampReport::kStep}, kBlankTag, 14.5), R"(510 "   " 7 14.5 [i11 i2])"},
      {layout(TimedCheck{}), R"(511 "   " 7 0 [])"},
      {layout(RunStart{}, kBlankTag, 12.5), R"(512 "   " 7 12.5 [])"},
      {layout(RunEnd{}, kBlankTag, 16.0), R"(513 "   " 7 16 [])"},
      {layout(Stop{}), R"(514 "   " 7 0 [])"},
      {layout(LineBatch{{3, 4, 3}}, kBlankTag, 20.0), R"(516 "   " 7 20 [i3 i4 i3])"},
      {layout(LogOn{}), R"(0 "   " 7 0 [])"},
      {layout(LogOn{{std::string(kLineBatchFeature)}}), R"(0 "   " 7 0 [s"line_batch"])"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ProtocolMessages, ReadBackAsSent) {
  // Each pair encodes, decodes and compares with the value it started from.
  EXPECT_EQ(WhoAnswer::decode(overTheWire(WhoAnswer{kTypeModel, "plant"})),
            (WhoAnswer{kTypeModel, "plant"}));
  EXPECT_EQ(SetValue::decode(overTheWire(SetValue{"mode", Item::text("auto")})),
            (SetValue{"mode", Item::text("auto")}));
  for (const Query& q : {Query::value("a.b"), Query::type("a.b"), Query::limits("a.b"),
                         Query::unit("a.b"), Query::list("XYZ|a")}) {
    EXPECT_EQ(Query::decode(overTheWire(q)), q) << q.text();
  }
  EXPECT_EQ(Limits::decode(overTheWire(Limits{0.5, std::nullopt})), (Limits{0.5, std::nullopt}));
  EXPECT_EQ(VariableListQuery::decode(overTheWire(VariableListQuery{4})), VariableListQuery{4});
  const VariableListPage page{2, {"a", "b"}, {"real", "string"}};
  EXPECT_EQ(VariableListPage::decode(overTheWire(page)), page);
  EXPECT_EQ(ParseReport::decode(overTheWire(ParseReport{"s.vrk", 3, "Error: x"})),
            (ParseReport{"s.vrk", 3, "Error: x"}));
  EXPECT_EQ(OperatorAction::decode(overTheWire(OperatorAction{"go"})), OperatorAction{"go"});
  EXPECT_EQ(MessageText::decode(overTheWire(MessageText{"m"})), MessageText{"m"});
  EXPECT_EQ(ListingHeader::decode(overTheWire(ListingHeader{"s"})), ListingHeader{"s"});
  EXPECT_EQ(ListingLine::decode(overTheWire(ListingLine{2, "y"})), (ListingLine{2, "y"}));
  EXPECT_EQ(LineReport::decode(overTheWire(LineReport{8})), LineReport{8});
  EXPECT_EQ(TimedStatement::decode(overTheWire(TimedStatement{5})), TimedStatement{5});
  // A batch of exactly kMaxLines is accepted here; one more is refused in the test below.
  const LineBatch full{std::vector<std::int64_t>(LineBatch::kMaxLines, 9)};
  EXPECT_EQ(LineBatch::decode(overTheWire(full)), full);
  // offers finds the feature among other texts in any position.
  EXPECT_TRUE(LogOn::decode(overTheWire(LogOn{{"x", "line_batch"}}))->offers(kLineBatchFeature));
  EXPECT_FALSE(LogOn::decode(overTheWire(LogOn{}))->offers(kLineBatchFeature));
  EXPECT_EQ(RampReport::decode(overTheWire(RampReport{4, RampReport::kLastStep})),
            (RampReport{4, RampReport::kLastStep}));
  TimeStatus ts;
  ts.entry = {9.5, 2, 1.5, {0.0, 0.0}};
  // With no tags the entry is read for any tag; with tags, the one matching ABC is taken even when
  // it is not the first.
  EXPECT_EQ(TimeStatus::decodeFor(overTheWire(ts), "ABC"), ts.entry);
  ts.tags = {"XYZ", "ABC"};
  EXPECT_EQ(TimeStatus::decodeFor(overTheWire(ts), "ABC"), ts.entry);
}

WireMessage withItems(std::vector<Item> items) {
  // Only the items are set, so each decoder below is judged by its items alone.
  WireMessage m;
  m.items = std::move(items);
  return m;
}

TEST(ProtocolMessages, RefuseItemsOfAnotherForm) {
  const Item i = Item::integer(1), t = Item::text("x"), r = Item::real(1.0);
  EXPECT_FALSE(SetValue::decode(withItems({t})));
  // SetValue needs a text name first and at most two items.
  EXPECT_FALSE(SetValue::decode(withItems({i, i})));
  EXPECT_FALSE(SetValue::decode(withItems({t, i, i})));
  EXPECT_FALSE(Query::decode(withItems({})));
  EXPECT_FALSE(Query::decode(withItems({i})));
  // -1 marks a list query; any other integer after the name is refused.
  EXPECT_FALSE(Query::decode(withItems({t, Item::integer(-2)})));
  EXPECT_FALSE(Query::decode(withItems({t, t, t})));
  EXPECT_FALSE(Limits::decode(withItems({r})));
  // A negative page is refused, though -1 is accepted in a list query.
  EXPECT_FALSE(VariableListQuery::decode(withItems({Item::integer(-1)})));
  EXPECT_FALSE(VariableListQuery::decode(withItems({t})));
  EXPECT_FALSE(VariableListQuery::decode(withItems({i, i})));
  EXPECT_FALSE(VariableListPage::decode(
      withItems({i, Item::textList({"a"}), Item::textList({})})));  // lengths differ
  EXPECT_FALSE(ParseReport::decode(withItems({t, t, t})));
  EXPECT_FALSE(ListingLine::decode(withItems({t, i})));
  EXPECT_FALSE(LineReport::decode(withItems({r})));
  // Ramp kinds 0 and 4 lie outside what is accepted, while kStep (2) and kLastStep decode.
  EXPECT_FALSE(RampReport::decode(withItems({i, Item::integer(4)})));
  EXPECT_FALSE(RampReport::decode(withItems({i, Item::integer(0)})));
  EXPECT_FALSE(MessageText::decode(withItems({})));
  EXPECT_FALSE(LineBatch::decode(withItems({})));
  EXPECT_FALSE(LineBatch::decode(withItems({i, t})));
  // One line over kMaxLines refuses the whole batch.
  EXPECT_FALSE(LineBatch::decode(withItems(std::vector<Item>(LineBatch::kMaxLines + 1, i))));
  // A log-on answer's other items are no feature.
  EXPECT_FALSE(LogOn::decode(withItems({i, r}))->offers("1"));
  // Further items after the form are taken, as receivers always have.
  EXPECT_EQ(LineReport::decode(withItems({Item::integer(3), t})), LineReport{3});
  // Discovery answers of another shape still name a peer.
  EXPECT_EQ(WhoAnswer::decode(withItems({t})), (WhoAnswer{-1, "?"}));
  // An empty limits side, or one of text, is no limit.
  EXPECT_EQ(Limits::decode(withItems({Item::text(""), i})), (Limits{std::nullopt, 1.0}));
  // The type and limits suffixes mark their query wherever they stand.
  EXPECT_EQ(Query::decode(withItems({Item::text("a@V_unscaled@V_type")})),
            Query::type("a@V_unscaled"));
  // Everything from the first @V_unscaled on is dropped in this case, including the text after a
  // second one.
  EXPECT_EQ(withoutUnscaled("a@V_unscaled@V_unscaled.x"), "a");
}

TEST(ProtocolMessages, TimeStatusIsReadAsVrkReadsIt) {
  const Item r = Item::real(1.0), i = Item::integer(1);
  const Item tag = Item::text("ABC"), other = Item::text("XYZ");
  struct Case {
    std::vector<Item> items;
    std::optional<double> time;  // nullopt: no entry read
  };
  // Two shapes: a bare entry starting with its time, or a count followed by tagged entries; a
  // float32 time is accepted and widened.
  const Case cases[] = {
      {{Item::real(4.0), i, r, r, r}, 4.0},
      {{Item::real32(4.5f), i, r, r, r}, 4.5},
      {{Item::real(4.0), r, r, r, r}, std::nullopt},  // status not an integer
      {{Item::real(4.0), i, r, r}, std::nullopt},     // too short
      {{Item::integer(1), tag, Item::real(5.0), i, r, r, r}, 5.0},
      {{Item::integer(2), other, i, i, i, i, i, tag, Item::real(6.0), i, r, r, r}, 6.0},
      {{Item::integer(1), other, Item::real(5.0), i, r, r, r}, std::nullopt},  // not ours
      {{Item::integer(2), other, r, i, r, r}, std::nullopt},                   // entry cut short
      {{Item::integer(0), tag, r, i, r, r, r}, std::nullopt},
      {{Item::integer(1), i, r, i, r, r, r}, std::nullopt},  // no tag where one belongs
      {{Item::integer(std::int64_t{1} << 40), tag, r, i, r, r, r}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = TimeStatus::decodeFor(withItems(c.items), "ABC");
    // Only the time is compared; nullopt on both sides counts as equal.
    EXPECT_EQ(got ? std::optional<double>(got->time) : std::nullopt, c.time)
        << describeMessage(withItems(c.items));
  }
  // A status beyond 32 bits is not taken; what follows it stays unread.
  auto big = TimeStatus::decodeFor(
      withItems({Item::real(2.0), Item::integer(std::int64_t{1} << 40), Item::real(3.0), r, r}),
      "ABC");
  ASSERT_TRUE(big);
  // The time is kept, but status and speed stay at their defaults of 0 once the status is refused.
  EXPECT_EQ(big->time, 2.0);
  EXPECT_EQ(big->status, 0);
  EXPECT_EQ(big->speed, 0.0);
}

TEST(ProtocolSubjects, NameEveryPlaceOnTheInstance) {
  // Addresses appear in decimal; type codes appear in hex, e.g. kTypeVrk 8388608 becomes 800000.
  EXPECT_EQ(addressSubject("0", 1234567), "simrig.0.addr.1234567");
  EXPECT_EQ(typeSubject("0", kTypeModel), "simrig.0.type.10000");
  EXPECT_EQ(typeSubject("lab_2", kTypeVrk), "simrig.lab_2.type.800000");
  EXPECT_EQ(logonSubject("0", kTypeStatusDisplay), "simrig.0.logon.40000");
  EXPECT_EQ(whoSubject("0"), "simrig.0.who");
  for (int type : {kTypeModel, kTypeStatusDisplay, kTypeOperatorStation, kTypeVrk}) {
    EXPECT_TRUE(isProcessType(type)) << type;
  }
  // A process address is not a process type.
  EXPECT_FALSE(isProcessType(1234567));
}

TEST(ProtocolTables, CoreOpcodesAreNamedApartFromTheMessageTable) {
  const MessageTable shipped =
      MessageTable::load(std::string(VRK_SOURCE_DIR) + "/data/simrig.msgtab");
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  int lowestNamed = INT32_MAX;
  // The lowest opcode the shipped table names; every core opcode must lie below it.
  for (const auto& [name, op] : shipped.entries()) lowestNamed = std::min(lowestNamed, op);
  std::set<std::string_view> names;
  for (const OpcodeInfo& e : kOpcodes) {
    // code gives the opcode's number, and coreOpcode must map that number back to the same opcode.
    EXPECT_EQ(coreOpcode(code(e.opcode)), e.opcode) << e.name;
    EXPECT_EQ(opcodeName(e.opcode), e.name);
    // insert returns false for a name already present, catching a core name used twice.
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
    // A core name in the table would give one name two opcodes.
    EXPECT_EQ(shipped.opcode(std::string(e.name)), 0) << e.name;
    EXPECT_LT(code(e.opcode), lowestNamed) << e.name;
  }
  // Numbers that no core opcode uses give nothing.
  EXPECT_FALSE(coreOpcode(2));
  EXPECT_FALSE(coreOpcode(1001));
}

TEST(ProtocolTables, NamedMessagesAreThoseOfTheShippedTable) {
  const MessageTable shipped =
      MessageTable::load(std::string(VRK_SOURCE_DIR) + "/data/simrig.msgtab");
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  for (const NamedInfo& n : kNamedMessages) {
    // Each named message must keep the opcode the shipped table gives it, and its name and value
    // must map back and forth.
    EXPECT_EQ(shipped.opcode(std::string(n.name)), n.shippedOpcode) << n.name;
    EXPECT_EQ(namedMessage(n.name), n.named) << n.name;
    EXPECT_EQ(namedName(n.named), n.name);
  }
  // And the model implements every name the table ships.
  for (const auto& [name, op] : shipped.entries()) EXPECT_TRUE(namedMessage(name)) << name;
  EXPECT_FALSE(namedMessage("Freeze"));  // names are matched exactly
}

TEST(ProtocolTables, TypeCodesAreTheThreeKnown) {
  // Only the codes 1, 5 and 12 map to a type; others such as 7 give nothing.
  EXPECT_EQ(typeCode(1), TypeCode::kReal);
  EXPECT_EQ(typeCode(5), TypeCode::kInteger);
  EXPECT_EQ(typeCode(12), TypeCode::kString);
  EXPECT_FALSE(typeCode(7));
}

}  // namespace
}  // namespace platform::protocol
