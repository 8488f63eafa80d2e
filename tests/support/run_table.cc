/*
 * Renders the text that vrk's peers record and runs table-driven vrk cases against a RunFixture.
 * The string helpers build expected set-values, time steps, text items and the display's script
 * listing, rendering text through renderItem. The small constructors fill Action records, and
 * perform turns each one into a fixture wait, step, message or sleep, asserting on it. runCase
 * builds a fresh fixture, may step the model first, starts vrk, performs the actions in order,
 * then compares exit code, output, transcripts and files.
 */
#include "run_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

const char* const kStopped = "vrk: Execution stopped - aborting!\n";
const char* const kModelGone = "vrk: Model process has terminated - aborting!\n";

std::string unknownVariables(const std::vector<std::string>& names) {
  std::string out =
      "\nvrk: The following model variables are not known,\n"
      "     or have invalid types:\n\n";
  // Each name goes on its own line, indented one space and in braces: {"a", "b"} appends " {a}\n
  // {b}\n" after the heading.
  for (const auto& n : names) out += " {" + n + "}\n";
  return out;
}

std::string sv(const std::string& name, const std::string& value, const std::string& tag) {
  // With the header's default tag, sv("x", "i1") gives `48 "   " s"x" i1` and a line end; `value`
  // is written as it is, item prefix included.
  return "48 \"" + tag + "\" s\"" + name + "\" " + value + "\n";
}

std::string st(const std::string& seconds) {
  // st("10") gives `1006 "   " r10` and a line end: opcode 1006, a three-space tag and the seconds
  // as an r item.
  return "1006 \"   \" r" + seconds + "\n";
}

std::string text(const std::string& s) {
  RecordedItem item;
  item.kind = 's';
  item.text = s;
  // Escaping is left to renderItem, so expected text matches the recorders' output exactly.
  return renderItem(item);
}

std::string listing(const std::string& name, const std::string& script) {
  std::string out = "515\n505 " + text(name) + "\n";
  int n = 0;
  // Splits on '\n' and numbers lines from i1. A final line end adds no empty line, because start
  // then equals the size; "a\nb" and "a\nb\n" both give two 506 lines, and an empty script gives
  // none.
  for (std::size_t start = 0; start < script.size();) {
    std::size_t nl = script.find('\n', start);
    if (nl == std::string::npos) nl = script.size();
    out += "506 i" + std::to_string(++n) + " " + text(script.substr(start, nl - start)) + "\n";
    start = nl + 1;
  }
  return out + "507\n";
}

std::string withoutLineEnd(const std::string& line) {
  // Only one final '\n' is removed: "x\n\n" becomes "x\n", and an empty line stays empty.
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

Action display(const std::string& line, int count) {
  return {Action::Display, withoutLineEnd(line), count};
}
Action model(const std::string& line, int count) {
  return {Action::Model, withoutLineEnd(line), count};
}
Action step(double seconds) {
  return {Action::Step, "", 1, seconds};
}
Action settle() {
  return {Action::Settle};
}
Action checks(int n) {
  return {Action::Checks, "", n};
}
Action stop() {
  return {Action::Stop};
}
Action killModel() {
  return {Action::KillModel};
}
Action send(std::vector<std::string> args) {
  return {Action::Send, "", 1, 0, std::move(args)};
}
Action alive(double seconds) {
  return {Action::Alive, "", 1, seconds};
}

void perform(RunFixture& fx, const Action& a) {
  switch (a.kind) {
    case Action::Display:
      // A failed ASSERT here returns only from perform; runCase checks for the fatal failure
      // itself.
      ASSERT_TRUE(fx.waitForDisplay(a.text, a.count)) << "waiting for " << a.text << "\n"
                                                      << fx.report();
      break;
    case Action::Model:
      ASSERT_TRUE(fx.waitForModel(a.text, a.count)) << "waiting for " << a.text << "\n"
                                                    << fx.report();
      break;
    case Action::Step:
      ASSERT_TRUE(fx.step(a.seconds)) << fx.report();
      break;
    case Action::Settle:
      ASSERT_TRUE(fx.waitForTimeQuery()) << fx.report();
      break;
    case Action::Checks: {
      auto count = [](const std::vector<RecordedMessage>& ms) {
        return std::count_if(ms.begin(), ms.end(),
                             [](const RecordedMessage& m) { return m.opcode == 511; });
      };
      // The baseline is taken before waiting, so the wait is relative: with 3 checks (511) already
      // seen and a.count 2, it waits until 5 are recorded.
      auto seen = count(fx.displayMessages());
      ASSERT_TRUE(fx.waitForDisplay([&](const std::vector<RecordedMessage>& ms) {
        return count(ms) >= seen + a.count;
      })) << fx.report();
      break;
    }
    case Action::Stop:
      ASSERT_TRUE(fx.sendStop());
      break;
    case Action::KillModel:
      ASSERT_TRUE(fx.killModel());
      break;
    case Action::Send:
      ASSERT_TRUE(fx.send(a.args));
      break;
    case Action::Alive:
    // Alive and Pause both sleep for a.seconds of wall-clock time; only Alive then requires vrk to
    // still be running.
    case Action::Pause:
      std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
      if (a.kind == Action::Alive) {
        ASSERT_TRUE(fx.vrkRunning()) << fx.report();
      }
      break;
  }
}

void runCase(const RunCase& c, RunOptions options) {
  SCOPED_TRACE(c.name);
  // options is a copy, so enabling the operator station only when the case expects station output
  // leaves the caller's options unchanged.
  options.operatorStation = c.station.has_value();
  RunFixture fx(options);
  ASSERT_TRUE(fx.ok()) << fx.error();
  if (c.startTime > 0) {
    ASSERT_EQ(fx.step(c.startTime), c.startTime);
  }
  VrkStart start;
  start.script = c.script;
  start.options = c.options;
  start.input = c.input;
  start.env = c.env;
  start.scriptName = c.scriptName;
  ASSERT_TRUE(fx.startVrk(start));
  for (const auto& a : c.actions) {
    perform(fx, a);
    // Stops the case at the first fatal failure, so later actions and the final comparisons never
    // run against a broken run.
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto r = fx.finish();
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, c.exitCode) << fx.report();
  // The fixture's echoed command line always comes first on standard output, so it is prefixed to
  // the expected text.
  EXPECT_EQ(r.out, fx.echoLine() + c.out);
  EXPECT_EQ(r.err, c.err);
  if (c.display) {
    EXPECT_EQ(fx.displayTranscript(), (c.listed ? listing(c.scriptName, c.script) : "") + *c.display);
  }
  // An empty modelOpcodes compares the default transcript; otherwise only the listed opcodes are
  // shown.
  EXPECT_EQ(c.modelOpcodes.empty() ? fx.modelTranscript() : fx.modelTranscript(c.modelOpcodes),
            c.model);
  if (c.station) {
    EXPECT_EQ(fx.operatorTranscript(), *c.station);
  }
  for (const auto& [name, content] : c.files) EXPECT_EQ(fx.readFile(name), content) << name;
}

void runCases(const std::vector<RunCase>& cases, const RunOptions& options) {
  // Every case gets its own fixture with the same options, and a fatal failure returns only from
  // runCase, so the remaining cases still run.
  for (const auto& c : cases) runCase(c, options);
}

}  // namespace testsupport
