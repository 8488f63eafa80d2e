// The run context: everything one run of a script changes, in one object.
//
// A run has more state than a program counter: loop counters and every
// schedules, the forlist lists, the timed blocks waiting for their time or
// condition, the ramps stepping on alarms, the wait a sequence stands in,
// the run notes, rand()'s sequence, and the variable-table entries that
// plain names have been bound to. All of it is here, and every function of
// the run phase takes the context it works on; the compiled Program is only
// read. The run's long-lived companions from the layer below (the session
// with the peers' addresses, the variable table the compiler filled, the
// simulation clock) are referenced, not owned: they exist before the program
// is compiled and outlive the run.
//
// What a statement or an expression leaf keeps between passes lives in side
// tables indexed by the statement's `id` and the leaf's binding slot, both
// numbered by the compiler, so a Program is never written by a run. The
// cost is one indexed load where the record used to hold the field.
//
// Event dispatch is re-entrant: a blocking query, a wait or an every pause
// dispatches events, and a dispatched alarm or timer may evaluate a timed
// block's condition or step a ramp of the same run. So nothing here is held
// by reference across a dispatch if a callback could move it: timed blocks
// live in a deque (stable on growth), ramps on the heap, and a callback
// finds its run through the data pointer it was registered with, never
// through a global. The one process-wide handle belongs to the entry point
// (app), for the toolkit callbacks that carry no data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/program.h"
#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/evaluator.h"
#include "runtime/run_notes.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"
#include "simlink/variable_table.h"

namespace runtime {

class RunContext;

/// What a statement keeps between passes.
struct StatementState {
  unsigned char fired = 0;                // at/after/when: condition or time met
  ExprShape shape = ExprShape::kUnknown;  // of expression 0, found on first use
  int counter = 0;                        // for, forlist: passes still to run; 0 = not active
  double nextTime = 0.0;                  // every: next due simulation time; 0 = not started
  double interval = 0.0;                  // every: period
  std::vector<std::string> listValues;    // forlist: the fetched list, last element first
  int listCount = 0;
  simlink::ModelVariable* headBinding = nullptr;  // assignment to a plain name, once found
};

/// A registered at, after or when block.
struct TimedBlock {
  RunContext* run;
  compiler::StatementNode* node;
  bool done;
  double due;  // at/after: the simulation time of its alarm; when: unused
};

/// A ramp or mramp on its way to its end value; steps on alarms.
struct Ramp {
  RunContext* run = nullptr;
  std::string name;  // expanded once at set-up
  double increment = 0.0;
  double interval = 0.0;
  double startValue = 0.0;
  double endValue = 0.0;
  double startTime = 0.0;
  double endTime = 0.0;
  int steps = 0;
  int line = -1;
  bool mramp = false;
  Ramp* prev = nullptr;  // the running ramps, oldest first, for the run notes
  Ramp* next = nullptr;
};

/// One value query of the model-variable check, answered into its entry.
struct CheckRequest {
  RunContext* run;
  simlink::ModelVariable* entry;
};

/// The run notes' state (-notes).
struct NotesState {
  struct Request {
    const char* kind;
    int line;
    std::string detail;
  };
  bool enabled = false;
  std::uint64_t activity = 0;  // statements, block runs and ramp steps so far
  std::optional<Request> request;
  std::optional<QuietWatch> watch;
};

/// Ends the process after an abort statement; never returns.
using AbortHandler = void (*)();

class RunContext {
 public:
  /// A fresh run of `program` (linked, its binding slots numbered).
  RunContext(compiler::Program& program, simlink::Session& session,
             simlink::VariableTable& variables, simlink::SimClock& clock);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  compiler::Program& program;
  simlink::Session& session;
  simlink::VariableTable& variables;
  simlink::SimClock& clock;
  AlarmList alarms;

  /// The state of a statement of `program`.
  StatementState& stateOf(const compiler::Statement& s) { return statements_[s.id]; }
  /// The binding of a plain-name leaf; null for a node without a slot (one
  /// not compiled into `program`).
  simlink::ModelVariable** bindingOf(const compiler::ExprNode& n) {
    return n.slot < bindings_.size() ? &bindings_[n.slot] : nullptr;
  }

  // Evaluation.
  bool modelFetchFailed = false;  // a prefetch of the current evaluation failed
  std::uint32_t randState = 1;    // rand(): the C library's generator, seeded with 1
  std::set<std::string> secretsWarned;

  // Sequences, commands and waits.
  const compiler::Token* currentCommand = nullptr;  // head of the command being run
  bool everyWait = false;
  bool waitFlag = false;
  platform::KuiWidget consoleWindow = 0;

  // Timed blocks.
  std::deque<TimedBlock> blocks;
  std::size_t pendingBlocks = 0;
  bool sequenceRunning = false;
  std::size_t runningBlock = kNoBlock;  // the block whose sequence runs now
  int checkTimer = 0;
  static constexpr std::size_t kNoBlock = static_cast<std::size_t>(-1);

  // Ramps.
  int ramps = 0;
  Ramp* oldestRamp = nullptr;
  Ramp* newestRamp = nullptr;

  // The model-variable check.
  int checksOutstanding = 0;
  std::unordered_map<const simlink::ModelVariable*, CheckRequest> checkRequests;

  AbortHandler abortHandler = nullptr;
  NotesState notes;

 private:
  std::vector<StatementState> statements_;
  std::vector<simlink::ModelVariable*> bindings_;
};

/// Counts one statement, block run or ramp step for the run notes. One flag
/// check when notes are off.
inline void noteActivity(RunContext& run) {
  if (run.notes.enabled) ++run.notes.activity;
}

/// Runs the installed abort handler. Without one (tests), throws
/// AbortRequested.
[[noreturn]] void abortRun(RunContext& run);

/// Thrown by abortRun when no handler is installed.
struct AbortRequested {};

/// Adds an alarm to the run's list, made now.
void addTimedEvent(RunContext& run, const TimedEvent& event);
/// Checks the run's alarms at the current simulation time (the clock's
/// time-report hook; `data` is the run).
void checkTimedEvents(void* data);

}  // namespace runtime
