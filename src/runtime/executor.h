// The statement executor: runs one statement and says where to go on.
//
// The block linker has turned every block into plain statements with jump
// links, so each statement is decided alone: a false condition, a finished
// loop, a goto or a break answers the statement's target; everything else
// answers "next". Loops keep their state in the run's entry for their
// statement (counter, every schedule, forlist list), so a loop left by break
// or goto and reached again goes on where it was.
#pragma once

#include "compiler/program.h"

namespace runtime {

class RunContext;

/// Where execution goes on after a statement.
struct ExecResult {
  enum class Kind { kNext, kStop, kAbort, kJump };
  Kind kind = Kind::kNext;
  compiler::StatementNode* node = nullptr;  // kJump only

  static ExecResult next() { return {}; }
  static ExecResult stop() { return {Kind::kStop, nullptr}; }
  static ExecResult abort() { return {Kind::kAbort, nullptr}; }
  /// A jump to `node`; a jump to nowhere is the same as next.
  static ExecResult jump(compiler::StatementNode* node) {
    return node != nullptr ? ExecResult{Kind::kJump, node} : ExecResult{};
  }
};

/// Runs a statement that is not at, after or when: reports its line to the
/// status display (source statements but end), then acts on it. Never
/// fails; evaluation problems count as the values the evaluator gives.
ExecResult executeStatement(RunContext& run, const compiler::Statement& statement);

/// Runs statements from `node` on, as a sequence: timed statements (at,
/// after, when) are registered and skipped, the rest executed, events
/// flushed after each. Returns at a stop or the end of the program; an abort
/// ends the process.
void runSequence(RunContext& run, compiler::StatementNode* node);

/// Fills a forlist statement's list from the model (the list query); an
/// answer that is not a text list, or none, leaves the list empty.
void fetchList(RunContext& run, const compiler::Statement& statement, const std::string& name);

/// True while an every statement of the run waits for its next period.
bool everyWaiting(const RunContext& run);

}  // namespace runtime
