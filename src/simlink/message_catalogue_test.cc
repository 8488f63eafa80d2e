// Every catalogue message, sent through the port library over a real
// nats-server to an independent peer (or answered by one), and read back.
#include "simlink/message_catalogue.h"

#include <gtest/gtest.h>

#if __has_include("nats_server.h")
// Defined only when the fixture header is found. The round-trip tests below compile only then;
// otherwise a single skipped test names the build dependency to add.
#define VRK_HAVE_NATS_FIXTURE 1
#include "platform/network_settings.h"
#include "network_fixtures.h"
#include "raw_peer.h"
#include "platform/toolkit.h"
#endif

namespace simlink {
namespace {

TEST(Unsolicited, OnlyTheTimeAndTheStopMessageMatter) {
  EXPECT_EQ(classifyUnsolicited(32), Unsolicited::kTimeStatus);
  EXPECT_EQ(classifyUnsolicited(514), Unsolicited::kStop);
  // A sample of other opcodes, neighbours such as 513 and 515 among them, must all be ignored.
  for (int op : {0, 1, 48, 64, 201, 513, 515, 1001}) {
    EXPECT_EQ(classifyUnsolicited(op), Unsolicited::kIgnored) << op;
  }
}

TEST(TypeQueryName, CutsAtTheUnscaledMarkerAndAsksForTheType) {
  EXPECT_EQ(typeQueryName("tank.level"), "tank.level@V_type");
  EXPECT_EQ(typeQueryName("tank.level@V_unscaled"), "tank.level@V_type");
  // The cut is at the first marker and drops everything after it, so ".x" is lost too.
  EXPECT_EQ(typeQueryName("a@V_unscaled@V_unscaled.x"), "a@V_type");
}

#ifndef VRK_HAVE_NATS_FIXTURE

TEST(MessageCatalogue, RoundTripsNeedTheNatsServerFixture) {
  GTEST_SKIP() << "the round trips over a real nats-server need the test fixture: add "
                  "TEST_DEPS vrk_testsupport to vrk_add_layer in src/simlink/CMakeLists.txt";
}

#else

using platform::Item;
using platform::WireMessage;
using testsupport::NetTest;
using testsupport::TestPeer;

// Builds a reply with opcode 64 and the three-blank tag; tests that need 32 or 514 overwrite the
// opcode afterwards.
WireMessage answer(std::vector<Item> items) {
  WireMessage m;
  m.opcode = 64;
  m.tag = "   ";
  m.items = std::move(items);
  return m;
}

class Catalogue : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // All three peers join the same server and instance_ as the code under test, each under its
    // process type, so sends by type and by address reach them.
    model_ = std::make_unique<TestPeer>(server_.url(), instance_, platform::kTypeModel, "model");
    display_ = std::make_unique<TestPeer>(server_.url(), instance_, platform::kTypeStatusDisplay);
    station_ = std::make_unique<TestPeer>(server_.url(), instance_, platform::kTypeOperatorStation);
    ASSERT_TRUE(model_->ok() && display_->ok() && station_->ok());
  }
  // The model answers with whatever `reply` holds for the next request.
  void answerWith(std::optional<WireMessage> reply) {
    // The reply is captured by value; the tests pass nullopt for a model that gives no answer.
    model_->onRequest([reply](const WireMessage&) { return reply; });
  }
  // Takes the newest message, so at least one must have reached the model; the tests call it only
  // after a query.
  WireMessage lastToModel() { return model_->received().back(); }

  std::unique_ptr<TestPeer> model_, display_, station_;
};

// ---- to the status display and the operator station ----

TEST_F(Catalogue, StatusDisplayAndStationMessagesCarryTheirLayouts) {
  const int d = display_->address();
  const int s = station_->address();
  struct Case {
    // The sends happen while the vector is built, in list order, so everything has already gone
    // out before the waits below.
    int sent;  // write result
    TestPeer* to;
    int opcode;
    double stamp;
    std::vector<Item> items;
  };
  // 1200 characters go in, and the case expects the 999 that remain after the listing-line cut.
  const std::string longLine(1200, 'x');
  std::vector<Case> cases = {
      {sendListingStart(d), display_.get(), 515, 0, {}},
      {sendListingHeader(d, "plant.vrk"), display_.get(), 505, 0, {Item::text("plant.vrk")}},
      {sendListingLine(d, 1, "{tank.level} = 50"), display_.get(), 506, 0,
       {Item::integer(1), Item::text("{tank.level} = 50")}},
      {sendListingLine(d, 2, longLine), display_.get(), 506, 0,
       {Item::integer(2), Item::text(std::string(999, 'x'))}},
      {sendListingEnd(d), display_.get(), 507, 0, {}},
      {sendRunStart(d, 12.5), display_.get(), 512, 12.5, {}},
      {sendLineReport(d, 7, 13.0), display_.get(), 508, 13.0, {Item::integer(7)}},
      {sendTimedStatement(d, 9), display_.get(), 509, 0, {Item::integer(9)}},
      {sendRampReport(d, 11, 2, 14.5), display_.get(), 510, 14.5,
       {Item::integer(11), Item::integer(2)}},
      {sendTimedCheck(d), display_.get(), 511, 0, {}},
      {sendMessageTextToDisplay(d, "level 2 0.12345679\n", 15.0), display_.get(), 205, 15.0,
       {Item::text("level 2 0.12345679\n")}},
      {sendRunEnd(d, 16.0), display_.get(), 513, 16.0, {}},
      {sendMessageTextToStation(s, "hello\n"), station_.get(), 205, 0, {Item::text("hello\n")}},
      {sendOperatorAction(s, "open valve"), station_.get(), 203, 0, {Item::text("open valve")}},
  };
  // There are 12 display cases and 2 station cases above; each peer must receive all of its
  // messages within three seconds.
  ASSERT_TRUE(display_->waitFor(12, 3000));
  ASSERT_TRUE(station_->waitFor(2, 3000));
  auto shown = display_->received();
  auto told = station_->received();
  std::size_t di = 0, si = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.sent, 1) << c.opcode;
    // Separate indices walk each peer's received list, so the n-th case addressed to a peer is
    // matched with that peer's n-th message.
    const WireMessage& got = c.to == display_.get() ? shown.at(di++) : told.at(si++);
    EXPECT_EQ(got.opcode, c.opcode);
    EXPECT_EQ(got.tag, "   ") << c.opcode;
    // Every message must name the fixture's vrk_ address as sender, whichever peer receives it.
    EXPECT_EQ(got.sender, vrk_->address()) << c.opcode;
    // Unstamped messages are expected with stamp 0.
    EXPECT_EQ(got.stamp, c.stamp) << c.opcode;
    EXPECT_EQ(got.items, c.items) << c.opcode;
  }
  // The order on the display is the order of sending.
  EXPECT_EQ(di, shown.size());
}

TEST_F(Catalogue, NothingGoesToAnAbsentPeer) {
  // Address 0 returns 0 for batched and unbatched senders alike.
  EXPECT_EQ(sendListingStart(0), 0);
  EXPECT_EQ(sendMessageTextToStation(0, "x\n"), 0);
  EXPECT_EQ(sendOperatorAction(0, "x"), 0);
}

// ---- to the model ----

TEST_F(Catalogue, SetValueGoesToTheModelTypeInTheVariablesType) {
  // The C++ type of the value picks the item kind: int gives integer, double gives real, string
  // gives text. The tag given becomes the sender tag.
  sendSetValue("ABC", "tank.level", 50);
  sendSetValue("DEF", "xyz", 2.0);
  sendSetValue("ABC", "plant.mode", std::string("auto"));
  ASSERT_TRUE(model_->waitFor(3, 3000));
  auto got = model_->received();
  EXPECT_EQ(got[0].opcode, 48);
  EXPECT_EQ(got[0].tag, "ABC");
  EXPECT_EQ(got[0].items, (std::vector<Item>{Item::text("tank.level"), Item::integer(50)}));
  EXPECT_EQ(got[1].tag, "DEF");
  EXPECT_EQ(got[1].items, (std::vector<Item>{Item::text("xyz"), Item::real(2.0)}));
  EXPECT_EQ(got[2].items, (std::vector<Item>{Item::text("plant.mode"), Item::text("auto")}));
}

TEST_F(Catalogue, ValueAnswersAreReadByTheirItemType) {
  struct Case {
    std::vector<Item> items;
    std::optional<ValueKind> kind;
  };
  // A text list and an empty answer both count as an answer with no kind, not as no answer; a
  // 32-bit real is read as a real.
  const Case cases[] = {
      {{Item::integer(7)}, ValueKind::kInteger},
      {{Item::real(42.5)}, ValueKind::kReal},
      {{Item::real32(1.5f)}, ValueKind::kReal},
      {{Item::text("auto")}, ValueKind::kString},
      {{Item::textList({"a"})}, std::nullopt},
      {{}, std::nullopt},  // unknown name
  };
  for (const Case& c : cases) {
    answerWith(answer(c.items));
    auto v = queryValue(model_->address(), "ABC", "tank.level");
    ASSERT_TRUE(v) << platform::describeMessage(answer(c.items));
    EXPECT_EQ(v->kind, c.kind);
    if (c.kind == ValueKind::kInteger) {
      EXPECT_EQ(v->integer, 7);
    } else if (c.kind == ValueKind::kReal) {
      // Item type 3 is the 64-bit real case holding 42.5; the other real case is the real32
      // holding 1.5.
      EXPECT_EQ(v->real, c.items[0].type() == 3 ? 42.5 : 1.5);
    } else if (c.kind == ValueKind::kString) {
      EXPECT_EQ(v->text, "auto");
    }
  }
  // The query carries only the name as an item, under the caller's tag.
  EXPECT_EQ(lastToModel().opcode, 64);
  EXPECT_EQ(lastToModel().tag, "ABC");
  EXPECT_EQ(lastToModel().items, std::vector<Item>{Item::text("tank.level")});
  answerWith(std::nullopt);
  // With a one-second time-out and no reply, queryValue returns nullopt, which the test keeps
  // apart from an answer with an empty kind.
  EXPECT_FALSE(queryValue(model_->address(), "ABC", "tank.level", 1)) << "no answer is not an answer without a kind";
}

TEST_F(Catalogue, ValueQueryWithHandlerDeliversTheAnswerInsideDispatch) {
  answerWith(answer({Item::integer(3)}));
  // Static so that the capture-free handler lambda can write to it; it is reset first so that no
  // earlier value counts as an answer.
  static AnswerValue got;
  got = AnswerValue();
  ASSERT_EQ(requestValue(model_->address(), "ABC", "pump.running",
                         [](platform::pmxMsgPort* r, void*, int) { got = readValueAnswer(*r); },
                         nullptr),
            1);
  // The handler runs only while the test pumps dispatch, so the test waits up to three seconds for
  // a kind to appear.
  ASSERT_TRUE(testsupport::pumpUntil([] { return got.kind != std::nullopt; }, 3000));
  EXPECT_EQ(got.integer, 3);
}

TEST_F(Catalogue, TypeQueryAsksForTheTypeAndFallsBackToReal) {
  struct Case {
    std::optional<WireMessage> reply;
    ValueKind want;
  };
  // Only codes 5 and 12 give other kinds; code 1, the unknown 7, a text, an empty answer and no
  // answer all give kReal.
  const Case cases[] = {
      {answer({Item::integer(1)}), ValueKind::kReal},
      {answer({Item::integer(5)}), ValueKind::kInteger},
      {answer({Item::integer(12)}), ValueKind::kString},
      {answer({Item::integer(7)}), ValueKind::kReal},
      {answer({Item::text("5")}), ValueKind::kReal},
      {answer({}), ValueKind::kReal},
      {std::nullopt, ValueKind::kReal},
  };
  for (const Case& c : cases) {
    answerWith(c.reply);
    EXPECT_EQ(queryType(model_->address(), "DEF", "xyz@V_unscaled", 1), c.want);
    // Every case sends "xyz@V_unscaled" and expects the query to carry "xyz@V_type".
    EXPECT_EQ(lastToModel().items, std::vector<Item>{Item::text("xyz@V_type")});
    EXPECT_EQ(lastToModel().tag, "DEF");
  }
}

TEST_F(Catalogue, ListQueryKeepsThePrefixAndTakesOnlyATextList) {
  answerWith(answer({Item::textList({"a", "b c", ""})}));
  auto list = queryList(model_->address(), "DEF", "DEF|xyz");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b c", ""}));
  // The "DEF|" prefix is kept and a -1 follows the name; the empty string in the list survives the
  // copy.
  EXPECT_EQ(lastToModel().items, (std::vector<Item>{Item::text("DEF|xyz"), Item::integer(-1)}));
  EXPECT_EQ(lastToModel().tag, "DEF");
  answerWith(answer({Item::text("a")}));
  // A plain text answer is not a list, so the result is nullopt.
  EXPECT_FALSE(queryList(model_->address(), "DEF", "DEF|xyz"));
}

std::vector<Item> five(double time, int status) {
  // The five items come in the order readTimeStatus requires: the real time, the integer status,
  // then three reals.
  return {Item::real(time), Item::integer(status), Item::real(0), Item::real(0), Item::real(0)};
}

TEST_F(Catalogue, TimeStatusIsReadInSingleAndMultiForm) {
  auto entry = [](const char* tag, double time, int status) {
    std::vector<Item> e = {Item::text(tag)};
    for (auto& i : five(time, status)) e.push_back(i);
    return e;
  };
  // Multi form is an integer count followed by each entry's tag and its five items.
  auto multi = [&](std::vector<std::vector<Item>> entries) {
    std::vector<Item> items = {Item::integer(static_cast<int>(entries.size()))};
    for (auto& e : entries) items.insert(items.end(), e.begin(), e.end());
    return items;
  };
  std::vector<Item> f32 = five(0, 0);
  f32[0] = Item::real32(2.5f);
  struct Case {
    std::vector<Item> items;
    std::optional<double> time;  // nullopt: ignored
    int status;
  };
  // The cases are: single form; a real32 time, which is accepted; multi form taking the ABC entry
  // past a blank-tagged one; a lower-case tag that does not match; an empty multi; a real where
  // the integer status belongs; too few items.
  const Case cases[] = {
      {five(10.0, 1), 10.0, 1},
      {f32, 2.5, 0},
      {multi({entry("   ", 1.0, 0), entry("ABC", 250.5, 2)}), 250.5, 2},
      {multi({entry("abc", 1.0, 0)}), std::nullopt, 0},  // tags compare exactly
      {multi({}), std::nullopt, 0},
      {{Item::real(1.0), Item::real(1.0), Item::real(0), Item::real(0), Item::real(0)},
       std::nullopt, 0},
      {{Item::real(1.0), Item::integer(1)}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    WireMessage r = answer(c.items);
    r.opcode = 32;
    answerWith(r);
    // The model answers every query here, so a null port would mean a lost reply rather than a
    // case under test.
    platform::pmxMsgPort* port = queryTimeStatus(model_->address(), 5);
    ASSERT_NE(port, nullptr);
    auto ts = readTimeStatus(*port, "ABC");
    ASSERT_EQ(ts.has_value(), c.time.has_value()) << platform::describeMessage(r);
    if (ts) {
      EXPECT_EQ(ts->time, *c.time);
      EXPECT_EQ(ts->status, c.status);
    }
  }
  // The query itself goes out with opcode 32, the three-blank tag and no items.
  EXPECT_EQ(lastToModel().opcode, 32);
  EXPECT_EQ(lastToModel().tag, "   ");
  EXPECT_TRUE(lastToModel().items.empty());
}

TEST_F(Catalogue, PushedTimeAndStopArriveAsUnsolicitedMessages) {
  static std::vector<std::pair<Unsolicited, double>> seen;
  seen.clear();
  // Receives messages that are not replies; -1.0 in seen marks one without a readable time status.
  platform::pmxRegisterNonReply([](int op, platform::pmxMsgPort* port) {
    auto ts = op == opcode::kTimeStatus ? readTimeStatus(*port, "ABC") : std::nullopt;
    seen.emplace_back(classifyUnsolicited(op), ts ? ts->time : -1.0);
  });
  // Logging on to the model type must resolve to the model peer's address.
  ASSERT_EQ(vrk_->log_on(platform::kTypeModel, -1, nullptr, false), model_->address());
  WireMessage push = answer(five(33.0, 1));
  push.opcode = 32;
  // The time status is published to the subject of the VRK process type and the stop to VRK's own
  // address subject; both must reach the non-reply handler.
  model_->publish(platform::typeSubject(instance_, platform::kTypeVrk), push);
  WireMessage stop = answer({});
  stop.opcode = 514;
  model_->publish(platform::addressSubject(instance_, vrk_->address()), stop);
  ASSERT_TRUE(testsupport::pumpUntil([] { return seen.size() >= 2; }, 3000));
  // 33.0 is the time read from the pushed five items; the stop message is only classified.
  EXPECT_EQ(seen[0], std::make_pair(Unsolicited::kTimeStatus, 33.0));
  EXPECT_EQ(seen[1].first, Unsolicited::kStop);
}

TEST_F(Catalogue, NamedMessagesUseTheTableAndObtainReadsOneItem) {
  EXPECT_EQ(sendNamed("malfunction", "ABC", {std::string("pump trip"), 0.5}), 1);
  // An unknown name sends nothing, so only one message is waited for below.
  EXPECT_EQ(sendNamed("no_such_message", "ABC", {1}), 0);
  ASSERT_TRUE(model_->waitFor(1, 3000));
  WireMessage sent = model_->received()[0];
  // In the name table used here, "malfunction" resolves to opcode 1010 and "get_speed" to 1020.
  EXPECT_EQ(sent.opcode, 1010);
  EXPECT_EQ(sent.tag, "ABC");
  EXPECT_EQ(sent.items, (std::vector<Item>{Item::text("pump trip"), Item::real(0.5)}));

  answerWith(answer({Item::real(20.0)}));
  auto v = obtainNamed(model_->address(), "get_speed", "ABC", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, ValueKind::kReal);
  EXPECT_EQ(v->real, 20.0);
  EXPECT_EQ(lastToModel().opcode, 1020);
  answerWith(answer({Item::real32(20.0f)}));
  v = obtainNamed(model_->address(), "get_speed", "ABC", {});
  ASSERT_TRUE(v);
  // A real32 gives no kind for obtain, although the same item answers a value query as a real.
  EXPECT_EQ(v->kind, std::nullopt) << "obtain uses only types 2, 3 and 7";
  std::size_t before = model_->received().size();
  EXPECT_FALSE(obtainNamed(model_->address(), "no_such_message", "ABC", {}));
  // The received count is unchanged, so no message went out for the unknown name.
  EXPECT_EQ(model_->received().size(), before) << "an unknown name sends nothing";
}

#endif  // VRK_HAVE_NATS_FIXTURE

}  // namespace
}  // namespace simlink
