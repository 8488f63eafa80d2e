// vrk -notes against the real model (step mode) and a pmxctl status
// display: what the run waits for, on the error stream. Without the option
// the output stays exactly what it always was; with it, notes come when the
// main sequence ends with blocks pending or ramps running, after a quiet
// stretch of wall-clock time, and before the line of a stopped run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"
#include "run_table.h"

namespace {

using namespace testsupport;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
)";

const std::string kNote = "vrk: note: ";
const std::string kEnded =
    kNote + "the main sequence has ended; the run goes on while these are pending:\n";
const std::string kStoppedNote = kNote + "the run was stopped while these were pending:\n";
std::string quietNote(int seconds) {
  return kNote + "nothing has happened for " + std::to_string(seconds) +
         " s of wall-clock time; the run waits for:\n";
}
std::string item(int line, const std::string& kind, const std::string& detail) {
  return kNote + "  line " + std::to_string(line) + ": " + kind + " (" + detail + ")\n";
}

// A ramp, a when block that never holds, an at block far ahead and an
// mramp: none of them ends, since time moves only when the test steps the model.
const std::string kPending =
    "ramp({r}, 10, 1000, 1)\nwhen (x)\n{x} = 2\nend\nat (100000)\n{x} = 1\nend\nx = 0\n"
    "mramp({r}, 5, 500, 1)\n";
const std::string kPendingItems = item(1, "ramp", "{r} to 10 by 1000 s") +
                                  item(2, "when block", "condition not yet true") +
                                  item(5, "at block", "due at 100000 s of simulation time") +
                                  item(9, "mramp", "{r} to 5 by 500 s");

void runAll(const std::vector<RunCase>& cases) {
  RunOptions o;
  o.modelToml = kModel;
  runCases(cases, o);
}

TEST(RunNotes, OnlyWithTheOptionAndOnlyWhileSomethingIsPending) {
  runAll({
      {.name = "without -notes: only the stop line",
       .script = kPending,
       .actions = {display("511"), stop()},
       .err = kStopped,
       .exitCode = 1},
      {.name = "-notes: the end of the main sequence, then the stop, items in line order",
       .script = kPending,
       .options = {"-notes"},
       .actions = {display("511"), stop()},
       .err = kEnded + kPendingItems + kStoppedNote + kPendingItems + kStopped,
       .exitCode = 1},
      {.name = "-notes: the model leaves while the blocks wait",
       .script = kPending,
       .options = {"-NOTES"},
       .actions = {display("511"), killModel()},
       .err = kEnded + kPendingItems + kStoppedNote + kPendingItems + kModelGone,
       .exitCode = 1},
      {.name = "-notes: nothing pending, nothing said",
       .script = "{x} = 1\n",
       .options = {"-notes"},
       .display = "512 @0\n508 i1 @0\n513 @0\n",
       .model = sv("x", "i1")},
      {.name = "-notes: an at block that comes due; the run ends as without notes",
       .script = "at (5)\n{x} = 1\nend\n",
       .options = {"-notes"},
       .actions = {display("511"), step(5)},
       .display = "512 @0\n509 i1\n511\n508 i1 @5\n508 i2 @5\n511\n513 @5\n",
       .model = st("5") + sv("x", "i1"),
       .err = kEnded + item(1, "at block", "due at 5 s of simulation time")},
      {.name = "-notes: a block that ran in the first pass is not listed",
       .script = "x = 0\nafter (0)\n{x} = 1\nend\nwhen (x == 5)\n{x} = 2\nend\n",
       .options = {"-notes"},
       .actions = {display("511"), stop()},
       .model = sv("x", "i1"),
       .err = kEnded + item(5, "when block", "condition not yet true") + kStoppedNote +
              item(5, "when block", "condition not yet true") + kStopped,
       .exitCode = 1},
  });
}

// Waits until vrk's error stream holds `text`; false after `seconds` or
// once vrk has ended without it.
bool waitForErr(RunFixture& fx, const std::string& text, double seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fx.vrkErr().find(text) != std::string::npos) return true;
    if (!fx.vrkRunning()) return fx.vrkErr().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The quiet stretch is shortened to a second through the environment; the
// note comes once per stretch, names the wait a sequence stands in, and
// also comes in the event phase while only a when block is pending.
TEST(RunNotes, QuietStretchIsNotedOnce) {
  struct Case {
    const char* name;
    std::string script;
    std::string before;  // what the error stream holds before the quiet note
    std::string items;   // the items of the quiet note and of the stop note
  };
  const std::vector<Case> cases = {
      {"a wait in the main sequence", "{x} = 1\nwait(1000)\n{x} = 2\n", "",
       item(2, "wait", "1000 s of simulation time")},
      {"a wall-clock wait in a timed block", "after (0)\nwait(1000, 1)\nend\n", "",
       item(1, "after block", "its block is running") +
           item(2, "wait", "1000 s of wall-clock time")},
      {"the event phase with a when block", "x = 0\nwhen (x)\n{x} = 1\nend\n",
       kEnded + item(2, "when block", "condition not yet true"),
       item(2, "when block", "condition not yet true")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.modelToml = kModel;
    RunFixture fx(o);
    ASSERT_TRUE(fx.ok()) << fx.error();
    VrkStart start;
    start.script = c.script;
    start.options = {"-notes", "-nomm"};
    start.env = {{"VRK_NOTES_QUIET_SECONDS", "1"}};
    ASSERT_TRUE(fx.startVrk(start));
    ASSERT_TRUE(waitForErr(fx, quietNote(1))) << fx.report();
    // Two more quiet seconds: still one note for this stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(fx.sendStop());
    VrkOutcome r = fx.finish();
    EXPECT_EQ(r.exitCode, 1) << fx.report();
    EXPECT_EQ(r.err, c.before + quietNote(1) + c.items + kStoppedNote + c.items + kStopped)
        << fx.report();
  }
}

}  // namespace
