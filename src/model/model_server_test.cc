// simrig-model as a black box: the real binary on a real nats-server, spoken
// to with bare nats.c and the wire codec.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>

#include "network_fixtures.h"
#include "platform/message_table.h"
#include "platform/network_settings.h"
#include "process.h"

namespace {

using platform::Item;
using platform::WireMessage;
using testsupport::BackgroundProcess;
using testsupport::message;
using testsupport::RawClient;

// The model most tests start: Level lags toward SetPoint with tau 2, so the step test can check a
// closed form, and the other variables give an integer, a text, a text list and "malf.leak", which
// the malfunction and clear_malf messages reach by the name "leak".
constexpr const char* kModel = R"(
name = "testplant"
[[variable]]
name = "SetPoint"
value = 20.0
[[variable]]
name = "Level"
value = 10.0
unit = "m"
dynamics = { kind = "lag", target = "SetPoint", tau = 2.0 }
[[variable]]
name = "count"
value = 3
[[variable]]
name = "mode"
value = "auto"
[[variable]]
name = "units"
value = ["P-1", "V-1"]
[[variable]]
name = "malf.leak"
value = 0.0
)";

// Reads the opcode from the shipped message table so tests follow the table rather than fixed
// numbers. A missing name fails the current test but still returns 0, so the test goes on and
// sends opcode 0.
int op(const char* name) {
  int n = platform::MessageTable::global().opcode(name);
  EXPECT_NE(n, 0) << "the shipped message table has no " << name;
  return n;
}

// Runs the real binary as a child against the NATS server and instance that PeerTest provides
// (server_, client_, inst_, dir_). ask() sends a request to the model's own address subject;
// tell() publishes to the type subject with no reply subject. A tell followed by an ask therefore
// crosses two subjects, which several tests use to check ordering.
class ModelProcess : public testsupport::PeerTest {
 protected:
  // Starts the binary and waits until log-on finds it.
  void start(std::vector<std::string> args = {"--step"}, const std::string& model = kModel) {
    // The model file is written again on every start(), so a test that starts twice reads it
    // afresh; its path always goes last on the command line, after the extra arguments.
    testsupport::writeFile(dir_ + "/model.toml", model);
    std::vector<std::string> argv{std::string(VRK_BIN_DIR) + "/simrig-model", "-host",
                                  server_->hostOption(), "-instance", "sim:" + inst_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir_ + "/model.toml");
    proc_ = std::make_unique<BackgroundProcess>(argv);
    ASSERT_TRUE(proc_->started());
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          // Polls log-on for up to 10 s, 200 ms per attempt. It also stops once the child has
          // exited, so a start-up failure ends the wait early and the assertion below prints the
          // child's stderr instead of a bare timeout. address_ stays 0 when log-on found nobody.
          return (address_ = client_->logOn(inst_, platform::kTypeModel, 200)) != 0 ||
                 !proc_->running();
        },
        10000));
    ASSERT_NE(address_, 0) << "model did not come up: " << proc_->errorOutput();
  }

  // The tag defaults to "ABC" and the wait to 10 s. A failed request still returns the default
  // WireMessage, so callers see empty items rather than a stale reply.
  WireMessage ask(int opcode, std::vector<Item> items = {}, std::string tag = "ABC") {
    WireMessage reply;
    natsStatus s =
        client_->request(platform::addressSubject(inst_, address_),
                         message(opcode, std::move(items), std::move(tag)), 10000, &reply);
    EXPECT_EQ(s, NATS_OK) << natsStatus_GetText(s);
    return reply;
  }
  void tell(int opcode, std::vector<Item> items = {}) {
    client_->publish(platform::typeSubject(inst_, platform::kTypeModel),
                     message(opcode, std::move(items)));
  }
  // The plain value query, with the single name form that AnswersValueTypeUnitAndListQueries
  // covers in full.
  WireMessage value(const std::string& name) { return ask(64, {Item::text(name)}); }
  // Sends many messages to the type subject without waiting for each, then
  // once for the server.
  void burst(const std::vector<WireMessage>& ms) {
    // Publishes raw encoded bytes so no send waits for a reply. The flush only shows that the
    // server has the messages, not that the model has handled them, so callers follow a burst with
    // a request.
    const std::string to = platform::typeSubject(inst_, platform::kTypeModel);
    for (const auto& m : ms) {
      std::string bytes = platform::encodeMessage(m);
      ASSERT_EQ(natsConnection_Publish(client_->raw(), to.c_str(), bytes.data(),
                                       static_cast<int>(bytes.size())),
                NATS_OK);
    }
    ASSERT_EQ(natsConnection_FlushTimeout(client_->raw(), 10000), NATS_OK);
  }
  // Item 0 of the opcode-32 reply is the simulation time, as the single-form test shows (0.0 at
  // start). std::get throws if that item is not a real.
  double simTime() { return std::get<double>(ask(32).items.at(0).value); }

  std::unique_ptr<BackgroundProcess> proc_;
  std::int64_t address_ = 0;
};

TEST_F(ModelProcess, LogOnAndDiscoveryGiveTheModelsAddress) {
  start();
  // The inbox is subscribed before the question goes out, so the discovery reply cannot arrive
  // while nobody listens.
  natsSubscription* inbox = client_->subscribe("_INBOX.who." + inst_);
  ASSERT_NE(inbox, nullptr);
  std::string ask = platform::encodeMessage(message(0));
  // Discovery goes to the instance's "who" subject with a hand-made reply subject. The answer
  // carries the model's address as sender, a tag of three spaces and the process type and model
  // name as items.
  natsConnection_PublishRequest(client_->raw(), ("simrig." + inst_ + ".who").c_str(),
                                ("_INBOX.who." + inst_).c_str(), ask.data(),
                                static_cast<int>(ask.size()));
  auto reply = RawClient::next(inbox, 2000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 0);
  EXPECT_EQ(reply->tag, "   ");
  EXPECT_EQ(reply->sender, address_);
  EXPECT_EQ(reply->items, (std::vector<Item>{Item::integer(0x10000), Item::text("testplant")}));

  WireMessage logon;
  // A log-on reply is opcode 0 with no items; the address comes from its sender, as logOn() uses
  // it.
  ASSERT_EQ(client_->request(platform::logonSubject(inst_, platform::kTypeModel), message(0), 1000,
                             &logon),
            NATS_OK);
  EXPECT_EQ(logon.opcode, 0);
  EXPECT_TRUE(logon.items.empty());
  // Another instance sees nothing of this model.
  EXPECT_EQ(client_->logOn(inst_ + "x", platform::kTypeModel, 500), 0);
}

// The model sends its replies at once; nats.c's default batching would add
// about a millisecond to every query vrk makes.
TEST_F(ModelProcess, AnswersQueriesAtOnce) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "an instrumented build's timings say nothing about batching";
#endif
  start();
  // Measured in turns against the same question answered by a peer in this
  // process that sends at once, so a busy machine slows both alike (the
  // suite's long tests run beside this one), while a batching delay shows
  // as a gap on the model's side; the best of up to eight rounds decides.
  // Sending at once, the model answers as fast as the peer (1.0 to 1.1
  // times its median); batching, about twice as slowly (300 and 700 µs on
  // the project's machine), so the bound stays well short of that.
  testsupport::TestPeer echo(server_->url(), inst_, 0x20000, "echo");
  // The echo peer answers each request with the same Level value the model gives, so both sides do
  // the same work per round trip and only the sending differs.
  ASSERT_TRUE(echo.ok());
  const std::vector<Item> level{Item::real(10.0)};
  echo.onRequest([&](const WireMessage&) -> std::optional<WireMessage> {
    return message(64, level, "ABC");
  });
  const WireMessage question = message(64, {Item::text("Level")}, "ABC");
  // The inner lambda copies the address because the outer parameter ends when query() returns.
  // client_, question and level are captured by reference and live until the loop ends.
  auto query = [&](std::int64_t address) {
    return [&, address] {
      WireMessage reply;
      return client_->request(platform::addressSubject(inst_, address), question, 2000, &reply) ==
                 NATS_OK &&
             reply.items == level;
    };
  };
  double ours = 0, theirs = 0;
  for (int round = 0; round < 8; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Negative medians mark a failed query, as the asserts below read them.
    std::tie(ours, theirs) =
        testsupport::medianMicrosInTurns(41, query(address_), query(echo.address()));
    ASSERT_GE(ours, 0) << "a query failed";
    ASSERT_GE(theirs, 0) << "a query to the peer failed";
    // Worked bound: if the peer's median is 300 µs, the model may take up to 1.2 × 300 + 100 = 460
    // µs, still below the roughly 600 µs a batching model would need. The first round that passes
    // ends the loop; otherwise the eighth round's figures are judged.
    if (ours < 1.2 * theirs + 100.0) break;
  }
  EXPECT_LT(ours, 1.2 * theirs + 100.0)
      << "median round trip (microseconds), against a peer's that sends at once: " << theirs;
}

TEST_F(ModelProcess, AnswersTheTimeInSingleForm) {
  // With --status 3, item 1 of the reply is 3; item 2 is the speed, 1.0 by default, as
  // FreezeRunAndSpeedNamedMessages reads it.
  start({"--step", "--status", "3"});
  WireMessage r = ask(32, {}, "   ");
  EXPECT_EQ(r.opcode, 32);
  EXPECT_EQ(r.sender, address_);
  EXPECT_EQ(r.items, (std::vector<Item>{Item::real(0.0), Item::integer(3), Item::real(1.0),
                                        Item::real(0.0), Item::real(0.0)}));
}

TEST_F(ModelProcess, AnswersTheTimeInMultiFormWithTheGivenTags) {
  // The tags are given comma-separated, and the first is three spaces. The reply holds their
  // count, 2, then for each tag the tag followed by its five time items. Without --status, item 1
  // is 1 here.
  start({"--step", "--multi", "   ,ABC"});
  ask(op("step"), {Item::real(1.5)});
  WireMessage r = ask(32, {}, "   ");
  std::vector<Item> five{Item::real(1.5), Item::integer(1), Item::real(1.0), Item::real(0.0),
                         Item::real(0.0)};
  std::vector<Item> expected{Item::integer(2), Item::text("   ")};
  expected.insert(expected.end(), five.begin(), five.end());
  expected.push_back(Item::text("ABC"));
  expected.insert(expected.end(), five.begin(), five.end());
  EXPECT_EQ(r.items, expected);
  // The stamp matches item 0, the simulation time after the 1.5 s step.
  EXPECT_EQ(r.stamp, 1.5);
}

TEST_F(ModelProcess, AnswersValueTypeUnitAndListQueries) {
  start();
  struct Case {
    std::vector<Item> ask;
    std::vector<Item> answer;
  };
  // Names match without regard to case. Suffixes @V_unscaled, @V_type and @V_unit pick the
  // answer's form. A second item of -1 asks for a text list: texts as they are, numbers rendered
  // as text (10.0 gives "10"), and a "DEF|" prefix is accepted. Unknown names still get a reply,
  // only an empty one.
  const Case cases[] = {
      {{Item::text("Level")}, {Item::real(10.0)}},
      {{Item::text("LEVEL")}, {Item::real(10.0)}},
      {{Item::text("level@V_unscaled")}, {Item::real(10.0)}},
      {{Item::text("count")}, {Item::integer(3)}},
      {{Item::text("mode")}, {Item::text("auto")}},
      {{Item::text("units")}, {Item::textList({"P-1", "V-1"})}},
      {{Item::text("nosuch")}, {}},
      {{Item::text("level@V_type")}, {Item::integer(1)}},
      {{Item::text("count@V_type")}, {Item::integer(5)}},
      {{Item::text("mode@V_type")}, {Item::integer(12)}},
      {{Item::text("units@V_type")}, {Item::integer(12)}},
      {{Item::text("nosuch@V_type")}, {}},
      {{Item::text("LEVEL@V_unit")}, {Item::text("m")}},
      {{Item::text("count@V_unit")}, {Item::text("")}},
      {{Item::text("nosuch@V_unit")}, {}},
      {{Item::text("units"), Item::integer(-1)}, {Item::textList({"P-1", "V-1"})}},
      {{Item::text("DEF|units"), Item::integer(-1)}, {Item::textList({"P-1", "V-1"})}},
      {{Item::text("count"), Item::integer(-1)}, {Item::textList({"3"})}},
      {{Item::text("level"), Item::integer(-1)}, {Item::textList({"10"})}},
      {{Item::text("nosuch"), Item::integer(-1)}, {}},
      // Queries that fit no form still get an answer, an empty one.
      {{}, {}},
      {{Item::integer(5)}, {}},
      {{Item::text("count"), Item::integer(7)}, {}},
  };
  for (const Case& c : cases) {
    WireMessage r = ask(64, c.ask);
    EXPECT_EQ(r.opcode, 64);
    EXPECT_EQ(r.items, c.answer) << describeMessage(message(64, c.ask));
  }
}

TEST_F(ModelProcess, SetValueIsAppliedInTheVariablesTypeAndInOrder) {
  start();
  struct Case {
    const char* name;
    Item sent;
    Item readBack;
  };
  // Each value is converted to the stored variable's type: 6.6 into the integer count reads back 7
  // (rounded, not cut to 6), 50 into the real SetPoint reads 50.0, and 2.5 into the text mode
  // reads "2.5". A text that is no number leaves 50.0 as it was.
  const Case cases[] = {
      {"count", Item::real(6.6), Item::integer(7)},
      {"Count", Item::integer(-2), Item::integer(-2)},
      {"setpoint", Item::integer(50), Item::real(50.0)},
      {"setpoint", Item::text("not a number"), Item::real(50.0)},
      {"mode", Item::real(2.5), Item::text("2.5")},
      {"units", Item::textList({"a"}), Item::textList({"a"})},
  };
  for (const Case& c : cases) {
    tell(48, {Item::text(c.name), c.sent});
    EXPECT_EQ(value(c.name).items, std::vector<Item>{c.readBack}) << c.name;
  }
  // A write to the type subject and a read through the address arrive on
  // different subjects; the model must still handle them in order.
  for (int i = 0; i < 50; ++i) {
    // Fifty writes through the type subject, each read back at once through the address subject;
    // any read that overtook its write would show the previous number.
    tell(48, {Item::text("count"), Item::integer(i)});
    ASSERT_EQ(value("count").items, std::vector<Item>{Item::integer(i)})
        << "write " << i << " was overtaken";
  }
  // Unknown names are not created.
  tell(48, {Item::text("fresh"), Item::integer(1)});
  EXPECT_TRUE(value("fresh").items.empty());
  // kModel declares six variables, so 6 shows that the write to "fresh" created nothing.
  EXPECT_EQ(ask(op("get_count")).items, std::vector<Item>{Item::integer(6)});
  EXPECT_NE(proc_->errorOutput().find("no variable \"fresh\""), std::string::npos)
      << proc_->errorOutput();
}

TEST_F(ModelProcess, StepModeAdvancesOnlyWhenTold) {
  start();
  EXPECT_EQ(simTime(), 0.0);
  // Steps of 1.25, 1 (an integer) and "0.75" (a text) add up to 3.0 s, which the simTime() below
  // checks.
  WireMessage r = ask(op("step"), {Item::real(1.25)});
  EXPECT_EQ(r.items, std::vector<Item>{Item::real(1.25)});
  tell(op("step"), {Item::integer(1)});  // a plain message works the same
  tell(op("step"), {Item::text("0.75")});
  EXPECT_EQ(simTime(), 3.0);
  // The lag over 3 s from 10 toward 20 with tau 2 gives 20 − 10·e^(−1.5) ≈ 17.769. The 1e-9
  // tolerance holds only if splitting the time into three steps changes nothing.
  EXPECT_NEAR(std::get<double>(value("level").items.at(0).value),
              20.0 - 10.0 * std::exp(-3.0 / 2.0), 1e-9);
  EXPECT_EQ(ask(32).stamp, 3.0) << "replies carry the simulation time";
  // A step backwards or of nothing changes nothing.
  ask(op("step"), {Item::real(-5.0)});
  ask(op("step"), {Item::text("soon")});
  EXPECT_EQ(simTime(), 3.0);
}

TEST_F(ModelProcess, FreezeRunAndSpeedNamedMessages) {
  start({"--step", "--status", "2"});
  // Freeze answers 0 and sets item 1 of the time reply to 0. A plain run restores the --status
  // value 2, and run with an argument sets that value instead.
  EXPECT_EQ(ask(op("freeze")).items, std::vector<Item>{Item::integer(0)});
  EXPECT_EQ(std::get<std::int64_t>(ask(32).items.at(1).value), 0);
  tell(op("run"));
  EXPECT_EQ(std::get<std::int64_t>(ask(32).items.at(1).value), 2);
  EXPECT_EQ(ask(op("run"), {Item::integer(5)}).items, std::vector<Item>{Item::integer(5)});
  EXPECT_EQ(ask(op("speed"), {Item::real(8.0)}).items, std::vector<Item>{Item::real(8.0)});
  // A negative speed is refused, and the reply still gives the speed in force, 8.0.
  EXPECT_EQ(ask(op("speed"), {Item::real(-1.0)}).items, std::vector<Item>{Item::real(8.0)});
  EXPECT_EQ(ask(op("get_speed")).items, std::vector<Item>{Item::real(8.0)});
  EXPECT_EQ(std::get<double>(ask(32).items.at(2).value), 8.0);
}

TEST_F(ModelProcess, OtherNamedMessages) {
  start();
  EXPECT_EQ(ask(op("get_model")).items, std::vector<Item>{Item::text("testplant")});
  // Echo returns only the first item: the real32 comes back and the integer is dropped. An echo
  // with no items gets an empty reply.
  EXPECT_EQ(ask(op("echo"), {Item::real32(1.5f), Item::integer(2)}).items,
            std::vector<Item>{Item::real32(1.5f)});
  EXPECT_TRUE(ask(op("echo")).items.empty());

  ask(op("step"), {Item::real(1.0)});
  // The snapshot "ic" is taken at 1 s; after a further 4 s step, restore brings back both the time
  // and Level exactly, and answers 1. An unknown snapshot name answers 0.
  ask(op("snapshot"), {Item::text("ic")});
  double level = std::get<double>(value("level").items.at(0).value);
  ask(op("step"), {Item::real(4.0)});
  EXPECT_EQ(ask(op("restore"), {Item::text("ic")}).items, std::vector<Item>{Item::integer(1)});
  EXPECT_EQ(simTime(), 1.0);
  EXPECT_EQ(value("level").items, std::vector<Item>{Item::real(level)});
  EXPECT_EQ(ask(op("restore"), {Item::text("none")}).items, std::vector<Item>{Item::integer(0)});

  // "leak" addresses the variable "malf.leak"; clear_malf puts it back to 0.0 and answers 1.
  tell(op("malfunction"), {Item::text("leak"), Item::real(0.5)});
  EXPECT_EQ(value("malf.leak").items, std::vector<Item>{Item::real(0.5)});
  EXPECT_EQ(ask(op("clear_malf"), {Item::text("leak")}).items, std::vector<Item>{Item::integer(1)});
  EXPECT_EQ(value("malf.leak").items, std::vector<Item>{Item::real(0.0)});
}

TEST_F(ModelProcess, RunsOnTheWallClockAtItsSpeed) {
  // Without --step the clock follows the wall clock. At speed 100, 200 ms is about 20 s, and the
  // bound of 10 s leaves half of that for scheduling delays.
  start({"--speed", "100"});
  double t0 = simTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double t1 = simTime();
  EXPECT_GT(t1 - t0, 10.0) << "200 ms at speed 100 is about 20 s";
  ask(op("freeze"));
  double t2 = simTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Exact equality holds only if a frozen clock adds nothing at all, not even a rounding
  // remainder.
  EXPECT_EQ(simTime(), t2) << "frozen time stands still";
}

TEST_F(ModelProcess, PushesItsTimeToEveryVrk) {
  // The vrk type subject is subscribed before the model starts, so its first pushes are not
  // missed.
  natsSubscription* vrk = client_->subscribe(platform::typeSubject(inst_, platform::kTypeVrk));
  ASSERT_NE(vrk, nullptr);
  start({"--step", "--push-time", "20"});
  ask(op("step"), {Item::real(4.0)});
  // The first three pushes may come before the step, so only their shape is checked: five items, a
  // real then an integer, sent from the model's address.
  for (int i = 0; i < 3; ++i) {
    auto m = RawClient::next(vrk, 2000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->opcode, 32);
    EXPECT_EQ(m->sender, address_);
    ASSERT_EQ(m->items.size(), 5u);
    EXPECT_EQ(m->items[0].type(), platform::kItemReal);
    EXPECT_EQ(m->items[1].type(), platform::kItemInteger);
  }
  // Reports after the step carry the stepped time.
  bool stepped = testsupport::waitFor(
      [&] {
        // Each attempt waits up to 100 ms for a push, across a total of 2 s.
        auto m = RawClient::next(vrk, 100);
        return m && !m->items.empty() && m->items[0] == Item::real(4.0);
      },
      2000);
  EXPECT_TRUE(stepped);
}

TEST_F(ModelProcess, LogsEveryMessageAsAJsonLine) {
  std::string log = dir_ + "/messages.jsonl";
  start({"--step", "--log-messages", log});
  // Quotes inside the text test the JSON escaping; the line must equal messageToJson of the very
  // message sent.
  WireMessage set = message(48, {Item::text("mode"), Item::text("say \"hi\"")}, "XYZ");
  client_->publish(platform::typeSubject(inst_, platform::kTypeModel), set);
  ask(32);
  std::string expected = platform::messageToJson(set) + "\n";
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readFile(log).find(expected) != std::string::npos; }, 2000))
      << testsupport::readFile(log);
  // One message per line, each complete.
  std::string text = testsupport::readFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Each line between newlines must open with '{' and close with '}'; together with the final
  // newline checked above, this rules out half-written lines.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
}

TEST_F(ModelProcess, DropsMalformedMessagesAndUnknownOpcodes) {
  start();
  std::string subject = platform::typeSubject(inst_, platform::kTypeModel);
  for (const std::string& junk :
       {std::string("\xc1"), std::string("hello"), std::string("\x93\x01\x02\x03"),
        std::string("\x95\x30\xa0\x01\xcb", 5)}) {
    // Each byte string goes to both subjects. The model must stay up, note "malformed" on stderr,
    // and go on answering.
    client_->publishRaw(subject, junk);
    client_->publishRaw(platform::addressSubject(inst_, address_), junk);
  }
  // An unknown opcode gets no reply at all; known ones still work.
  WireMessage r;
  // An unknown opcode gets no reply at all, so the 300 ms request times out rather than returning
  // an error message.
  EXPECT_EQ(client_->request(platform::addressSubject(inst_, address_), message(777), 300, &r),
            NATS_TIMEOUT);
  EXPECT_EQ(value("count").items, std::vector<Item>{Item::integer(3)});
  EXPECT_TRUE(proc_->running());
  EXPECT_NE(proc_->errorOutput().find("malformed"), std::string::npos) << proc_->errorOutput();
}

TEST_F(ModelProcess, LeavesCleanlyOnASignal) {
  // The whole start–signal–check cycle runs once per signal; start() replaces proc_ each time.
  for (int sig : {SIGTERM, SIGINT}) {
    start();
    proc_->signal(sig);
    EXPECT_EQ(proc_->wait(5000), 0) << "signal " << sig << ": " << proc_->errorOutput();
    // Gone means gone at once: log-on finds nobody.
    WireMessage r;
    // NATS_NO_RESPONDERS, not a timeout: no log-on subscription is left at all once the model has
    // exited.
    EXPECT_EQ(
        client_->request(platform::logonSubject(inst_, platform::kTypeModel), message(0), 1000, &r),
        NATS_NO_RESPONDERS);
  }
}

TEST_F(ModelProcess, KilledModelIsNoLongerFound) {
  start();
  // SIGKILL gives the model no chance to unsubscribe, so this relies on the server dropping the
  // subscriptions of a closed connection. Log-on is polled every 200 ms for up to 1.5 s.
  proc_->signal(SIGKILL);
  proc_->wait(5000);
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return client_->logOn(inst_, platform::kTypeModel, 200) == 0; }, 1500));
}

TEST_F(ModelProcess, RefusesBadInputWithClearErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* model;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"--bogus"}, kModel, 2, "unknown option --bogus"},
      {{},
       "[[variable]]\nname = \"a\"\nvalue = 1\nvlaue = 2\n",
       1,
       "model.toml:4:1: unknown key \"vlaue\""},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir_ + "/model.toml", c.model);
    std::vector<std::string> argv{std::string(VRK_BIN_DIR) + "/simrig-model", "-host",
                                  server_->hostOption()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir_ + "/model.toml");
    BackgroundProcess p(argv);
    EXPECT_EQ(p.wait(5000), c.code);
    EXPECT_NE(p.errorOutput().find(c.says), std::string::npos) << p.errorOutput();
  }
  // --help needs no server and no model file; it exits 0 and prints its usage on stdout.
  BackgroundProcess help({std::string(VRK_BIN_DIR) + "/simrig-model", "--help"});
  EXPECT_EQ(help.wait(5000), 0);
  EXPECT_NE(help.output().find("Usage: simrig-model"), std::string::npos);
}

TEST_F(ModelProcess, ReportsAServerItCannotReach) {
  testsupport::writeFile(dir_ + "/model.toml", kModel);
  // A free loopback port has nobody listening, so the connection fails, and the model must end
  // with code 1 and a line naming the address.
  BackgroundProcess p({std::string(VRK_BIN_DIR) + "/simrig-model", "-host",
                       "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()),
                       dir_ + "/model.toml"});
  EXPECT_EQ(p.wait(10000), 1);
  EXPECT_NE(p.errorOutput().find("cannot connect to the NATS server at nats://127.0.0.1:"),
            std::string::npos)
      << p.errorOutput();
}

// True when `s` holds no byte a terminal would act on (line ends apart) and
// is well-formed UTF-8: a peer's text cannot have forged lines or sequences.
bool cleanText(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Tabs are refused too; only the newline may appear below 0x20, and DEL is refused.
    if ((b < 0x20 && b != '\n') || b == 0x7f) return false;
    // The lead byte gives the sequence length; for example, 0xe2 matches 1110xxxx, giving n = 3. A
    // stray continuation byte or a lead of 0xf8 or above gives n = 0.
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xe0) == 0xc0 ? 2
                    : (b & 0xf0) == 0xe0 ? 3
                    : (b & 0xf8) == 0xf0 ? 4
                                         : 0;
    // A sequence that runs past the end of the text is refused just like an invalid lead byte.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    // C1 controls are encoded as 0xc2 followed by 0x80 to 0x9f, so a lower second byte after 0xc2
    // marks one.
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)
      return false;  // C1 controls
    i += n;
  }
  return true;
}

constexpr char kEvilBytes[] = "x\x1b]0;owned\x07\x1b[2J\nsimrig-model: forged\0cut\xff\xc2\x9b";
// sizeof counts only the terminating NUL, so subtracting one keeps the embedded NUL and every byte
// after it in kEvil.
const std::string kEvil(kEvilBytes, sizeof kEvilBytes - 1);

TEST_F(ModelProcess, PeersTextsReachTheErrorStreamAndTheLogEscaped) {
  std::string log = dir_ + "/messages.jsonl";
  start({"--step", "-v", "--log-messages", log});
  // The same text reaches stderr four ways: as an unknown name, as a value that is not a number,
  // as a malfunction with no name, and as an echo that also carries it as its tag.
  tell(48, {Item::text(kEvil), Item::integer(1)});              // unknown name
  tell(48, {Item::text("count"), Item::text(kEvil)});           // not a number
  ask(op("malfunction"), {Item::text(""), Item::text(kEvil)});  // no name
  ask(op("echo"), {Item::text(kEvil)}, kEvil);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        // -v makes the model write lines about messages, and the wait ends once one of them has
        // appeared.
        return proc_->errorOutput().find("echo") != std::string::npos ||
               proc_->errorOutput().find("<-") != std::string::npos;
      },
      2000));
  std::string err = proc_->errorOutput();
  EXPECT_TRUE(cleanText(err)) << err;
  EXPECT_EQ(err.find("\nsimrig-model: forged"), std::string::npos)
      << "a peer forged a line: " << err;
  // Control bytes show as backslash-x escapes inside the warning rather than as raw bytes.
  EXPECT_NE(err.find("no variable \"x\\x1b]0;owned\\x07"), std::string::npos) << err;
  std::string lines = testsupport::readFile(log);
  EXPECT_TRUE(cleanText(lines)) << "JSON lines are valid UTF-8 without raw controls";
  // Four messages are sent, plus the log-on start() made; simTime() is never called, so exactly
  // five lines must appear, whatever newlines the texts hold.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5)
      << "one line per message (log-on included)";
}

TEST_F(ModelProcess, RefusesTextsThatAreNotWholeDecimalsAndNonFiniteValues) {
  start();
  struct Case {
    const char* name;
    Item sent;
    Item readBack;
  };
  const Case cases[] = {
      {"count", Item::text(std::string("50\0xyz", 6)), Item::integer(3)},
      {"count", Item::text("0x10"), Item::integer(3)},
      {"SetPoint", Item::text("nan"), Item::real(20.0)},
      {"mode", Item::real(NAN), Item::text("auto")},
      {"units", Item::real32(INFINITY), Item::textList({"P-1", "V-1"})},
      {"count", Item::text(" 16 "), Item::integer(16)},
  };
  for (const Case& c : cases) {
    tell(48, {Item::text(c.name), c.sent});
    EXPECT_EQ(value(c.name).items, std::vector<Item>{c.readBack})
        << c.name << " " << describeMessage(message(48, {c.sent}));
  }
  // Step and speed refuse such texts too: the time stays 0.0 and the speed 1.0.
  EXPECT_EQ(ask(op("step"), {Item::text("0x10")}).items, std::vector<Item>{Item::real(0.0)});
  EXPECT_EQ(ask(op("speed"), {Item::text(std::string("2\0", 2))}).items,
            std::vector<Item>{Item::real(1.0)});
}

// A reply to one of the model's own subjects would come back as a message
// and act a second time.
TEST_F(ModelProcess, ARequestActsOnceWhateverItsReplySubject) {
  start();
  const std::vector<std::string> own = {platform::typeSubject(inst_, platform::kTypeModel),
                                        platform::addressSubject(inst_, address_)};
  double expected = 0.0;
  for (const std::string& replyTo : own) {
    // A step request whose reply subject is one of the model's own subjects; each loop adds 1.0 s,
    // so the expected times are 1.0 and then 2.0.
    std::string bytes = platform::encodeMessage(message(op("step"), {Item::real(1.0)}));
    ASSERT_EQ(natsConnection_PublishRequest(
                  client_->raw(), platform::addressSubject(inst_, address_).c_str(),
                  replyTo.c_str(), bytes.data(), static_cast<int>(bytes.size())),
              NATS_OK);
    expected += 1.0;
    // An echoed reply would have come back as a second step within this wait and pushed the time
    // 1.0 s too far.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for an echo to come round
    EXPECT_EQ(simTime(), expected) << "reply to " << replyTo;
  }
  // The model notes on stderr that the reply subject was one of its own.
  EXPECT_NE(proc_->errorOutput().find("is one of the model's own"), std::string::npos)
      << proc_->errorOutput();
}

// acc follows push through a rate with weight 10, so a push of 1e308 makes acc overflow within a
// single 1 s step.
constexpr const char* kPushModel = R"(
[[variable]]
name = "push"
value = 0.0
[[variable]]
name = "acc"
value = 1.0
dynamics = { kind = "rate", inputs = { "push" = 10.0 } }
)";

TEST_F(ModelProcess, RefusesAbsurdTimesSpeedsAndValuesAndBoundsTheWorkPerMessage) {
  start({"--step"}, kPushModel);
  // Two huge steps would make the time infinite, and every value with it.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ask(op("step"), {Item::real(1e308)}).items, std::vector<Item>{Item::real(0.0)});
  EXPECT_EQ(ask(op("speed"), {Item::real(1e307)}).items, std::vector<Item>{Item::real(1.0)});
  tell(48, {Item::text("push"), Item::real(1e308)});
  ask(op("step"), {Item::real(1.0)});
  // Without the refusal, acc would become 1 + 10·1e308, which overflows; it keeps its last finite
  // value, 1.0.
  EXPECT_EQ(value("acc").items, std::vector<Item>{Item::real(1.0)})
      << "an overflow keeps the last finite value";
  // Resetting push keeps the 200 steps below from overflowing acc again.
  tell(48, {Item::text("push"), Item::real(0.0)});
  // A flood of long steps must not hold up everything else for seconds.
  auto t0 = testsupport::Clock::now();
  burst(std::vector<WireMessage>(200, message(op("step"), {Item::real(1e5)})));
  // 1 + 200 × 1e5 = 20,000,001 s, an exact double. The 3 s bound shows that a long step does not
  // cost work in proportion to its length.
  EXPECT_EQ(simTime(), 1.0 + 200 * 1e5);
  EXPECT_LT(testsupport::msSince(t0), 3000) << "200 steps of 1e5 s";
  std::string err = proc_->errorOutput();
  EXPECT_NE(err.find("step ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("speed ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("\"acc\" gave a value that is not finite"), std::string::npos) << err;
  // Start-up plus one line each for the step, speed and overflow warnings: the two refused steps
  // give only one line between them.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << "start-up and one line each: " << err;
}

TEST_F(ModelProcess, ValuesAndSnapshotsAreBoundedByBytes) {
  start();
  // A million empty texts fit one message, and would take 32 MB as a list.
  tell(48, {Item::text("units"), Item::textList(std::vector<std::string>(1000000))});
  EXPECT_EQ(value("units").items, (std::vector<Item>{Item::textList({"P-1", "V-1"})}));
  tell(48, {Item::text("mode"), Item::text(std::string(900000, 'x'))});
  EXPECT_EQ(std::get<std::string>(value("mode").items.at(0).value).size(), 900000u);
  // Each snapshot holds the 900 kB mode text, so 256 MiB, that is 268,435,456 bytes, fits about
  // 298 of them. The 1000 cap ends the loop even if none is ever refused.
  int kept = 0;
  while (kept < 1000 && ask(op("snapshot"), {Item::text(std::to_string(kept))}).items ==
                            std::vector<Item>{Item::integer(1)}) {
    ++kept;
  }
  EXPECT_GT(kept, 200);
  EXPECT_LT(kept, 300) << "900 kB each within 256 MiB";
  std::string err = proc_->errorOutput();
  EXPECT_NE(err.find("takes more than 1 MiB"), std::string::npos) << err;
  EXPECT_NE(err.find("snapshots would take more than 256 MiB"), std::string::npos) << err;
}

TEST_F(ModelProcess, WarningsStayBoundedAndAreCountedPastTheCap) {
  start();
  std::vector<WireMessage> ms;
  for (int i = 0; i < 1100; ++i) {
    // The index prefix makes every one of the 1100 names distinct, so no warning repeats another.
    // That yields 1000 shown warnings, the line about the cap, and 100 that are only counted.
    ms.push_back(
        message(48, {Item::text(std::to_string(i) + std::string(100000, 'n')), Item::integer(1)}));
  }
  burst(ms);
  WireMessage r;  // waits until the model has handled them all
  // A request queues behind the burst, and the 30 s wait lets the model handle all of it first.
  ASSERT_EQ(client_->request(platform::addressSubject(inst_, address_),
                             message(64, {Item::text("count")}), 30000, &r),
            NATS_OK);
  std::string err = proc_->errorOutput();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1 + 1000 + 1)
      << "start-up, 1000 warnings, the cap";
  // Under 500 bytes per warning on average, though each name is 100,000 bytes long, so every name
  // is cut short.
  EXPECT_LT(err.size(), 1000u * 500u) << "each warning is cut short";
  EXPECT_NE(err.find("further ones are only counted"), std::string::npos);
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(5000), 0);
  // stop() tells the counted remainder at the end: 1100 − 1000 = 100.
  EXPECT_NE(proc_->errorOutput().find("100 further warnings not shown"), std::string::npos)
      << proc_->errorOutput().substr(proc_->errorOutput().size() - 300);
}

// The client library's default would drop much of such a burst unsaid: the
// model writes its message log line by line and falls behind.
TEST_F(ModelProcess, ABurstOfSetValuesAndQueriesIsNotLost) {
  start({"--step", "--log-messages", dir_ + "/messages.jsonl"});
  constexpr int kCount = 300000;
  constexpr int kQueryEvery = 10;
  const std::string inbox = "_INBOX.burst." + inst_;
  natsSubscription* replies = client_->subscribe(inbox);
  ASSERT_NE(replies, nullptr);
  // Lifting the pending limits on the reply subscription keeps this client from dropping replies
  // itself, so a missing reply can only be the model's.
  natsSubscription_SetPendingLimits(replies, -1, -1);
  const std::string to = platform::typeSubject(inst_, platform::kTypeModel);
  const std::string query = platform::encodeMessage(message(64, {Item::text("count")}));
  // 300,000 set-values with a query after every tenth (i = 0, 10, …, 299,990), giving 30,000
  // queries, all on the type subject so their order is kept.
  for (int i = 0; i < kCount; ++i) {
    std::string bytes =
        platform::encodeMessage(message(48, {Item::text("count"), Item::integer(i)}));
    ASSERT_EQ(natsConnection_Publish(client_->raw(), to.c_str(), bytes.data(),
                                     static_cast<int>(bytes.size())),
              NATS_OK);
    if (i % kQueryEvery == 0) {
      ASSERT_EQ(natsConnection_PublishRequest(client_->raw(), to.c_str(), inbox.c_str(),
                                              query.data(), static_cast<int>(query.size())),
                NATS_OK);
    }
  }
  ASSERT_EQ(natsConnection_FlushTimeout(client_->raw(), 10000), NATS_OK);
  int answered = 0;
  std::optional<WireMessage> last;
  while (answered < kCount / kQueryEvery) {
    auto r = RawClient::next(replies, 30000);
    if (!r) break;
    last = r;
    ++answered;
  }
  EXPECT_EQ(answered, kCount / kQueryEvery) << proc_->errorOutput();
  ASSERT_TRUE(last);
  // The last query follows the write of i = 299,990, which is kCount − kQueryEvery.
  EXPECT_EQ(last->items, std::vector<Item>{Item::integer(kCount - kQueryEvery)})
      << "the last query sees the write before it";
  EXPECT_EQ(value("count").items, std::vector<Item>{Item::integer(kCount - 1)});
  EXPECT_EQ(proc_->errorOutput().find("dropped"), std::string::npos) << proc_->errorOutput();
}

}  // namespace

namespace {

// A second model on the same instance splits log-on between the two: it says
// so, once, and runs all the same; a model alone says nothing of the kind.
TEST_F(ModelProcess, ASecondModelOnTheInstanceWarns) {
  start();
  EXPECT_EQ(proc_->errorOutput().find("another model"), std::string::npos) << proc_->errorOutput();
  // A second model on the same instance, told apart by --name second, reading the same model file.
  BackgroundProcess second({std::string(VRK_BIN_DIR) + "/simrig-model", "-host",
                            server_->hostOption(), "-instance", inst_, "--step", "--name", "second",
                            dir_ + "/model.toml"});
  // Waits for the second model's start-up line that names it; by then its check for another model
  // has run.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return second.errorOutput().find("model \"second\"") != std::string::npos; }, 10000))
      << second.errorOutput();
  const std::string err = second.errorOutput();
  // The warning must be the very first line, with the first model's address, and end the same
  // line.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "simrig-model: warning: another model (address " + std::to_string(address_) +
                ") already answers on "
                "instance " +
                inst_ + "; peers will reach either of the two\n");
  EXPECT_TRUE(second.running());
  // The first one goes on answering at its address.
  EXPECT_EQ(value("count").items, std::vector<Item>{Item::integer(3)});
  EXPECT_EQ(proc_->errorOutput().find("another model"), std::string::npos) << proc_->errorOutput();
}

}  // namespace

namespace {

// With --count-messages the model tells at its end what it handled, so that
// a load test can count the set-values at the model itself; without it the
// end is as quiet as ever.
TEST_F(ModelProcess, CountsWhatItHandledOnlyWhenAsked) {
  start({"--step", "--count-messages"});
  std::vector<WireMessage> ms;
  // 500 good set-values plus the two refused ones below make 502, with 2 refused; log-off counts
  // as one other message.
  for (int i = 0; i < 500; ++i) ms.push_back(message(48, {Item::text("count"), Item::integer(i)}));
  ms.push_back(message(48, {Item::text("nosuch"), Item::integer(1)}));    // unknown name
  ms.push_back(message(48, {Item::text("count"), Item::text("12abc")}));  // not a number
  ms.push_back(message(1));  // log-off: a plain message, ignored
  burst(ms);
  // The requests wait until everything before them has been handled.
  EXPECT_EQ(value("count").items, std::vector<Item>{Item::integer(499)});
  EXPECT_EQ(ask(32).items.size(), 5u);
  WireMessage r;
  // Another log-on question, which, together with the one from start(), gives at least 2
  // questions.
  ASSERT_EQ(
      client_->request(platform::logonSubject(inst_, platform::kTypeModel), message(0), 1000, &r),
      NATS_OK);
  proc_->signal(SIGTERM);
  ASSERT_EQ(proc_->wait(5000), 0) << proc_->errorOutput();
  const std::string err = proc_->errorOutput();
  const std::string head = "simrig-model: handled 502 set-values (2 refused; ";
  const std::size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  const std::string mid = " s from the first to the last), 2 requests, 1 other messages and ";
  const std::size_t m = line.find(mid);
  ASSERT_NE(m, std::string::npos) << line;
  // The figure between the head and the middle text is the seconds from the first set-value to the
  // last; the burst takes well under 30 s.
  EXPECT_LT(std::stod(line.substr(head.size(), m - head.size())), 30.0) << line;
  // start() found the model by log-on at least once, and so did the test.
  const std::string tail = line.substr(m + mid.size());
  EXPECT_GE(std::stoi(tail), 2) << line;
  // The text after the question count must be exactly this phrase.
  EXPECT_EQ(tail.substr(tail.find(' ')), " log-on and discovery questions") << line;
  EXPECT_EQ(err.find("dropped"), std::string::npos) << err;

  // A second run without --count-messages must end with no counts line at all.
  start({"--step"});
  EXPECT_EQ(value("count").items, std::vector<Item>{Item::integer(3)});
  proc_->signal(SIGTERM);
  ASSERT_EQ(proc_->wait(5000), 0);
  EXPECT_EQ(proc_->errorOutput().find("handled"), std::string::npos) << proc_->errorOutput();
}

}  // namespace
