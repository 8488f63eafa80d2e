// Model variables read and written by their script names, against an
// independent peer over a real nats-server: what reaches the model, and how
// its answers are read by the variable's kind.
#include "simlink/model_link.h"

#include <gtest/gtest.h>

#if __has_include("nats_server.h")
#include "network_fixtures.h"
#include "platform/network_settings.h"
#include "raw_peer.h"
#endif

namespace simlink {
namespace {

#if !__has_include("nats_server.h")

TEST(ModelLink, NeedsTheNatsServerFixture) {
  GTEST_SKIP() << "the model link's tests need the nats-server fixture (TEST_DEPS vrk_testsupport)";
}

#else

using platform::Item;
using platform::WireMessage;
using testsupport::NetTest;
using testsupport::TestPeer;

WireMessage reply(std::vector<Item> items) {
  WireMessage m;
  m.opcode = 64;
  m.tag = "   ";
  m.items = std::move(items);
  return m;
}

class ModelLink : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    model_ = std::make_unique<TestPeer>(server_.url(), instance_, platform::kTypeModel, "model");
    ASSERT_TRUE(model_->ok());
    session_.mid = "ABC";
    session_.modelProcess = model_->address();
  }
  // The model answers a type query with `typeCode` and a value query with
  // `value`.
  void answer(std::int64_t typeCode, Item value) {
    model_->onRequest([typeCode, value](const WireMessage& m) -> std::optional<WireMessage> {
      const auto* text = m.items.empty() ? nullptr : std::get_if<std::string>(&m.items[0].value);
      if (text != nullptr && text->ends_with("@V_type")) return reply({Item::integer(typeCode)});
      return reply({value});
    });
  }

  Session session_;
  std::unique_ptr<TestPeer> model_;
};

TEST_F(ModelLink, AWriteIsOneSetValueInTheVariablesKindAskingForAKindNotKnown) {
  struct Case {
    std::string name;
    std::optional<ValueKind> known;
    std::int64_t typeCode;  // the model's answer to a type query
    std::vector<WireMessage> want;
  };
  auto setValue = [](std::string tag, std::string name, Item value) {
    WireMessage m;
    m.opcode = 48;
    m.tag = std::move(tag);
    m.items = {Item::text(std::move(name)), std::move(value)};
    return m;
  };
  auto typeQuery = [](std::string tag, std::string text) {
    WireMessage m;
    m.opcode = 64;
    m.tag = std::move(tag);
    m.items = {Item::text(std::move(text))};
    return m;
  };
  const ModelValue value{7, 7.5, "seven"};
  const Case cases[] = {
      // Known kinds: no question, the value in the kind's form.
      {"pump.count", ValueKind::kInteger, 12, {setValue("ABC", "pump.count", Item::integer(7))}},
      {"tank.level", ValueKind::kReal, 5, {setValue("ABC", "tank.level", Item::real(7.5))}},
      {"DEF|plant.mode",
       ValueKind::kString,
       5,
       {setValue("DEF", "plant.mode", Item::text("seven"))}},
      // Unknown kinds: the type query first, under the name's own tag.
      {"XYZ|pump.count@V_unscaled",
       std::nullopt,
       5,
       {typeQuery("XYZ", "pump.count@V_type"),
        setValue("XYZ", "pump.count@V_unscaled", Item::integer(7))}},
      {"plant.mode",
       std::nullopt,
       12,
       {typeQuery("ABC", "plant.mode@V_type"), setValue("ABC", "plant.mode", Item::text("seven"))}},
      {"tank.level",
       std::nullopt,
       1,
       {typeQuery("ABC", "tank.level@V_type"), setValue("ABC", "tank.level", Item::real(7.5))}},
      // A code the kinds do not know counts as real.
      {"odd",
       std::nullopt,
       7,
       {typeQuery("ABC", "odd@V_type"), setValue("ABC", "odd", Item::real(7.5))}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    answer(c.typeCode, Item::integer(0));
    EXPECT_EQ(writeModelVariable(session_, c.name, c.known, value), WriteResult::kSent) << c.name;
    seen += c.want.size();
    ASSERT_TRUE(model_->waitFor(seen, 3000)) << c.name;
    auto got = model_->received();
    ASSERT_EQ(got.size(), seen) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const WireMessage& m = got[seen - c.want.size() + i];
      EXPECT_EQ(m.opcode, c.want[i].opcode) << c.name;
      EXPECT_EQ(m.tag, c.want[i].tag) << c.name;
      EXPECT_EQ(m.items, c.want[i].items) << c.name;
    }
  }
}

TEST_F(ModelLink, ANameTooLongForTheTypeQuerySendsNothing) {
  answer(5, Item::integer(0));
  const std::string longName(kNameMax, 'n');  // with "@V_type" over the limit
  EXPECT_EQ(writeModelVariable(session_, longName, std::nullopt, {1, 1.0, "1"}),
            WriteResult::kNameTooLong);
  // A known kind needs no query, so the same name is written.
  EXPECT_EQ(writeModelVariable(session_, longName, ValueKind::kInteger, {1, 1.0, "1"}),
            WriteResult::kSent);
  ASSERT_TRUE(model_->waitFor(1, 3000));
  EXPECT_EQ(model_->received().size(), 1u);
  EXPECT_EQ(model_->received()[0].opcode, 48);
}

TEST_F(ModelLink, AReadTakesTheAnswerByTheEntrysKindOrByItsItemType) {
  struct Case {
    Item answered;
    bool hasEntry;
    std::optional<ValueKind> entryKind;
    std::optional<ValueKind> want;  // the kind read; none: nothing usable
  };
  const Case cases[] = {
      {Item::integer(3), false, std::nullopt, ValueKind::kInteger},
      {Item::real(2.5), false, std::nullopt, ValueKind::kReal},
      {Item::text("auto"), false, std::nullopt, ValueKind::kString},
      {Item::real(2.5), true, ValueKind::kReal, ValueKind::kReal},
      {Item::real32(2.5f), true, ValueKind::kReal, ValueKind::kReal},
      {Item::real(2.5), true, ValueKind::kInteger, std::nullopt},  // not the entry's kind
      {Item::text("auto"), true, ValueKind::kString, ValueKind::kString},
      {Item::integer(3), true, std::nullopt, std::nullopt},  // the kind is not known yet
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    const std::string shown = platform::describeMessage(reply({c.answered}));
    answer(5, c.answered);
    ModelVariable entry;
    entry.name = "XYZ|tank.level";
    entry.valueKind = c.entryKind;
    auto got = readModelVariable(session_, entry.name, c.hasEntry ? &entry : nullptr);
    ASSERT_TRUE(got) << shown;
    EXPECT_EQ(got->kind, c.want) << shown;
    if (got->kind == ValueKind::kReal) {
      EXPECT_EQ(got->real, 2.5) << shown;
    } else if (got->kind == ValueKind::kInteger) {
      EXPECT_EQ(got->integer, 3) << shown;
    } else if (got->kind == ValueKind::kString) {
      EXPECT_EQ(got->text, "auto") << shown;
    }
    // The question went out in every case, under the name's tag.
    ASSERT_EQ(model_->received().size(), ++asked);
    EXPECT_EQ(model_->received().back().tag, "XYZ");
    EXPECT_EQ(model_->received().back().items, std::vector<Item>{Item::text("tank.level")});
  }
}

#endif

}  // namespace
}  // namespace simlink
