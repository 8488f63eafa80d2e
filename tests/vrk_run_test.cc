// Whole runs of the vrk binary against the real model (step mode), a pmxctl
// status display and a pmxctl operator station. Each case is a script, what
// the test does while it runs (steps of simulation time, a stop message, the
// model going away), and the transcripts that must result: what the status
// display received, what the model received, vrk's output and exit code.
//
// RunFixture.*  the harness itself, against the real peers.
// RunPhase.*    runs that need only assignments, control flow and timed
//               blocks.
// RunCommands.* runs that also need the script commands (wait, message,
//               ramp, send, obtain, get, kill).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "operator_station.h"
#include "process.h"
#include "programs.h"
#include "run_fixture.h"
#include "run_table.h"

namespace {

using testsupport::RecordedMessage;
using testsupport::RunFixture;
using testsupport::RunOptions;

// A small model for script tests: every type, a list, an empty list, and a
// clock that reads the simulation time (rate 1 per second).
const char* kRigModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
[[variable]]
name = "s"
type = "string"
[[variable]]
name = "t"
type = "real"
[[variable]]
name = "units"
value = ["T-101", "P-101", "V-101"]
[[variable]]
name = "none"
type = "list"
[[variable]]
name = "clock"
type = "real"
dynamics = { kind = "rate", rate = 1.0 }
)";

using namespace testsupport;  // the run tables

// Fills in kRigModel only when no model was chosen, then hands the case to runCase. An empty
// modelToml therefore never reaches runCase from here. Tests that want the fixture's own default
// model (examples/plant.toml, which an empty modelToml selects) build their RunFixture directly
// instead.
void run(const RunCase& c, RunOptions options = {}) {
  if (options.modelToml.empty()) options.modelToml = kRigModel;
  runCase(c, options);
}

// options is copied into each run() call, so the kRigModel default filled in there never leaks
// into the next case. Cases run one after another in list order, all with the same options.
void runAll(const std::vector<RunCase>& cases, const RunOptions& options = {}) {
  for (const auto& c : cases) run(c, options);
}

// ======================= the fixture itself =======================

TEST(RunFixture, RendersWhatTheDisplayReceives) {
  // Drives the display directly through fx.send, with no vrk running, to pin down how the fixture
  // renders each message. Items carry their type letter, text is escaped, and a stamp shows as @t
  // only on stamped opcodes. A run of identical 511 lines folds into one.
  RunFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  // args follows the display's address, which the loop adds in front. line is that message's
  // expected transcript line. In the table, the three 511s after 509 yield a single 511 line,
  // while the 511 after 510 starts a new one.
  struct Sent {
    std::vector<std::string> args;
    const char* line;  // nullptr: merged into the line before
  } sent[] = {
      {{"515"}, "515"},
      {{"505", "s:x.vrk"}, "505 s\"x.vrk\""},
      {{"506", "i:1", "s:a \"q\"\tb\\c"}, "506 i1 s\"a \\\"q\\\"\\tb\\\\c\""},
      {{"506", "i:2", "s:"}, "506 i2 s\"\""},
      {{"507"}, "507"},
      {{"512", "--stamp", "0"}, "512 @0"},
      {{"508", "i:3", "--stamp", "12.5"}, "508 i3 @12.5"},
      {{"509", "i:3", "--stamp", "12.5"}, "509 i3"},  // not a stamped message
      {{"511"}, "511"},
      {{"511"}, nullptr},
      {{"511"}, nullptr},
      {{"510", "i:4", "i:2", "--stamp", "3"}, "510 i4 i2 @3"},
      {{"511"}, "511"},
      {{"205", "s:level 4.8\n", "--stamp", "0.25"}, "205 s\"level 4.8\\n\" @0.25"},
      {{"508", "i:1", "--tag", "ABC"}, "508 \"ABC\" i1 @0"},
      {{"48", "r:2.5", "f:1.5", "l:a,b c", "l:"}, "48 r2.5 f1.5 l(\"a\" \"b c\") l()"},
      {{"513", "--stamp", "20"}, "513 @20"},
  };
  // Built only from non-null lines, so the 17 messages sent give 15 expected lines.
  std::string expected;
  for (const auto& s : sent) {
    std::vector<std::string> args = {"0x40000"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    // Streaming the first argument names the opcode of a send that failed.
    ASSERT_TRUE(fx.send(args)) << s.args[0];
    if (s.line) expected += std::string(s.line) + "\n";
  }
  // fence() returns once everything sent before it has arrived. That makes both transcripts below
  // complete rather than a snapshot taken while messages are in flight.
  ASSERT_TRUE(fx.fence());
  EXPECT_EQ(fx.displayTranscript(), expected);
  // The raw message list keeps every message, the folded 511s included: 17 here against 15
  // transcript lines.
  EXPECT_EQ(fx.displayMessages().size(), std::size(sent));
  EXPECT_EQ(fx.modelTranscript(), "");  // nothing of it reached the model
}

// Two identical 508 i3 reports, stamped 0 and 10, show how waitForDisplay matches. A line without
// a stamp matches either report, a stamped line matches only its own stamp, and count asks for
// that many matching lines.
TEST(RunFixture, WaitsForDisplayLinesByCountAndStamp) {
  RunFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  for (const char* stamp : {"0", "10"}) {
    ASSERT_TRUE(fx.send({"0x40000", "508", "i:3", "--stamp", stamp}));
  }
  ASSERT_TRUE(fx.fence());
  // found is what a wait with the given count must return. The "508" and "508 i3 @1" rows show
  // that a line is matched whole, not by prefix, since neither matches "508 i3 @10".
  struct Case {
    const char* line;
    int count;
    bool found;
  } cases[] = {
      {"508 i3", 1, true},     {"508 i3", 2, true},      {"508 i3", 3, false},
      {"508 i3 @10", 1, true}, {"508 i3 @10", 2, false}, {"508 i3 @5", 1, false},
      {"508 i4", 1, false},    {"508", 1, false},        {"508 i3 @1", 1, false},
  };
  // A 0.3 s limit keeps the rows expected to fail short; a match that is already recorded returns
  // at once.
  for (const auto& c : cases) {
    EXPECT_EQ(fx.waitForDisplay(c.line, c.count, 0.3), c.found) << c.line << " x" << c.count;
  }
  // The predicate form gets the whole recorded list on each try. Here the second message must
  // carry stamp "10" and the integer 3 as its first item's text.
  EXPECT_TRUE(fx.waitForDisplay(
      [](const std::vector<RecordedMessage>& ms) {
        return ms.size() == 2 && ms[1].stamp == "10" && ms[1].items.at(0).text == "3";
      },
      5));
}

// Checks the step arithmetic, 0 + 10 = 10 and then 10 + 2.5 = 12.5. Also checks that the model
// transcript keeps steps and set-values in the order they were sent.
TEST(RunFixture, StepsMoveTheModelsTimeExactly) {
  RunFixture fx;  // examples/plant.toml
  ASSERT_TRUE(fx.ok()) << fx.error();
  EXPECT_EQ(fx.simTime(), 0.0);
  EXPECT_EQ(fx.step(10), 10.0);
  ASSERT_TRUE(fx.send({"0x10000", "48", "s:pump.speed", "r:1450", "--tag", "ABC"}));
  EXPECT_EQ(fx.step(2.5), 12.5);
  EXPECT_EQ(fx.simTime(), 12.5);
  ASSERT_TRUE(fx.send({"0x10000", "48", "s:plant.mode", "s:manual"}));
  ASSERT_TRUE(fx.fence());
  EXPECT_EQ(fx.modelTranscript(), st("10") + sv("pump.speed", "r1450", "ABC") + st("2.5") +
                                      sv("plant.mode", "s\"manual\""));
  EXPECT_EQ(fx.setValues(), sv("pump.speed", "r1450", "ABC") + sv("plant.mode", "s\"manual\""));
  // Opcode 32 stays out of the default transcript above; filtering on it shows exactly two such
  // messages reached the model.
  EXPECT_EQ(fx.modelTranscript({32}), "32 \"   \"\n32 \"   \"\n");
  // The pump's lag moved its speed over the 2.5 s: the model really ran.
  auto r = fx.pmxctl({"request", "0x10000", "64", "s:pump.rpm"});
  EXPECT_EQ(r.exitCode, 0);
  // The reply must hold a real ("[r") that is not exactly "[r0]", so the plant's dynamics advanced
  // and not only its clock.
  EXPECT_NE(r.out.find("[r"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[r0]"), std::string::npos) << r.out;
}

// With startModel off, both simTime and step return an empty optional instead of a time, and the
// model transcript stays empty.
TEST(RunFixture, WithoutAModelNothingAnswers) {
  RunOptions o;
  o.startModel = false;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  EXPECT_EQ(fx.simTime(), std::nullopt);
  EXPECT_EQ(fx.step(1), std::nullopt);
  EXPECT_EQ(fx.modelTranscript(), "");
}

TEST(RunFixture, KilledModelLeavesTheNetwork) {
  RunOptions o;
  o.modelToml = kRigModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  EXPECT_EQ(fx.step(1), 1.0);
  // Before the kill, one step of 1 s is answered. After it the time query finds nobody, while the
  // transcript keeps that single step.
  ASSERT_TRUE(fx.killModel());
  EXPECT_EQ(fx.simTime(), std::nullopt);
  EXPECT_EQ(fx.modelTranscript(), st("1"));
}

TEST(RunFixture, OperatorStationAndStopMessage) {
  RunOptions o;
  o.operatorStation = true;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  // The operator station at 0x400000 records sends the way the display does, but its transcript
  // shows the 205 without the @3 stamp. Message 1 is recorded too, and the display gets neither
  // message.
  ASSERT_TRUE(fx.send({"0x400000", "205", "s:hello\n", "--stamp", "3"}));
  ASSERT_TRUE(fx.send({"0x400000", "1"}));
  ASSERT_TRUE(fx.fence());
  EXPECT_EQ(fx.operatorTranscript(), "205 s\"hello\\n\"\n1\n");
  EXPECT_EQ(fx.displayTranscript(), "");

  // A stand-in vrk sees the stop message. It may not have subscribed when
  // the first one goes out, so send until one arrives.
  std::map<std::string, std::string> env{{"SIMRIG_INSTANCE", "run"}};
  // SIMRIG_INSTANCE puts the listener in the fixture's run instance. It listens as 0x800000, which
  // sendStop reaches, and prints each message as JSON, where the stop shows as opcode 514.
  testsupport::BackgroundProcess vrk(
      {testsupport::program("pmxctl"), "-host", fx.hostOption(), "listen", "0x800000", "--json"},
      env);
  bool seen = false;
  // Up to 50 tries with a 0.2 s wait each bound the loop at about ten seconds; the first stop that
  // shows up ends it.
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    ASSERT_TRUE(fx.sendStop());
    seen = vrk.waitForOutput("\"opcode\":514", 0.2);
  }
  EXPECT_TRUE(seen) << vrk.output();
}

TEST(RunFixture, RunsVrkInItsOwnDirectory) {
  // A check-only run needs no run phase: the fixture's part in it (script
  // file, working directory, environment, exit code, fences) is real.
  RunFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  // A check-only run: -parse ends vrk after compiling, so it exits 0 with the compilation line and
  // never needs the model's time.
  testsupport::VrkStart start;
  start.script = "x = 1\n";
  start.options = {"-npstatus", "-parse"};
  // The name given here appears in the echo line and in the parse report, in place of the default
  // s.vrk that other tests show.
  start.scriptName = "check.vrk";
  ASSERT_TRUE(fx.startVrk(start));
  auto r = fx.finish(20);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Compilation phase successful.\n");
  EXPECT_EQ(r.err, "");
  // The echo line is vrk's own command line: options in the given order, then the script name
  // followed by a blank.
  EXPECT_EQ(fx.echoLine(), "vrk -host " + fx.hostOption() + " -npstatus -parse check.vrk \n");
  // The parse report, then vrk's log-off from the display.
  EXPECT_EQ(fx.displayTranscript(),
            "201 s\"check.vrk\" i-1 s\"VRK file parsed successfully\"\n1\n");
  EXPECT_FALSE(fx.vrkRunning());
  // finish() has ended the run, and a fixture refuses a second startVrk.
  EXPECT_FALSE(fx.startVrk(start));  // one run per fixture
}

TEST(RunFixture, WaitingEndsWhenVrkHasEnded) {
  // Once vrk has ended, a wait for a line that will never come gives up
  // without waiting out its time limit.
  RunFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("x = 1\n", {"-parse"}));
  auto start = std::chrono::steady_clock::now();
  // Each wait here has a 60 s limit. The 30 s bound holds only if both waits give up as soon as
  // vrk is found to have ended, since a parse-only run sends neither a 512 nor a set-value.
  EXPECT_FALSE(fx.waitForDisplay("512", 1, 60));
  EXPECT_FALSE(fx.waitForModel(withoutLineEnd(sv("x", "i1")), 1, 60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(fx.finish(20).exitCode, 0);
}

TEST(RunFixture, OperatorStationOnPeer) {
  // An operator station written on platform::Peer, one small file
  // (tests/support/operator_station.h), is found by a vrk started from a
  // station and gets what the pmxctl stand-in gets: the message texts
  // unstamped, the actions, and the log-off at the end of the run.
  RunFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  // The station joins instance run, and vrk is pointed at it with -instance opsc:run below.
  testsupport::OperatorStation station({"nats://" + fx.hostOption(), "run"});
  ASSERT_TRUE(station.ok()) << station.error();
  ASSERT_TRUE(fx.startVrk("message(\"hi\", 2)\naction(\"open valve\")\nmessage(\"bye\")\n",
                          {"-instance", "opsc:run"}));
  auto r = fx.finish(20);
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, fx.echoLine());  // with a station, the texts go there alone
  // Waits for the four messages the transcript lists: two 205 texts, the 203 action and the
  // log-off 1. message("hi", 2) is rendered as "hi 2" with a line end.
  EXPECT_TRUE(station.waitFor(4, 20000)) << station.transcript();
  EXPECT_EQ(station.transcript(), "205 s\"hi 2\\n\"\n203 s\"open valve\"\n205 s\"bye\\n\"\n1\n");
  // Stamp 0.0 on each message means the station gets them unstamped, unlike the display's @0
  // lines.
  for (const auto& m : station.received()) EXPECT_EQ(m.stamp, 0.0) << m.opcode;
  // All from one sender, vrk, whose log-on found the station.
  ASSERT_FALSE(station.received().empty());
  for (const auto& m : station.received()) EXPECT_EQ(m.sender, station.received()[0].sender);
}

// ======================= runs: every way a run ends =======================

// A `when` on a script variable: never true, and it needs nothing from the
// model, so the error stream holds only the ending's own line.
const std::string kNeverWhen = "x = 0\nwhen (x)\n{x} = 1\nend\n";
const std::string kEveryCount = "n = 0\nevery (10)\nn = n + 1\n{x} = n\nend\n";

TEST(RunPhase, EveryWayARunEnds) {
  runAll({
      {.name = "empty program: the listing and the run start, then exit 0",
       .script = "// only comments\n\n   \n// and blanks\n",
       .display = "512 @0\n"},
      {.name = "run over: 513 at the first watch",
       .script = "{x} = 1\n",
       .display = "512 @0\n508 i1 @0\n513 @0\n",
       .model = sv("x", "i1")},
      {.name = "abort in the main sequence",
       .script = "{x} = 1\nabort\n{x} = 2\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n",
       .model = sv("x", "i1"),
       .out = "Aborting!\n",
       .exitCode = 1},
      {.name = "abort inside an if inside a loop",
       .script = "for (3)\n{x} = 1\nif (1)\nabort\nend\nend\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n",
       .model = sv("x", "i1"),
       .out = "Aborting!\n",
       .exitCode = 1},
      {.name = "abort in a timed block",
       .script = "after (5)\n{x} = 1\nabort\nend\n{x} = 2\n",
       .actions = {display("511"), step(5)},
       .display = "512 @0\n509 i1\n508 i5 @0\n511\n508 i1 @5\n508 i2 @5\n508 i3 @5\n",
       .model = sv("x", "i2") + st("5") + sv("x", "i1"),
       .out = "Aborting!\n",
       .exitCode = 1},
      {.name = "a when that never comes true, ended by the stop message",
       .script = kNeverWhen,
       .actions = {display("511"), stop()},
       .display = "512 @0\n508 i1 @0\n509 i2\n511\n1\n",
       .err = kStopped,
       .exitCode = 1},
      {.name = "the stop message during an every wait",
       .script = kEveryCount,
       .actions = {display("508 i2", 2), step(10), display("508 i2", 3), stop()},
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n508 i2 @0\n"
                  "508 i3 @10\n508 i4 @10\n508 i2 @10\n1\n",
       .model = sv("x", "i1") + st("10") + sv("x", "i2"),
       .err = kStopped,
       .exitCode = 1},
      {.name = "the model leaves during the event phase",
       .script = kNeverWhen,
       .actions = {display("511"), killModel()},
       .display = "512 @0\n508 i1 @0\n509 i2\n511\n1\n",
       .err = kModelGone,
       .exitCode = 1},
      {.name = "the stop message ends an endless goto loop",
       .script = "{x} = 1\nlabel top\nn = n + 1\ngoto top\n",
       .options = {"-nomm"},
       .actions = {model(sv("x", "i1")), stop()},
       .display = "",
       .model = sv("x", "i1"),
       .err = kStopped,
       .exitCode = 1,
       .listed = false},
      {.name = "-nomm: the display gets nothing at all",
       .script = "{x} = 1\nat (0)\n{x} = 2\nend\n",
       .options = {"-nomm"},
       .display = "",
       .model = sv("x", "i1") + sv("x", "i2"),
       .listed = false},
  });
}

TEST(RunPhase, NoModelAtLogOn) {
  RunOptions o;
  o.startModel = false;
  // Without a model, vrk's log-on finds nobody. The run exits 1, and the display gets nothing, not
  // even the run start 512.
  run({.name = "no model: exit 1 right after the echo, nothing to the display",
       .script = "{x} = 1\n",
       .display = "",
       .exitCode = 1,
       .listed = false},
      o);
}

TEST(RunPhase, OperatorStationIsLoggedOffAtEveryEnd) {
  // With -instance opsc:run, vrk finds the operator station. The station's expected transcript is
  // the log-off 1 on every normal end and stays empty after abort.
  const std::vector<std::string> opsc = {"-instance", "opsc:run"};
  runAll({
      {.name = "run over: log-off from the station, 513 to the display",
       .script = "{x} = 1\n",
       .options = opsc,
       .display = "512 @0\n508 i1 @0\n513 @0\n",
       .model = sv("x", "i1"),
       .station = "1\n"},
      {.name = "stop message: log-off from both",
       .script = kNeverWhen,
       .options = opsc,
       .actions = {display("511"), stop()},
       .display = "512 @0\n508 i1 @0\n509 i2\n511\n1\n",
       .err = kStopped,
       .exitCode = 1,
       .station = "1\n"},
      {.name = "model gone: log-off from both",
       .script = kNeverWhen,
       .options = opsc,
       .actions = {display("511"), killModel()},
       .display = "512 @0\n508 i1 @0\n509 i2\n511\n1\n",
       .err = kModelGone,
       .exitCode = 1,
       .station = "1\n"},
      {.name = "abort: neither log-off nor 513",
       .script = "abort\n",
       .options = opsc,
       .display = "512 @0\n508 i1 @0\n",
       .out = "Aborting!\n",
       .exitCode = 1,
       .station = ""},
  });
}

// ======================= runs: listing and line reports =======================

TEST(RunPhase, TypicalRunMessageByMessage) {
  // The example plant, a sender tag from -mid and one from the name, and a
  // block that waits for simulation time.
  const std::string script =
      "{tank.level} = 50\n{XYZ|pump.speed} = 1450\nat (20)\n\t{valve.pos} = 10\nend\n";
  RunOptions o;
  // run() cannot express this case, since it would replace the empty text with kRigModel; the
  // fixture is built here directly instead.
  o.modelToml = "";  // examples/plant.toml
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  testsupport::VrkStart start;
  start.script = script;
  start.options = {"-mid", "ABC"};
  start.scriptName = "plant.vrk";
  ASSERT_TRUE(fx.startVrk(start));
  // The at (20) block must stay pending after the first step to 10 and fire only after the second
  // step. settle() and checks(2) sit between the two steps, so a block that fired too early would
  // show in the transcript.
  for (const auto& a : {display("511"), step(10), settle(), checks(2), step(10)}) {
    perform(fx, a);
    // A fatal failure inside perform() only leaves perform(), so the loop checks for one after
    // each action and stops there.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, "vrk -host " + fx.hostOption() + " -mid ABC plant.vrk \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx.displayTranscript(),
            "515\n"
            "505 s\"plant.vrk\"\n"
            "506 i1 s\"{tank.level} = 50\"\n"
            "506 i2 s\"{XYZ|pump.speed} = 1450\"\n"
            "506 i3 s\"at (20)\"\n"
            "506 i4 s\"\\t{valve.pos} = 10\"\n"
            "506 i5 s\"end\"\n"
            "507\n"
            "512 @0\n"
            "508 i1 @0\n"
            "508 i2 @0\n"
            "509 i3\n"
            "511\n"
            "508 i3 @20\n"
            "508 i4 @20\n"
            "511\n"
            "513 @20\n");
  // ABC comes from -mid. The XYZ| prefix overrides the tag for pump.speed and is not part of the
  // name sent.
  EXPECT_EQ(fx.modelTranscript(), sv("tank.level", "r50", "ABC") +
                                      sv("pump.speed", "r1450", "XYZ") + st("10") + st("10") +
                                      sv("valve.pos", "r10", "ABC"));
  // The start-up check asked for each model variable once, under its tag,
  // before anything was set (in the table's order, which is not at issue).
  std::string transcript = fx.modelTranscript({64, 48});
  std::vector<std::string> queries;
  // Reads lines from the start while they begin with "64 " and stops at the first set-value. A
  // query sent after any set-value would therefore be missing from queries and fail the
  // comparison.
  for (std::size_t k = 0; transcript.compare(k, 3, "64 ") == 0; k = transcript.find('\n', k) + 1) {
    queries.push_back(transcript.substr(k, transcript.find('\n', k) - k));
  }
  std::sort(queries.begin(), queries.end());
  EXPECT_EQ(queries,
            (std::vector<std::string>{"64 \"ABC\" s\"tank.level\"", "64 \"ABC\" s\"valve.pos\"",
                                      "64 \"XYZ\" s\"pump.speed\""}))
      << transcript;
}

TEST(RunPhase, LineReports) {
  runAll({
      {.name = "statements on lines 1, 2 and 4",
       .script = "{x} = 1\n{x} = 2\n\n{x} = 3\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i4 @0\n513 @0\n",
       .model = sv("x", "i1") + sv("x", "i2") + sv("x", "i3")},
      {.name = "a continued line reports its first line; comments and labels",
       .script = "// start\n{x} = 1 + \\\n 2\nlabel here\n{x} = 4\n",
       .display = "512 @0\n508 i2 @0\n508 i4 @0\n508 i5 @0\n513 @0\n",
       .model = sv("x", "i3") + sv("x", "i4")},
      {.name = "no report for end and the linker's statements",
       .script = "for (2)\nif (1)\n{x} = 1\nelse\n{x} = 2\nend\nend\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n"
                  "508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i1 @0\n513 @0\n",
       .model = sv("x", "i1") + sv("x", "i1")},
      {.name = "two statements on one line report the same line",
       .script = "if (1) {x} = 1\n",
       .display = "512 @0\n508 i1 @0\n508 i1 @0\n513 @0\n",
       .model = sv("x", "i1")},
  });
}

// The same script runs twice on fresh fixtures, the second time with a display that takes batches.
// The two transcripts must match line for line, so batching may change only how reports travel.
TEST(RunPhase, ADisplayThatTakesBatchesGetsEveryLineInOrder) {
  // More lines than one batch holds, a message between them, a block that
  // runs at a later simulation time (a new stamp), and waits in between.
  const std::string script =
      "{x} = 1\ni = 0\nwhile (i < 1200)\ni = i + 1\nend\nmessage(\"half way\")\n"
      "at (10)\n{x} = 2\nfor (3)\n{x} = 3\nend\nend\n{x} = 4\n";
  // The lambda shadows the file's run(). It uses EXPECT and returns an empty string on failure,
  // because gtest's ASSERT macros only work in functions returning void.
  auto run = [&](bool batches, std::vector<RecordedMessage>& messages) {
    RunOptions o;
    o.displayTakesBatches = batches;
    RunFixture fx(o);
    EXPECT_TRUE(fx.ok()) << fx.error();
    if (!fx.ok()) return std::string();
    EXPECT_TRUE(fx.startVrk(script));
    for (const auto& a : {display("511"), step(10)}) {
      perform(fx, a);
      if (::testing::Test::HasFatalFailure()) return std::string();
    }
    auto r = fx.finish();
    EXPECT_EQ(r.exitCode, 0) << fx.report();
    messages = fx.displayMessages();
    return fx.displayTranscript();
  };
  std::vector<RecordedMessage> one, batched;
  const std::string alone = run(false, one);
  const std::string inBatches = run(true, batched);
  EXPECT_EQ(inBatches, alone);
  auto countBatched = [](const std::vector<RecordedMessage>& ms) {
    return std::count_if(ms.begin(), ms.end(), [](const RecordedMessage& m) { return m.batched; });
  };
  // A display that offers nothing gets one 508 a line, as always.
  EXPECT_EQ(countBatched(one), 0);
  // Every line report came in a batch: as many as one 508 a line.
  const auto lineReports = std::count_if(one.begin(), one.end(),
                                         [](const RecordedMessage& m) { return m.opcode == 508; });
  EXPECT_GT(lineReports, 2400);
  // Both runs sent the same reports, so the batched run's flagged messages must equal the
  // unbatched run's count of 508s.
  EXPECT_EQ(countBatched(batched), lineReports);
  EXPECT_NE(alone.find("508 i8 @10\n"), std::string::npos) << alone;
}

// The listing splits a line into pieces of 999 characters, and each piece takes its own 506
// number. Lines after a long one are therefore listed under higher numbers than they have in the
// script.
TEST(RunPhase, LongLinesAreListedInPieces) {
  std::string digits;
  // 3000 digits, enough for the 2498 that the longest line needs.
  for (int k = 0; k < 300; ++k) digits += "0123456789";
  // 2 + 2498 = 2500 characters, which split into pieces of 999, 999 and 502.
  const std::string line2500 = "//" + digits.substr(0, 2498);
  const std::string line999 = "//" + digits.substr(0, 997);
  // One character over 999, which gives a piece of 999 and a piece of 1.
  const std::string line1000 = "//" + digits.substr(0, 998);
  const std::string script =
      "x = 1\n" + line2500 + "\n" + line999 + "\n" + line1000 + "\n{x} = 2\n";
  RunOptions o;
  o.modelToml = kRigModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk(script));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  auto s = [](const std::string& text) { return "s\"" + text + "\""; };
  std::string expected = "515\n505 s\"s.vrk\"\n506 i1 s\"x = 1\"\n";
  expected += "506 i2 " + s(line2500.substr(0, 999)) + "\n";
  expected += "506 i3 " + s(line2500.substr(999, 999)) + "\n";
  expected += "506 i4 " + s(line2500.substr(1998)) + "\n";
  // A line of exactly 999 characters fits whole: no empty piece after it.
  expected += "506 i5 " + s(line999) + "\n";
  expected += "506 i6 " + s(line1000.substr(0, 999)) + "\n";
  expected += "506 i7 " + s(line1000.substr(999)) + "\n";
  expected += "506 i8 s\"{x} = 2\"\n507\n";
  std::string transcript = fx.displayTranscript();
  // Only the listing, up to and including 507, is compared; the run part after it is left out.
  EXPECT_EQ(transcript.substr(0, transcript.find("507\n") + 4), expected);
  EXPECT_EQ(line2500.substr(1998).size(), 502u);
  // Comment lines send nothing, so only {x} = 2 reaches the model.
  EXPECT_EQ(fx.setValues(), sv("x", "i2"));
}

TEST(RunPhase, CrLfScriptsAreListedWithoutLineEnds) {
  RunOptions o;
  o.modelToml = kRigModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("{x} = 1\r\n\r\n{x} = 2\r\n"));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(fx.displayTranscript(),
            "515\n505 s\"s.vrk\"\n506 i1 s\"{x} = 1\"\n506 i2 s\"\"\n506 i3 s\"{x} = 2\"\n507\n"
            "512 @0\n508 i1 @0\n508 i3 @0\n513 @0\n");
}

// ======================= runs: timed blocks =======================

TEST(RunPhase, TimedBlocksFollowSimulationTime) {
  runAll({
      {.name = "at (20) runs at 20, not at 10",
       .script = "at (20)\n{x} = 1\nend\n",
       .actions = {display("511"), step(10), settle(), checks(2), step(10)},
       .display = "512 @0\n509 i1\n511\n508 i1 @20\n508 i2 @20\n511\n513 @20\n",
       .model = st("10") + st("10") + sv("x", "i1")},
      {.name = "after counts from the run's start, at from time 0",
       .script = "after (15)\n{x} = 2\nend\nat (110)\n{x} = 1\nend\n",
       .actions = {display("511"), step(5), settle(), checks(2), step(5), model(sv("x", "i1")),
                   settle(), checks(2), step(5)},
       .display = "512 @100\n509 i1\n509 i4\n511\n508 i4 @110\n508 i5 @110\n511\n"
                  "508 i1 @115\n508 i2 @115\n511\n513 @115\n",
       .model = st("100") + st("5") + st("5") + sv("x", "i1") + st("5") + sv("x", "i2"),
       .startTime = 100},
      {.name = "when fires on a model variable that moves with time",
       .script = "when ({clock} >= 30)\n{x} = 1\nend\n",
       .actions = {display("511"), step(20), settle(), checks(2), step(20)},
       .display = "512 @0\n509 i1\n511\n508 i1 @40\n508 i2 @40\n511\n513 @40\n",
       .model = st("20") + st("20") + sv("x", "i1")},
      {.name = "when fires on a value set from outside",
       .script = "when ({x} == 5)\n{x} = 6\nend\n",
       .actions = {display("511"), send({"0x10000", "48", "s:x", "i:5"})},
       .display = "512 @0\n509 i1\n511\n508 i1 @0\n508 i2 @0\n511\n513 @0\n",
       .model = sv("x", "i5") + sv("x", "i6")},
      {.name = "after (0) runs right after the main sequence",
       .script = "after (0)\n{x} = 1\nend\n{x} = 2\n",
       .display = "512 @0\n509 i1\n508 i4 @0\n508 i1 @0\n508 i2 @0\n511\n513 @0\n",
       .model = sv("x", "i2") + sv("x", "i1")},
      {.name = "an at time already past runs at the first check",
       .script = "at (3)\n{x} = 1\nend\n",
       .display = "512 @5\n509 i1\n508 i1 @5\n508 i2 @5\n511\n513 @5\n",
       .model = st("5") + sv("x", "i1"),
       .startTime = 5},
      {.name = "two blocks due at the same check run in registration order",
       .script = "at (10)\n{x} = 1\nend\nat (10)\n{x} = 2\nend\n",
       .actions = {display("511"), step(10)},
       .display = "512 @0\n509 i1\n509 i4\n511\n508 i1 @10\n508 i2 @10\n511\n"
                  "508 i4 @10\n508 i5 @10\n511\n513 @10\n",
       .model = st("10") + sv("x", "i1") + sv("x", "i2")},
      {.name = "a timed statement inside a block is registered when the block runs",
       .script = "at (10)\n{x} = 1\nafter (0)\n{x} = 2\nend\nend\n",
       .actions = {display("511"), step(10)},
       .display = "512 @0\n509 i1\n511\n508 i1 @10\n508 i2 @10\n509 i3\n511\n"
                  "508 i3 @10\n508 i4 @10\n511\n513 @10\n",
       .model = st("10") + sv("x", "i1") + sv("x", "i2")},
      {.name = "stop ends the main sequence; a registered block still runs",
       .script = "at (10)\n{x} = 2\nend\n{x} = 1\nstop\n{x} = 3\n",
       .actions = {display("511"), step(10)},
       .display = "512 @0\n509 i1\n508 i4 @0\n508 i5 @0\n511\n508 i1 @10\n508 i2 @10\n511\n"
                  "513 @10\n",
       .model = sv("x", "i1") + st("10") + sv("x", "i2")},
      {.name = "stop inside a block ends only that block",
       .script = "at (0)\n{x} = 1\nstop\n{x} = 2\nend\n{x} = 3\n",
       .display = "512 @0\n509 i1\n508 i6 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n511\n513 @0\n",
       .model = sv("x", "i3") + sv("x", "i1")},
  });
}

// ======================= runs: control flow =======================

TEST(RunPhase, ControlFlowShowsInSetValues) {
  // for (2.9) makes two passes. An if takes its condition's integer view: 0.5, -0.5 and "0.9x" are
  // false, while 1.5, -1.5 and "2abc" are true. Values are converted to the variable's own type
  // when sent: 2.6 and -2.6 become integers 2 and -2, and both 7 and "7" become real 7. A for or
  // forlist left by break keeps its position, and when reached again it goes on from there.
  runAll({
      {.name = "for: 2.9 passes twice, 0 and -2 never, 3 three times",
       .script = "for (2.9)\n{x} = 9\nend\nfor (0)\n{x} = 8\nend\nfor (-2)\n{x} = 7\nend\n"
                 "i = 0\nfor (3)\ni = i + 1\n{x} = i\nend\n",
       .model = sv("x", "i9") + sv("x", "i9") + sv("x", "i1") + sv("x", "i2") + sv("x", "i3")},
      {.name = "for left by break goes on counting when reached again",
       .script = "k = 0\nlabel again\nfor (5)\nk = k + 1\n{x} = k\nif (k == 2) break\nend\n"
                 "if (k < 4) goto again\n",
       .model = sv("x", "i1") + sv("x", "i2") + sv("x", "i3") + sv("x", "i4") + sv("x", "i5")},
      {.name = "while",
       .script = "i = 0\nwhile (i < 3)\ni = i + 1\n{x} = i\nend\n",
       .model = sv("x", "i1") + sv("x", "i2") + sv("x", "i3")},
      {.name = "if: a condition is its integer view",
       .script = "if (0.5)\n{x} = 1\nend\nif (1.5)\n{x} = 2\nend\nif (\"2abc\")\n{x} = 3\nend\n"
                 "if (\"0.9x\")\n{x} = 4\nend\nif (-0.5)\n{x} = 5\nend\nif (-1.5)\n{x} = 6\nend\n",
       .model = sv("x", "i2") + sv("x", "i3") + sv("x", "i6")},
      {.name = "if, elseif, else",
       .script = "i = 0\nwhile (i < 3)\ni = i + 1\nif (i == 1)\n{x} = 10\nelseif (i == 2)\n"
                 "{x} = 20\nelse\n{x} = 30\nend\nend\n",
       .model = sv("x", "i10") + sv("x", "i20") + sv("x", "i30")},
      {.name = "goto skips forward",
       .script = "goto skip\n{x} = 1\nlabel skip\n{x} = 2\n",
       .model = sv("x", "i2")},
      {.name = "forlist with a loop variable, in the model's order",
       .script = "forlist ({units}, u)\n{s} = u\nend\n",
       .model = sv("s", "s\"T-101\"") + sv("s", "s\"P-101\"") + sv("s", "s\"V-101\""),
       .err = unknownVariables({"units"})},
      {.name = "forlist without one assigns list",
       .script = "forlist ({units})\n{s} = list\nend\n",
       .model = sv("s", "s\"T-101\"") + sv("s", "s\"P-101\"") + sv("s", "s\"V-101\""),
       .err = unknownVariables({"units"})},
      {.name = "forlist over an empty list or a script variable runs no pass",
       .script = "forlist ({none})\n{x} = 1\nend\nforlist (y)\n{x} = 2\nend\n{x} = 3\n",
       .model = sv("x", "i3"),
       .err = unknownVariables({"none"})},
      {.name = "forlist left by break and reached again goes on in the list",
       .script = "k = 0\nlabel again\nforlist ({units}, u)\nk = k + 1\n{s} = u\nif (k == 1) break\n"
                 "end\nif (k == 1) goto again\n",
       .model = sv("s", "s\"T-101\"") + sv("s", "s\"P-101\"") + sv("s", "s\"V-101\""),
       .err = unknownVariables({"units"})},
      {.name = "values go out in the model variable's own type",
       .script = "{r} = 7\n{r} = \"7\"\n{x} = 2.6\n{x} = -2.6\n{s} = \"abc\"\n{t} = 0.5\n",
       .model = sv("r", "r7") + sv("r", "r7") + sv("x", "i2") + sv("x", "i-2") +
                sv("s", "s\"abc\"") + sv("t", "r0.5")},
      {.name = "names with parts in angle brackets",
       .script = "n = \"x\"\n{<n>} = 4\n",
       .model = sv("x", "i4")},
      {.name = "every with break: one pass per period of simulation time",
       .script = "n = 0\nevery (10)\nn = n + 1\n{x} = n\nif (n == 3)\nbreak\nend\nend\n",
       .actions = {display("508 i2", 2), step(10), display("508 i2", 3), step(10)},
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @0\n508 i5 @0\n508 i2 @0\n"
                  "508 i3 @10\n508 i4 @10\n508 i5 @10\n508 i2 @10\n"
                  "508 i3 @20\n508 i4 @20\n508 i5 @20\n508 i6 @20\n513 @20\n",
       .model = sv("x", "i1") + st("10") + sv("x", "i2") + st("10") + sv("x", "i3")},
  });
}

// Arithmetic on script variables as a loop does it many times over: a name
// read before it is bound and after, a string read for its number, an
// unknown name, a comparison and a division by zero as values.
TEST(RunPhase, ArithmeticOnScriptVariablesInLoops) {
  // a starts as "12abc", read as 12, so the three passes send 13, 14 and 15. i / 0 gives 0, and i
  // == 3 gives 1. The unbound name reads as 0, so n is 2. a / 2 is 7.5, sent as the string "7.5"
  // because s is a string variable.
  run({.name = "loop arithmetic",
       .script = "a = \"12abc\"\ni = 0\nwhile (i < 3)\ni = i + 1\na = a + 1\n{x} = a\nend\n"
                 "{r} = i / 0\n{x} = i == 3\nn = nothing + 2\n{x} = n\n{s} = a / 2\n",
       .model = sv("x", "i13") + sv("x", "i14") + sv("x", "i15") + sv("r", "r0") + sv("x", "i1") +
                sv("x", "i2") + sv("s", "s\"7.5\"")});
}

// A line of many terms compiles to a tree as deep as the line is long:
// evaluating it must neither exhaust the stack nor change what it computes,
// in an assignment and in a condition, with a name among the terms.
TEST(RunPhase, ExpressionsDeeperThanTheStackAreEvaluated) {
  // sum is 1 followed by 299999 "+1" terms, 300000 in all. difference is -a minus 299999, which
  // with a = 2 is -300001. That is below a, so {r} gets 2.
  std::string sum = "1";
  std::string difference = "-a";
  for (int i = 1; i < 300000; ++i) {
    sum += "+1";
    difference += "-1";
  }
  run({.name = "deep expressions",
       .script = "a = 2\n{x} = " + sum + "\nif (" + difference + " < a) {r} = a\nend\n",
       .model = sv("x", "i300000") + sv("r", "r2")});
}

TEST(RunPhase, UnknownModelVariablesAreListed) {
  RunOptions o;
  o.modelToml = kRigModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  // x is in kRigModel, so only nosuch and other are listed. {x} = {nosuch} + 7 must still send 7.
  ASSERT_TRUE(fx.startVrk("{nosuch} = 1\n{x} = {nosuch} + 7\n{other} = 3\n"));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  // Listed in the table's walk order: registered nosuch, x, other; walked
  // other, nosuch.
  EXPECT_EQ(r.err, unknownVariables({"other", "nosuch"}));
  // The run goes on and an unknown variable reads as 0. Whatever is sent for
  // the unknown names, a set-value always carries a name and a value.
  EXPECT_NE(fx.setValues().find(sv("x", "i7")), std::string::npos) << fx.setValues();
  // Each set-value the model received, for known and unknown names alike, must have exactly two
  // items.
  for (const auto& m : fx.modelMessages()) {
    if (m.opcode == 48) {
      EXPECT_EQ(m.items.size(), 2u) << testsupport::renderModelLine(m);
    }
  }
}

TEST(RunPhase, CheckWaitsUntilTheSimulationRuns) {
  // Frozen at start-up: the check runs when the status turns non-zero.
  RunOptions o;
  o.modelToml = kRigModel;
  // --status 0 starts the model frozen. Two checks pass with nothing on the error stream, so the
  // unknown-variable check for nosuch has not run yet.
  o.modelArgs = {"--status", "0"};
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("{nosuch} = 1\nwhen ({x} == 5)\n{x} = 6\nend\n"));
  for (const auto& a : {display("511"), settle(), checks(2)}) {
    perform(fx, a);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  EXPECT_EQ(fx.vrkErr(), "");
  // Opcode 1002 to the model's address starts the simulation. The set of x to 5 then fires the
  // when, which lets the run end.
  ASSERT_TRUE(fx.send({"0x10000", "1002"}));  // run
  ASSERT_TRUE(fx.send({"0x10000", "48", "s:x", "i:5"}));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.err, unknownVariables({"nosuch"}));
}

// ======================= runs that need the commands =======================

TEST(RunCommands, TypicalRunOfTheOverview) {
  const std::string script = "{tank.level} = 50\nwait(10)\nat (20)\n\t{valve.pos} = 10\nend\n";
  RunOptions o;
  o.modelToml = "";  // examples/plant.toml
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  testsupport::VrkStart start;
  start.script = script;
  start.options = {"-mid", "ABC"};
  start.scriptName = "plant.vrk";
  ASSERT_TRUE(fx.startVrk(start));
  for (const auto& a : {display("508 i2"), step(10), display("511"), step(10)}) {
    perform(fx, a);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, "vrk -host " + fx.hostOption() + " -mid ABC plant.vrk \n");
  EXPECT_EQ(r.err, "");
  // listing() builds the expected 515-to-507 block for the script, so only the run part is written
  // out here.
  EXPECT_EQ(fx.displayTranscript(), listing("plant.vrk", script) +
                                        "512 @0\n508 i1 @0\n508 i2 @0\n509 i3\n511\n"
                                        "508 i3 @20\n508 i4 @20\n511\n513 @20\n");
  EXPECT_EQ(fx.modelTranscript(),
            sv("tank.level", "r50", "ABC") + st("10") + st("10") + sv("valve.pos", "r10", "ABC"));
}

TEST(RunCommands, WaitsAndEveryLoopsFollowSimulationTime) {
  // wait(2.5) begun at 0 stays open at 1 and 2 and ends at 3, the first report at or past 2.5. In
  // the every case starting at 100, passes fall at 100, 110 and 120. The third pass waits 11 s
  // until 131, so the pass due at 130 is late and runs at once at 131. The next pass stays on
  // schedule at 140, after a step of 9. The at (5) block waits until the main wait ends at 10 and
  // runs after {x} = 2.
  runAll({
      {.name = "wait(2.5) ends at the first report 2.5 s or more later",
       .script = "{x} = 1\nwait(2.5)\n{x} = 2\n",
       .actions = {display("508 i2"), step(1), settle(), step(1), settle(), step(1)},
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n508 i3 @3\n513 @3\n",
       .model = sv("x", "i1") + st("1") + st("1") + st("1") + sv("x", "i2")},
      {.name = "a block never starts while the main sequence waits",
       .script = "at (5)\n{x} = 1\nend\nwait(10)\n{x} = 2\n",
       .actions = {display("508 i4"), step(5), settle(), step(5)},
       .display = "512 @0\n509 i1\n508 i4 @0\n508 i5 @10\n508 i1 @10\n508 i2 @10\n511\n513 @10\n",
       .model = st("5") + st("5") + sv("x", "i2") + sv("x", "i1")},
      {.name = "every keeps its schedule: a late pass runs at once",
       .script = "n = 0\nevery (10)\nn = n + 1\n{t} = time\nif (n == 3)\nwait(11)\nend\n"
                 "if (n == 5)\nbreak\nend\nend\n",
       .actions = {display("508 i2", 2), step(10), display("508 i2", 3), step(10),
                   display("508 i6"), step(11), display("508 i2", 5), step(9)},
       .model = st("100") + sv("t", "r100") + st("10") + sv("t", "r110") + st("10") +
                sv("t", "r120") + st("11") + sv("t", "r131") + st("9") + sv("t", "r140"),
       .startTime = 100},
      {.name = "the stop message in the middle of a wait",
       .script = "{x} = 1\nwait(100)\n{x} = 2\n",
       .actions = {display("508 i2"), stop()},
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n1\n",
       .model = sv("x", "i1"),
       .err = kStopped,
       .exitCode = 1},
  });
}

TEST(RunCommands, OutputGoesToTheRightPlaces) {
  // By default, message formats 0.1234567891 as 0.12345679; with SIMRIG_PREC set to 3 it becomes
  // 0.123. The text goes to standard output and, as a 205, to the display. With an operator
  // station, the text goes to the station and the display but not to standard output, and action
  // sends its 203 to the station only.
  runAll({
      {.name = "message: standard output and the display",
       .script = "message(\"level\", 2, 0.1234567891)\n",
       .display = "512 @0\n508 i1 @0\n205 s\"level 2 0.12345679\\n\" @0\n513 @0\n",
       .out = "level 2 0.12345679\n"},
      {.name = "message with SIMRIG_PREC",
       .script = "message(\"level\", 2, 0.1234567891)\n",
       .display = "512 @0\n508 i1 @0\n205 s\"level 2 0.123\\n\" @0\n513 @0\n",
       .out = "level 2 0.123\n",
       .env = {{"SIMRIG_PREC", "3"}}},
      {.name = "message with an operator station goes there, not to standard output",
       .script = "message(\"hi\")\naction(\"open valve\")\n",
       .options = {"-instance", "opsc:run"},
       .display = "512 @0\n508 i1 @0\n205 s\"hi\\n\" @0\n508 i2 @0\n513 @0\n",
       .station = "205 s\"hi\\n\"\n203 s\"open valve\"\n1\n"},
      {.name = "kill is not available",
       .script = "kill(3)\nkill(\"x\")\n",
       .display = "512 @0\n508 i1 @0\n508 i2 @0\n513 @0\n",
       .out = "Option not implemented on NT yet\n"},
  });
}

TEST(RunCommands, ModelCommands) {
  // ramp({r}, 10, 5, 1) reaches 10 over 5 s in steps of 1 s: 2, 4, 6, 8, then the end value 10. A
  // jump of 3 s sends the three missed steps 2, 4 and 6 at once, all stamped 3. malfunction goes
  // out as opcode 1010, which shows only because modelOpcodes adds it to 48. get({x}) reads 42.7
  // from standard input and sends the integer 42.
  runAll({
      {.name = "ramp: equal steps, then the end value once, with reports 1, 2.., 3",
       .script = "ramp({r}, 10, 5, 1)\n",
       .actions = {display("510 i1 i1"), step(1), model(sv("r", "r2")), step(1),
                   model(sv("r", "r4")), step(1), model(sv("r", "r6")), step(1),
                   model(sv("r", "r8")), step(1)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i2 @1\n510 i1 i2 @2\n510 i1 i2 @3\n"
                  "510 i1 i2 @4\n510 i1 i3 @5\n513 @5\n",
       .model = st("1") + sv("r", "r2") + st("1") + sv("r", "r4") + st("1") + sv("r", "r6") +
                st("1") + sv("r", "r8") + st("1") + sv("r", "r10")},
      {.name = "ramp: a late report sends the missed steps one after another; "
               "the first step at or past the end sends the end value",
       .script = "ramp({r}, 10, 5, 1)\n",
       .actions = {display("510 i1 i1"), step(3), model(sv("r", "r6")), step(2)},
       .display = "512 @0\n508 i1 @0\n510 i1 i1 @0\n510 i1 i2 @3\n510 i1 i2 @3\n510 i1 i2 @3\n"
                  "510 i1 i3 @5\n513 @5\n",
       .model = st("3") + sv("r", "r2") + sv("r", "r4") + sv("r", "r6") + st("2") + sv("r", "r10")},
      {.name = "send and obtain use the message table; get reads standard input",
       .script = "send(nosuch, 1)\nsend(malfunction, \"leak\", 0.5)\nobtain(name, get_model)\n"
                 "{s} = name\nget({x})\nget(y)\n{s} = y\n",
       .options = {"-mid", "OPS"},
       .model = "1010 \"OPS\" s\"leak\" r0.5\n" + sv("s", "s\"rig\"", "OPS") +
                sv("x", "i42", "OPS") + sv("s", "s\"abc\"", "OPS"),
       .input = "42.7\nabc\n",
       .modelOpcodes = {48, 1010}},
  });
}

TEST(RunCommands, LogFileGetsTheMessageOutput) {
  RunOptions o;
  o.modelToml = kRigModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  // -log run.log copies the message output into that file in the run's directory, and {x} = 1
  // writes nothing there. Standard output still gets the echo line followed by the same texts.
  ASSERT_TRUE(fx.startVrk("message(\"a\", 1)\n{x} = 1\nmessage(\"b\")\n", {"-log", "run.log"}));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.out, fx.echoLine() + "a 1\nb\n");
  EXPECT_EQ(fx.readFile("run.log"), "a 1\nb\n");
}

}  // namespace
