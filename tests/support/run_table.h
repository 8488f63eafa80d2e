// Runs as tables: a case is a script, what the test does while vrk runs
// (wait for a display or model line, step the model, stop, kill the model,
// send a message), and the transcripts that must result. Shared by the run
// and command tests so that a case reads the same in both.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace testsupport {

/// vrk's line when it is stopped by the stop message, and when the model
/// leaves in the middle of a run.
extern const char* const kStopped;
extern const char* const kModelGone;

/// vrk's list of model variables the model does not know, as printed at the
/// end of the start-up check.
std::string unknownVariables(const std::vector<std::string>& names);

/// A set-value as the model records it: `48 "TAG" s"name" VALUE` and a line end.
std::string sv(const std::string& name, const std::string& value, const std::string& tag = "   ");
/// A step of the model's time as the model records it.
std::string st(const std::string& seconds);
/// A text item as the recorders render it: `s"..."` with JSON escapes.
std::string text(const std::string& s);
/// `line` without its final line end, as the waits take a line.
std::string withoutLineEnd(const std::string& line);
/// What the status display receives for the listing of `script` under
/// `name`: lines as they are, numbered from 1.
std::string listing(const std::string& name, const std::string& script);

/// One thing a test does while vrk runs. A failed wait is a fatal failure
/// with the fixture's report.
struct Action {
  enum Kind { Display, Model, Step, Settle, Checks, Stop, KillModel, Send, Alive, Pause } kind;
  std::string text = "";
  int count = 1;
  double seconds = 0;
  std::vector<std::string> args = {};
};

/// Wait until the display has received `line` (without `@stamp`: any stamp)
/// `count` times.
Action display(const std::string& line, int count = 1);
/// Wait until the model has received `line` (as sv() writes it) `count` times.
Action model(const std::string& line, int count = 1);
Action step(double seconds);
/// Wait until vrk has asked for the time since the last step.
Action settle();
/// Wait for `n` more checks of pending timed blocks (511) than seen so far.
Action checks(int n);
Action stop();
Action killModel();
/// Send one message with pmxctl (send DEST OPCODE ITEMS...).
Action send(std::vector<std::string> args);
/// vrk must still be running after `seconds` of wall-clock time.
Action alive(double seconds);

void perform(RunFixture& fx, const Action& a);

/// One run, compared whole.
struct RunCase {
  std::string name;
  std::string script;
  std::vector<std::string> options = {};
  std::vector<Action> actions = {};
  /// What the display receives after the listing; nullopt: not compared.
  std::optional<std::string> display = std::nullopt;
  /// The model's set-values and steps (modelTranscript()).
  std::string model = "";
  /// Standard output after the echoed command line.
  std::string out = "";
  std::string err = "";
  int exitCode = 0;
  /// False when nothing, not even the listing, reaches the display.
  bool listed = true;
  /// The model is stepped to this time before vrk starts.
  double startTime = 0;
  /// What the operator station receives; nullopt: no operator station.
  std::optional<std::string> station = std::nullopt;
  std::map<std::string, std::string> env = {};
  std::string input = "";
  std::string scriptName = "s.vrk";
  /// The opcodes `model` shows; empty: set-values and steps.
  std::set<long long> modelOpcodes = {};
  /// Files in the run's directory and what they must hold afterwards.
  std::map<std::string, std::string> files = {};
};

/// Runs one case on a fresh fixture made with `options` (its operator
/// station as the case asks); failures carry the case's name.
void runCase(const RunCase& c, RunOptions options);
void runCases(const std::vector<RunCase>& cases, const RunOptions& options);

}  // namespace testsupport
