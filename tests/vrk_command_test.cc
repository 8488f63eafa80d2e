// The twelve script commands, black box: the real vrk against simrig-model in
// step mode, a pmxctl status display and, where a case asks for it, a pmxctl
// operator station. Each case is a script, what the test does while it runs,
// and what must result: the display's transcript, the model's messages,
// vrk's output.
//
// CommandDisplay.*   everything a status display sees of one run, in order.
// CommandEdges.*     edge cases of each command, as tables.
// CommandArguments.* arguments that do not fit: the command does nothing.
// CommandExecute.*   child interpreters started by execute.
// CommandConsole.*   the console window on a real X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "execute_run.h"
#include "platform/network_settings.h"
#include "platform/wire.h"
#include "process.h"
#include "programs.h"
#include "raw_peer.h"
#include "run_fixture.h"
#include "run_table.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RecordedMessage;
using testsupport::RunFixture;
using testsupport::RunOptions;
using Clock = std::chrono::steady_clock;

// Every type, with values to start from: mramp must start from what the
// start-up check read, not from 0.
const char* kModel = R"(name = "cmd"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
[[variable]]
name = "m"
type = "real"
value = 4.0
[[variable]]
name = "s"
type = "string"
)";

using namespace testsupport;  // the run tables

void runAll(const std::vector<RunCase>& cases) {
  RunOptions options;
  options.modelToml = kModel;
  runCases(cases, options);
}

// ======================= the status display's view =======================

TEST(CommandDisplay, EveryKindOfReportInOrder) {
  // A message, a ramp of two steps, an at block that writes a message and a
  // set-value: the listing, the run start, line reports in the main sequence
  // and in the block, the registration, the checks while the block waits,
  // the ramp's three states, both messages stamped, the run end.
  const std::string script =
      "message(\"start\", 1)\n"
      "ramp({r}, 4, 2, 1)\n"
      "at (3)\n"
      "message(\"at\", time)\n"
      "{x} = 2\n"
      "end\n"
      "{x} = 1\n";
  RunOptions o;
  o.modelToml = kModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk(script));
  for (const auto& a : {display("511"), step(1), display("510 i2 i2 @1"), checks(1), step(1),
                        display("510 i2 i3 @2"), checks(1), step(1)}) {
    perform(fx, a);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto r = fx.finish();
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, fx.echoLine() + "start 1\nat 3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx.displayTranscript(), listing("s.vrk", script) +
                                        "512 @0\n"
                                        "508 i1 @0\n"
                                        "205 s\"start 1\\n\" @0\n"
                                        "508 i2 @0\n"
                                        "510 i2 i1 @0\n"
                                        "509 i3\n"
                                        "508 i7 @0\n"
                                        "511\n"
                                        "510 i2 i2 @1\n"
                                        "511\n"
                                        "510 i2 i3 @2\n"
                                        "511\n"
                                        "508 i3 @3\n"
                                        "508 i4 @3\n"
                                        "205 s\"at 3\\n\" @3\n"
                                        "508 i5 @3\n"
                                        "511\n"
                                        "513 @3\n");
  EXPECT_EQ(fx.modelTranscript(), sv("x", "i1") + st("1") + sv("r", "r2") + st("1") +
                                      sv("r", "r4") + st("1") + sv("x", "i2"));
  // Every report to the display carries the blank tag.
  for (const auto& m : fx.displayMessages()) EXPECT_EQ(m.tag, "   ") << m.opcode;
}

// ======================= edge cases =======================

TEST(CommandEdges, Ramps) {
  runAll({
      {.name = "ramp on an integer variable sends reals 2, 4, 6, 8, then 10",
       .script = "ramp({x}, 10, 5, 1)\n",
       .actions = {display("510 i1 i1"), step(1), model(sv("x", "r2")), step(1),
                   model(sv("x", "r4")), step(1), model(sv("x", "r6")), step(1),
                   model(sv("x", "r8")), step(1)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i2 @1\n510 i1 i2 @2\n510 i1 i2 @3\n"
                  "510 i1 i2 @4\n510 i1 i3 @5\n513 @5\n",
       .model = st("1") + sv("x", "r2") + st("1") + sv("x", "r4") + st("1") + sv("x", "r6") +
                st("1") + sv("x", "r8") + st("1") + sv("x", "r10")},
      {.name = "duration 0: the end value one interval after the start, not before",
       .script = "ramp({r}, 7, 0, 2)\n",
       .actions = {display("510 i1 i1"), step(1), settle(), step(1)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i3 @2\n513 @2\n",
       .model = st("1") + st("1") + sv("r", "r7")},
      {.name = "reports every 3 s, interval 1 s: the passed steps one after another; "
               "the first step at the end time sends the end value",
       .script = "ramp({r}, 9, 9, 1)\n",
       .actions = {display("510 i1 i1"), step(3), model(sv("r", "r3")), step(3),
                   model(sv("r", "r6")), step(3)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i2 @3\n510 i1 i2 @3\n510 i1 i2 @3\n"
                  "510 i1 i2 @6\n510 i1 i2 @6\n510 i1 i2 @6\n510 i1 i3 @9\n513 @9\n",
       .model = st("3") + sv("r", "r1") + sv("r", "r2") + sv("r", "r3") + st("3") + sv("r", "r4") +
                sv("r", "r5") + sv("r", "r6") + st("3") + sv("r", "r9")},
      {.name = "two ramps side by side on one variable: neither replaces the other",
       .script = "ramp({r}, 4, 2, 1)\nramp({r}, -4, 2, 1)\n",
       .actions = {display("510 i2 i1"), step(1), model(sv("r", "r-2")), step(1)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n508 i2 @0\n510 i2 i1 @0\n"
                  "510 i1 i2 @1\n510 i2 i2 @1\n510 i1 i3 @2\n510 i2 i3 @2\n513 @2\n",
       .model =
           st("1") + sv("r", "r2") + sv("r", "r-2") + st("1") + sv("r", "r4") + sv("r", "r-4")},
      {.name = "the run does not end while a ramp still steps",
       .script = "ramp({r}, 2, 20, 10)\n",
       .actions = {display("510 i1 i1"), alive(2.5), step(10), model(sv("r", "r1")), alive(2.5),
                   step(10)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i2 @10\n510 i1 i3 @20\n513 @20\n",
       .model = st("10") + sv("r", "r1") + st("10") + sv("r", "r2")},
  });
}

// The model's messages from `from` on, for the given opcodes.
std::string modelFrom(const std::vector<RecordedMessage>& ms, std::size_t from,
                      const std::set<long long>& opcodes) {
  std::string out;
  for (std::size_t k = from; k < ms.size(); ++k) {
    if (opcodes.count(ms[k].opcode)) out += testsupport::renderModelLine(ms[k]) + "\n";
  }
  return out;
}

// While the script waits, the model's value changes behind vrk's back:
// mramp still starts from what the start-up check read (4), ramp from what
// the model holds now (100). `asks` are the value queries the model gets
// from then on; only ramp's start value needs one.
void rampStartValue(const std::set<long long>& opcodes) {
  struct Case {
    const char* word;
    std::string asks;
    std::string steps;
  } cases[] = {
      {"mramp", "", sv("m", "r6") + st("1") + sv("m", "r8") + st("1") + sv("m", "r10")},
      {"ramp", "64 \"   \" s\"m\"\n",
       sv("m", "r70") + st("1") + sv("m", "r40") + st("1") + sv("m", "r10")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    RunOptions o;
    o.modelToml = kModel;
    RunFixture fx(o);
    ASSERT_TRUE(fx.ok()) << fx.error();
    const std::string script =
        "wait(1)\n" + std::string(c.word) + "({m}, 10, 3, 1)\nmramp(y, 10, 3, 1)\n{x} = 5\n";
    ASSERT_TRUE(fx.startVrk(script));
    ASSERT_TRUE(fx.waitForDisplay("508 i1")) << fx.report();
    ASSERT_TRUE(fx.send({"0x10000", "48", "s:m", "r:100"}));
    ASSERT_TRUE(fx.fence());
    std::size_t mark = fx.modelMessages().size();
    // The display's ramp line comes before the set-value of x is on its way
    // to the model: the next step waits for that set-value, or may pass it.
    for (const auto& a : {step(1), display("510 i2 i1"), model(sv("x", "i5")), step(1),
                          display("510 i2 i2"), step(1), display("510 i2 i2", 2), step(1)}) {
      perform(fx, a);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    auto r = fx.finish();
    ASSERT_FALSE(r.timedOut) << fx.report();
    EXPECT_EQ(r.exitCode, 0) << fx.report();
    std::string expected =
        st("1") + (opcodes.count(64) ? c.asks : "") + sv("x", "i5") + st("1") + c.steps;
    EXPECT_EQ(modelFrom(fx.modelMessages(), mark, opcodes), expected);
    EXPECT_EQ(fx.displayTranscript(), listing("s.vrk", script) +
                                          "512 @0\n508 i1 @0\n508 i2 @1\n510 i2 i1 @1\n"
                                          "508 i3 @1\n508 i4 @1\n510 i2 i2 @2\n510 i2 i2 @3\n"
                                          "510 i2 i3 @4\n513 @4\n");
  }
}

TEST(CommandEdges, MrampStartsFromTheTableRampFromTheModel) {
  rampStartValue({48, 1006});
}

// mramp's start value comes from the table, and evaluating its other three
// arguments asks nothing about its target either: each argument prefetches
// only its own model variables. ramp asks once, for its start value.
TEST(CommandEdges, MrampDoesNotAskTheModel) {
  rampStartValue({48, 64, 1006});
}

TEST(CommandEdges, SendObtainGet) {
  const std::string line300 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "abcdefghi" + std::to_string(i % 10);
    return s;
  }();
  runAll({
      {.name = "send: integer, real and expanded text under the named opcode, tagged -mid",
       .script = "i = 3\ns = \"a<i>\"\nsend(echo, 1, 2.5, s)\nsend(echo)\n",
       .options = {"-mid", "SND"},
       .model = "1030 \"SND\" i1 r2.5 s\"a3\"\n1030 \"SND\"\n",
       .modelOpcodes = {48, 1030}},
      {.name = "obtain sets a script variable to the answer's kind; "
               "obtain into a model variable sends nothing",
       .script = "obtain(r, get_speed)\nobtain(n, get_count)\nobtain(t, get_model)\n"
                 "send(echo, r, n, t)\nobtain({x}, get_speed)\n{x} = 5\n",
       .model = "1020 \"   \"\n1022 \"   \"\n1021 \"   \"\n1030 \"   \" r1 i4 s\"cmd\"\n" +
                sv("x", "i5"),
       .modelOpcodes = {48, 1020, 1021, 1022, 1030}},
      {.name = "get into an integer model variable; at end of input a variable keeps "
               "its value and the run goes on",
       .script = "v = 7\nget({x})\nget(v)\n{x} = v\nget({x})\n{x} = 8\n",
       .model = sv("x", "i42") + sv("x", "i7") + sv("x", "i8"),
       .input = "42.7\n"},
      {.name = "an empty line is an empty text, not the end of input",
       .script = "v = \"old\"\nget(v)\n{s} = v\nget(v)\n{s} = v\n",
       .model = sv("s", "s\"\"") + sv("s", "s\"last\""),
       .input = "\nlast"},
      {.name = "a 300-character line: 255 characters, the next one dropped, "
               "the rest for the next get",
       .script = "get({s})\nget(v)\n{s} = v\nget(w)\n{s} = w\n",
       .model = sv("s", text(line300.substr(0, 255))) + sv("s", text(line300.substr(256))) +
                sv("s", "s\"next\""),
       .input = line300 + "\nnext\n"},
  });
}

TEST(CommandEdges, MessageFormatting) {
  const std::string script = "message(\"level\", 2, 0.1234567891, 1234.5678, 0.00001234, -3)\n";
  auto row = [&](const std::string& name, std::map<std::string, std::string> env,
                 const std::string& line) {
    return RunCase{.name = name,
                   .script = script,
                   .display = "512 @0\n508 i1 @0\n205 " + text(line + "\n") + " @0\n513 @0\n",
                   .out = line + "\n",
                   .env = std::move(env)};
  };
  runAll({
      row("8 significant digits by default", {}, "level 2 0.12345679 1234.5678 1.234e-05 -3"),
      row("SIMRIG_PREC=3", {{"SIMRIG_PREC", "3"}}, "level 2 0.123 1.23e+03 1.23e-05 -3"),
      row("SIMRIG_PREC=0 is one digit", {{"SIMRIG_PREC", "0"}}, "level 2 0.1 1e+03 1e-05 -3"),
      row("SIMRIG_PREC=-2 is one digit", {{"SIMRIG_PREC", "-2"}}, "level 2 0.1 1e+03 1e-05 -3"),
      row("SIMRIG_PREC=abc is one digit", {{"SIMRIG_PREC", "abc"}}, "level 2 0.1 1e+03 1e-05 -3"),
      row("SIMRIG_PREC=5x reads its leading digits", {{"SIMRIG_PREC", "5x"}},
          "level 2 0.12346 1234.6 1.234e-05 -3"),
      {.name = "a text with <...> is written unchanged",
       .script = "i = 3\nx = \"a<i>\"\nmessage(x)\n",
       .out = "a<i>\n"},
      {.name = "a line longer than 510 characters is cut there and keeps its line end",
       .script = "a = \"" + std::string(300, 'a') + "\"\nb = \"" + std::string(300, 'b') +
                 "\"\nmessage(a, b)\nmessage(a)\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n205 " +
                  text(std::string(300, 'a') + " " + std::string(209, 'b') + "\n") +
                  " @0\n508 i4 @0\n205 " + text(std::string(300, 'a') + "\n") + " @0\n513 @0\n",
       .out = std::string(300, 'a') + " " + std::string(209, 'b') + "\n" + std::string(300, 'a') +
              "\n",
       .files = {}},
  });
}

TEST(CommandEdges, MessageDestinations) {
  runAll({
      {.name = "operator station (unstamped), display (stamped) and log file; not stdout",
       .script = "message(\"one\", 1)\n{x} = 1\nmessage(\"two\")\n",
       .options = {"-instance", "opsc:run", "-log", "run.log"},
       .display = "512 @0\n508 i1 @0\n205 s\"one 1\\n\" @0\n508 i2 @0\n508 i3 @0\n"
                  "205 s\"two\\n\" @0\n513 @0\n",
       .model = sv("x", "i1"),
       .station = "205 s\"one 1\\n\"\n205 s\"two\\n\"\n1\n",
       .files = {{"run.log", "one 1\ntwo\n"}}},
      {.name = "action without an operator station does nothing",
       .script = "action(\"open valve\")\n{x} = 1\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n513 @0\n",
       .model = sv("x", "i1")},
  });
}

TEST(CommandEdges, Waits) {
  runAll({
      {.name = "wait(2.5, 0) is a simulation-time wait",
       .script = "wait(2.5, 0)\n{x} = 1\n",
       .actions = {display("508 i1"), step(2), settle(), step(0.5)},
       .display = "512 @0\n508 i1 @0\n508 i2 @2.5\n513 @2.5\n",
       .model = st("2") + st("0.5") + sv("x", "i1")},
      {.name = "wall-clock and negative waits end without any step",
       .script = "wait(0.3, 1)\n{x} = 1\nwait(-1)\n{x} = 2\nwait(-1, 1)\n{x} = 3\n"
                 "wait(0, 1)\n{x} = 4\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n508 i5 @0\n508 i6 @0\n"
                  "508 i7 @0\n508 i8 @0\n513 @0\n",
       .model = sv("x", "i1") + sv("x", "i2") + sv("x", "i3") + sv("x", "i4")},
  });
}

// The time between a line report on the display and a set-value at the model.
double secondsBetween(RunFixture& fx, const std::string& displayLine, const std::string& setValue) {
  if (!fx.waitForDisplay(displayLine)) return -1;
  auto start = Clock::now();
  if (!fx.waitForModel(withoutLineEnd(setValue))) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(CommandEdges, WallClockWaitsTakeTheirTime) {
  RunOptions o;
  o.modelToml = kModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("{x} = 0\nwait(1.5, 1)\n{x} = 1\nwait(-1, 1)\n{x} = 2\n"));
  double longWait = secondsBetween(fx, "508 i2", sv("x", "i1"));
  double negative = secondsBetween(fx, "508 i4", sv("x", "i2"));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_GE(longWait, 1.3) << fx.report();
  EXPECT_GE(negative, 0) << fx.report();
  EXPECT_LT(negative, 1.0) << fx.report();
  EXPECT_EQ(fx.modelTranscript(), sv("x", "i0") + sv("x", "i1") + sv("x", "i2"));
}

TEST(CommandEdges, SyncAsksAndFiresDueAlarms) {
  // A pushed time report stops vrk's own time queries; after that the only
  // query is sync's, and its answer is what fires the ramp's step.
  const std::string script =
      "ramp({r}, 10, 2, 1)\n"
      "wait(3, 1)\n"
      "send(echo, \"before\")\n"
      "sync(0)\n"
      "send(echo, \"after\")\n";
  RunOptions o;
  o.modelToml = kModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk(script));
  ASSERT_TRUE(fx.waitForDisplay("508 i2")) << fx.report();
  {
    // The model's own push, as vrk only takes a pushed time from the model:
    // a bare client sends it with the model's address as sender.
    testsupport::RawClient raw("nats://" + fx.hostOption());
    ASSERT_TRUE(raw.ok());
    platform::WireMessage push;
    push.opcode = 32;
    push.tag = "   ";
    push.sender = raw.logOn(o.instance, platform::kTypeModel);
    ASSERT_NE(push.sender, 0);
    push.items = {platform::Item::real(0), platform::Item::integer(1), platform::Item::real(1),
                  platform::Item::real(0), platform::Item::real(0)};
    raw.publish(platform::typeSubject(o.instance, platform::kTypeVrk), push);
  }
  // Let a time query already on its way come back before the model moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t mark = fx.modelMessages().size();
  ASSERT_EQ(fx.step(5), 5.0);
  auto r = fx.finish();
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  std::string seen = modelFrom(fx.modelMessages(), mark, {32, 48, 1006, 1030});
  seen = seen.substr(0, seen.find("s\"after\"\n") + 9);  // what vrk asks at its end is not sync's
  EXPECT_EQ(seen, st("5") + "1030 \"   \" s\"before\"\n32 \"   \"\n" + sv("r", "r10") +
                      "1030 \"   \" s\"after\"\n");
  EXPECT_EQ(fx.displayTranscript(), listing("s.vrk", script) +
                                        "512 @0\n508 i1 @0\n510 i1 i1 @0\n508 i2 @0\n"
                                        "508 i3 @0\n508 i4 @0\n510 i1 i3 @5\n508 i5 @5\n"
                                        "513 @5\n");
}

TEST(CommandEdges, KillAndAction) {
  runAll({
      {.name = "kill with an integer prints the notice; the run goes on",
       .script = "kill(3)\n{x} = 1\nkill(-1)\n",
       .model = sv("x", "i1"),
       .out = "Option not implemented on NT yet\nOption not implemented on NT yet\n"},
      {.name = "action sends the text unchanged to the operator station",
       .script = "i = 2\naction(\"open <i>\")\n{x} = 1\n",
       .options = {"-instance", "opsc:run"},
       .model = sv("x", "i1"),
       .station = "203 s\"open <i>\"\n1\n"},
  });
}

// ======================= arguments that do not fit =======================

TEST(CommandArguments, DoNothingAndTheRunGoesOn) {
  runAll({
      {.name = "get: a constant, two values, a text constant; input stays for the next get",
       .script = "get(1)\nget(a, b)\nget(\"v\")\nget(v)\n{s} = v\n",
       .model = sv("s", "s\"first\""),
       .input = "first\nsecond\n"},
      {.name = "ramp: interval 0, negative, missing; five values; no model variable",
       .script = "y = 1\nramp({r}, 10, 5, 0)\nramp({r}, 10, 5, -1)\nramp({r}, 10, 5)\n"
                 "ramp({r}, 10, 5, 1, 2)\nramp(y, 10, 5, 1)\nramp(5, 10, 5, 1)\n{x} = 1\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n508 i5 @0\n508 i6 @0\n"
                  "508 i7 @0\n508 i8 @0\n513 @0\n",
       .model = sv("x", "i1")},
      {.name = "mramp: script variable, three values, constants",
       .script = "mramp(y, 10, 5, 1)\nmramp({r}, 10, 5)\nmramp(1, 2, 3, 4)\n{x} = 1\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n513 @0\n",
       .model = sv("x", "i1")},
      {.name = "send: a text as the name, an unknown name, a constant, a model variable",
       .script = "send(\"echo\", 1)\nsend(nosuch, 1)\nsend(5, 1)\nsend({x}, 1)\n"
                 "send(echo, 9)\n",
       .model = "1030 \"   \" i9\n",
       .modelOpcodes = {48, 1030}},
      {.name = "obtain: one value, a text name, an unknown name, a constant or a text as "
               "the target",
       .script = "r = \"keep\"\nobtain(r)\nobtain(r, \"get_model\")\nobtain(r, nosuch)\n"
                 "obtain(1, get_model)\nobtain(\"r\", get_model)\nsend(echo, r)\n",
       .model = "1030 \"   \" s\"keep\"\n",
       .modelOpcodes = {48, 1021, 1030}},
      {.name = "kill: a text, a real, two values",
       .script = "kill(\"x\")\nkill(2.5)\nkill(3, 4)\n{x} = 1\n",
       .model = sv("x", "i1")},
      {.name = "action: a number, two texts",
       .script = "action(5)\naction(\"a\", \"b\")\n{x} = 1\n",
       .options = {"-instance", "opsc:run"},
       .model = sv("x", "i1"),
       .station = "1\n"},
  });
}

// ======================= execute =======================

// The parent's children are reaped by the test (tests/support/execute_run.h).
class ExecuteRun : public testsupport::ExecuteRun {
 public:
  ExecuteRun() : testsupport::ExecuteRun(options()) {}

 private:
  static RunOptions options() {
    RunOptions o;
    o.modelToml = kModel;
    return o;
  }
};

TEST(CommandExecute, ChildRunsItsScriptWithTheParentsOptions) {
  struct Case {
    std::string name;
    std::string parent;
    std::string childName;
    std::vector<std::string> options;
    bool useBinDir;
    // The child's echo line after its program path.
    std::string childArgs;  // "HOST" stands for the -host value
    std::string childTag;
  } cases[] = {
      {"a tag replaces -mid's value",
       "execute(\"child.vrk\", c, \"KID\")\n{x} = 1\n",
       "child.vrk",
       {"-mid", "ABC"},
       false,
       " -host HOST -mid KID child.vrk \n",
       "KID"},
      {"a tag without -mid appends it; a name with a blank is one argument",
       "execute(\"my child.vrk\", c, \"KID\")\n{x} = 1\n",
       "my child.vrk",
       {},
       false,
       " -host HOST -mid KID my child.vrk \n",
       "KID"},
      {"without a tag the options are kept as they are",
       "execute(\"child.vrk\")\n{x} = 1\n",
       "child.vrk",
       {"-mid", "ABC"},
       false,
       " -host HOST -mid ABC child.vrk \n",
       "ABC"},
      {"SIMRIG_BIN names the directory of the program to start",
       "execute(\"child.vrk\")\n{x} = 1\n",
       "child.vrk",
       {},
       true,
       " -host HOST child.vrk \n",
       "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteRun er;
    RunFixture& fx = er.fx();
    ASSERT_TRUE(fx.ok()) << fx.error();
    fx.writeFile(c.childName, "{x} = 2\n");
    testsupport::VrkStart start;
    start.script = c.parent;
    start.options = c.options;
    std::string program = testsupport::program("vrk");
    if (c.useBinDir) {
      fs::create_directories(fx.dir() + "/bin");
      fs::create_symlink(fs::canonical(testsupport::program("vrk")), fx.dir() + "/bin/vrk");
      start.env["SIMRIG_BIN"] = fx.dir() + "/bin";
      program = fx.dir() + "/bin/vrk";
    } else {
      program = fs::canonical(program).string();
    }
    ASSERT_TRUE(fx.startVrk(start));
    const std::string parentTag = c.options.empty() ? "   " : "ABC";
    ASSERT_TRUE(fx.waitForModel(withoutLineEnd(sv("x", "i2", c.childTag)))) << fx.report();
    auto r = fx.finish();
    EXPECT_EQ(r.exitCode, 0) << fx.report();
    auto codes = er.reap();
    EXPECT_EQ(codes, std::vector<int>{0}) << "the child must end by itself";
    EXPECT_TRUE(er.orphans().empty());
    // Both interpreters write to the same standard output: the parent's echo
    // line, then the child's.
    std::string childArgs = c.childArgs;
    childArgs.replace(childArgs.find("HOST"), 4, fx.hostOption());
    EXPECT_EQ(fx.readFile("vrk.out"), fx.echoLine() + program + childArgs);
    std::string sets = fx.setValues();
    EXPECT_NE(sets.find(sv("x", "i1", parentTag)), std::string::npos) << sets;
    EXPECT_NE(sets.find(sv("x", "i2", c.childTag)), std::string::npos) << sets;
  }
}

TEST(CommandExecute, ArgumentsThatDoNotFitStartNothing) {
  ExecuteRun er;
  RunFixture& fx = er.fx();
  ASSERT_TRUE(fx.ok()) << fx.error();
  fx.writeFile("c.vrk", "{x} = 99\n");
  ASSERT_TRUE(
      fx.startVrk("execute(5)\nexecute(\"c.vrk\", 5)\nexecute(\"c.vrk\", n, 7)\n"
                  "execute(\"c.vrk\", n, \"T\", 4)\nexecute(\"c.vrk\", \"n\")\n{x} = 1\n"));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, fx.echoLine());
  // A child started by mistake would be ours now, and would set 99.
  EXPECT_TRUE(er.reap(2).empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(fx.fence());
  EXPECT_EQ(fx.setValues(), sv("x", "i1"));
}

// ======================= console =======================

long colours(const std::string& png) {
  auto r = testsupport::runProcess({"/usr/bin/convert", png, "-format", "%k", "info:"});
  if (r.exitCode != 0) return -1;
  return std::strtol(r.out.c_str(), nullptr, 10);
}

TEST(CommandConsole, MessagesGoToTheWindowNotToStdout) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/import")) {
    GTEST_SKIP() << "Xvfb and imagemagick are needed (scripts/install-deps.sh)";
  }
  testsupport::BackgroundProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                       "800x600x24", "-nolisten", "tcp", "-br"});
  ASSERT_TRUE(xvfb.started());
  ASSERT_TRUE(xvfb.waitForOutput("\n", 20)) << "Xvfb did not report a display";
  const std::string displayName = ":" + std::to_string(std::atoi(xvfb.output().c_str()));
  const std::map<std::string, std::string> xenv = {{"DISPLAY", displayName},
                                                   {"WAYLAND_DISPLAY", ""}};

  RunOptions o;
  o.modelToml = kModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  const std::string bare = fx.dir() + "/bare.png";
  ASSERT_EQ(testsupport::runProcess({"/usr/bin/import", "-window", "root", bare}, xenv).exitCode,
            0);
  testsupport::VrkStart start;
  start.script =
      "console(1)\nmessage(\"hello from the console\", 1, 2.5)\nmessage(\"second line\")\n"
      "wait(4, 1)\n{x} = 1\n";
  start.env = xenv;
  ASSERT_TRUE(fx.startVrk(start));
  ASSERT_TRUE(fx.waitForDisplay("508 i4")) << fx.report();
  const std::string shot = fx.dir() + "/console.png";
  long seen = -1;
  for (int attempt = 0; attempt < 20 && seen <= 16; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = testsupport::runProcess({"/usr/bin/import", "-window", "root", shot}, xenv);
    if (r.exitCode == 0) seen = colours(shot);
  }
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_LE(colours(bare), 2);
  EXPECT_GT(seen, 16) << "the console window did not show";
  EXPECT_EQ(r.out, fx.echoLine());  // nothing of the messages
  EXPECT_EQ(fx.displayTranscript(), listing("s.vrk", start.script) +
                                        "512 @0\n508 i1 @0\n508 i2 @0\n"
                                        "205 s\"hello from the console 1 2.5\\n\" @0\n"
                                        "508 i3 @0\n205 s\"second line\\n\" @0\n508 i4 @0\n"
                                        "508 i5 @0\n513 @0\n");
  EXPECT_EQ(fx.setValues(), sv("x", "i1"));
  xvfb.stop();
}

}  // namespace

namespace {

// A thousand ramps stepping together: every ramp sends its steps in order and
// its end value exactly once, counted at the model.
TEST(CommandScale, AThousandRampsKeepTheirSteps) {
  constexpr int kRamps = 1000;
  std::string toml = "name = \"many\"\n";
  for (int i = 1; i <= kRamps; ++i) {
    toml += "[[variable]]\nname = \"v" + std::to_string(i) + "\"\ntype = \"real\"\n";
  }
  RunOptions o;
  o.modelToml = toml;
  o.statusDisplay = false;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("i = 0\nfor (1000)\n  i = i + 1\n  ramp({v<i>}, 10, 5, 1)\nend\n"));
  // The last ramp is set up once the model has been asked for its start value.
  ASSERT_TRUE(fx.waitForModel("64 \"   \" s\"v1000\"", 1, 60)) << fx.report();
  for (const char* value : {"r2", "r4", "r6", "r8", "r10"}) {
    ASSERT_TRUE(fx.step(1).has_value());
    ASSERT_TRUE(fx.waitForModel(withoutLineEnd(sv("v1000", value)), 1, 60)) << value;
  }
  auto r = fx.finish(60);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  std::map<std::string, std::string> sent;
  for (const auto& m : fx.modelMessages()) {
    if (m.opcode != 48 || m.items.size() != 2) continue;
    sent[m.items[0].text] += m.items[1].kind + m.items[1].text + " ";
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRamps));
  for (const auto& [name, values] : sent) EXPECT_EQ(values, "r2 r4 r6 r8 r10 ") << name;
}

}  // namespace
