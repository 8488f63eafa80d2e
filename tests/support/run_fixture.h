// A whole vrk run against real peers, for black-box tests: a private
// nats-server, simrig-model in step mode logging what it receives, pmxctl
// listeners standing in for the status display and the operator station, and
// the vrk binary itself. Simulation time moves only when the test steps the
// model, and the test synchronises on what the peers have received, never on
// wall-clock sleeps.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nats_server.h"
#include "raw_peer.h"

namespace testsupport {

struct RunResult;

/// One item of a recorded message. `kind` is 'i' integer, 'r' real, 'f'
/// float32, 's' text, 'l' text list; `text` is the number as the recorder
/// wrote it, or the text itself.
struct RecordedItem {
  char kind = '?';
  std::string text;
  std::vector<std::string> list;
};

/// One message as a recording peer (the model's log or a pmxctl listener)
/// wrote it.
struct RecordedMessage {
  long long opcode = -1;
  std::string tag;
  long long sender = 0;
  std::string stamp;  // as recorded: "0", "12.5"
  std::vector<RecordedItem> items;
  bool batched = false;  // a line report that came in a batch (516)
};

/// The opcode the message table at `path` gives `step`; 0 when it has none.
int stepOpcodeFromTable(const std::string& path);

/// Parses one JSON line of the model's message log or `pmxctl listen --json`.
/// Nullopt for a line that is not such a message (a test then fails on it).
std::optional<RecordedMessage> parseRecordedLine(const std::string& line);
/// Appends the messages of `text`'s whole lines to `out` (a line that is no
/// message as one whose tag says "unreadable: " and the line), leaving out
/// those of opcode `skip`; answers how many bytes those lines took. The last
/// line may still be being written: without its line end it waits.
std::size_t appendRecordedLines(const std::string& text, std::vector<RecordedMessage>& out,
                                long long skip = -1);

/// `i5`, `r2.5`, `f2.5`, `s"text"` (quotes, backslashes and control
/// characters escaped as in JSON, so one message stays on one line),
/// `l("a" "b")`.
std::string renderItem(const RecordedItem& item);

/// The status display's view of one message: the opcode, the tag in quotes
/// only when it is not three blanks, the items, and with `stamps` `@stamp`
/// for the opcodes that vrk stamps with the simulation time for the display
/// (205, 508, 510, 512, 513): `505 s"x.vrk"`, `506 i1 s"x = 1"`, `508 i1 @0`.
std::string renderDisplayLine(const RecordedMessage& m, bool stamps = true);

/// Display lines, one per message with a line end each. A run of 511s (one
/// per 200 ms check of a pending timed block, so their number depends on
/// wall-clock time) is shown as a single `511`.
std::string renderDisplay(const std::vector<RecordedMessage>& messages, bool stamps = true);

/// The model's view of one message: opcode, tag always in quotes, items:
/// `48 "ABC" s"tank.level" r50`.
std::string renderModelLine(const RecordedMessage& m);

/// vrk's address as the model saw it: the sender of the first set-value on
/// record, 0 when there is none yet. Not a log-on: the status display and
/// other peers log on to the model too, and on a busy machine in any order.
long long vrkAddressFromSetValues(const std::vector<RecordedMessage>& modelMessages);

struct RunOptions {
  /// Text of the model file; empty means examples/plant.toml.
  std::string modelToml;
  /// Further simrig-model options, e.g. {"--status", "0"}.
  std::vector<std::string> modelArgs;
  bool startModel = true;
  /// `pmxctl listen 0x40000 --json`, recording what a status display gets.
  bool statusDisplay = true;
  /// The display offers line batches at log-on, as vrk-status does.
  bool displayTakesBatches = false;
  /// `pmxctl listen 0x400000 --json`, recording what an operator station gets.
  bool operatorStation = false;
  /// The simulator instance every peer joins; vrk gets it from
  /// SIMRIG_INSTANCE unless its options say `-instance X:<instance>`.
  std::string instance = "run";
};

/// How to start vrk. Its working directory is the fixture's directory, where
/// the script is written under `scriptName`, so the name is what vrk sees.
struct VrkStart {
  std::string script;
  /// Options between `-host 127.0.0.1:PORT` and the script name.
  std::vector<std::string> options;
  /// Standard input (the get command reads it); empty input is at end.
  std::string input;
  std::string scriptName = "s.vrk";
  /// Further environment settings; an empty value unsets.
  std::map<std::string, std::string> env;
};

struct VrkOutcome {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

class RunFixture {
 public:
  /// Starts the server, the model (waiting until it is on the network) and
  /// the listeners (waiting until their subscriptions are confirmed). On
  /// failure `ok()` is false and `error()` says which part and why.
  explicit RunFixture(RunOptions options = {});
  ~RunFixture();
  RunFixture(const RunFixture&) = delete;
  RunFixture& operator=(const RunFixture&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  /// The private directory of this run (scripts, logs, recordings).
  const std::string& dir() const { return dir_; }
  /// "127.0.0.1:PORT", the value of vrk's -host.
  std::string hostOption() const { return server_.hostOption(); }
  int stepOpcode() const { return stepOpcode_; }
  /// Writes `text` to `name` in dir() and answers the full path.
  std::string writeFile(const std::string& name, const std::string& text) const;
  /// Reads a file in dir(); empty when it does not exist.
  std::string readFile(const std::string& name) const;

  /// Starts vrk in the background. False when it could not be started (or
  /// one run has already been started by this fixture).
  bool startVrk(const VrkStart& start);
  bool startVrk(const std::string& script, std::vector<std::string> options = {});
  /// What vrk echoes first: every argument, the program name included, each
  /// followed by one blank, then a line end.
  std::string echoLine() const;
  /// True while the vrk process has not ended.
  bool vrkRunning();
  /// vrk's error stream so far.
  std::string vrkErr() const { return readFile("vrk.err"); }
  /// Waits at most `timeoutSeconds` for vrk to end (killing it after that),
  /// then waits until the peers have recorded everything sent before its
  /// end, and answers its exit code and output.
  VrkOutcome finish(double timeoutSeconds = 30);

  /// Advances the model's simulation time by `seconds` with its `step`
  /// message; answers the new time, nullopt when the model did not answer.
  std::optional<double> step(double seconds);
  /// The model's simulation time (a time query), nullopt without an answer.
  std::optional<double> simTime();
  /// Sends the stop message (514) to every vrk.
  bool sendStop();
  /// Ends the model with SIGTERM and waits until it has left.
  bool killModel();
  /// Sends one message with pmxctl: `send DEST OPCODE ITEMS...`.
  bool send(const std::vector<std::string>& args);
  /// Runs pmxctl on this run's server and instance with `args`.
  RunResult pmxctl(const std::vector<std::string>& args) const;
  /// The pmxctl that records what a display, station or model is sent: the
  /// one VRK_TEST_RECORDER names when set, else this build's. The instrumented
  /// pass records with the plain build's, as it observes with an
  /// uninstrumented nats-server: a recorder only watches, and pmxctl's own
  /// tests run it instrumented.
  static std::string recorderBinary();

  /// Waits until every peer that records has received everything sent to it
  /// so far (a marker message through the same server, which the transcripts
  /// leave out).
  bool fence();

  /// Waits until the status display has received `line` (a display line as
  /// rendered; given without `@stamp` it matches any stamp) `occurrences`
  /// times. False after `timeoutSeconds`, or at once when vrk has ended and
  /// the line is still missing.
  bool waitForDisplay(const std::string& line, int occurrences = 1, double timeoutSeconds = 20);
  bool waitForDisplay(const std::function<bool(const std::vector<RecordedMessage>&)>& done,
                      double timeoutSeconds = 20);
  /// As waitForDisplay, for a model line (renderModelLine).
  bool waitForModel(const std::string& line, int occurrences = 1, double timeoutSeconds = 20);
  /// Waits until the model has been asked for the time by vrk after the
  /// last step: vrk has then seen the new time or is about to.
  bool waitForTimeQuery(double timeoutSeconds = 20);

  /// Everything recorded so far, markers left out.
  std::vector<RecordedMessage> displayMessages() const;
  std::vector<RecordedMessage> operatorMessages() const;
  std::vector<RecordedMessage> modelMessages() const;
  /// renderDisplay of the display's recording, and of the operator
  /// station's without stamps (vrk does not stamp what it sends there).
  std::string displayTranscript() const;
  std::string operatorTranscript() const;
  /// The model's lines (renderModelLine) for the given opcodes, in the order
  /// the model handled them; by default set-values and steps.
  std::string modelTranscript(const std::set<long long>& opcodes) const;
  std::string modelTranscript() const;
  /// Only the set-values (opcode 48) the model received.
  std::string setValues() const;

  /// A summary for failure messages: vrk's output so far, the peers' error
  /// streams, the recordings.
  std::string report() const;

  class Child;

 private:
  std::vector<std::string> peerArgs(std::vector<std::string> args) const;
  /// A request to the model type through this fixture's own connection;
  /// the reply's first item when it is a real, nullopt otherwise.
  std::optional<double> askModelReal(int opcode, std::vector<platform::Item> items);
  /// The fixture's own connection, made at first use; nullptr once it is
  /// gone (a test that restarts the server).
  RawClient* ownClient();
  /// A message from this fixture's own address with a blank tag.
  platform::WireMessage ownMessage(int opcode, std::vector<platform::Item> items) const;
  /// Publishes a fence marker to every peer of `type`.
  bool sendMarker(int type, const std::string& marker);
  std::map<std::string, std::string> peerEnv() const;
  bool startListener(std::unique_ptr<Child>& child, const std::string& type,
                     const std::string& name, const std::vector<std::string>& extra = {});
  std::vector<RecordedMessage> recorded(const std::string& file) const;
  bool waitForRecord(const std::string& file, const std::string& marker, double timeoutSeconds);
  long long vrkAddress() const;

  RunOptions options_;
  std::string dir_;
  std::string error_;
  NatsServer server_;
  int stepOpcode_ = 0;
  int fences_ = 0;
  std::unique_ptr<Child> model_;
  // Steps, time queries and fence markers go through one connection of the
  // test's own rather than a pmxctl process each: a black-box test steps the
  // model tens of times, and in an instrumented build each such process was
  // most of the test's CPU.
  std::unique_ptr<RawClient> client_;
  std::int64_t clientAddress_ = 0;
  std::unique_ptr<Child> display_;
  std::unique_ptr<Child> station_;
  std::unique_ptr<Child> vrk_;
  std::vector<std::string> vrkArgv_;
  std::optional<VrkOutcome> outcome_;
  // What has been read of each recording: the waits look at a recording
  // every few milliseconds while it grows, and parsing it whole each time
  // made a long run's test quadratic in what it recorded.
  struct Recording {
    std::size_t read = 0;  // bytes, up to the last whole line
    std::vector<RecordedMessage> messages;
  };
  mutable std::map<std::string, Recording> recordings_;
};

}  // namespace testsupport
