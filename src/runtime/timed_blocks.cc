// Registration and checking of at, after and when blocks.
#include "runtime/timed_blocks.h"

#include <cstdio>
#include <vector>

#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/evaluator.h"
#include "runtime/executor.h"
#include "runtime/run_context.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"

namespace runtime {

using compiler::Statement;
using compiler::StatementNode;

namespace {

// While blocks are pending, the pass repeats at this period, which is how when conditions are
// polled.
constexpr int kCheckIntervalMs = 200;

void checkTimerFired(void* data) {
  runTimedBlocks(*static_cast<RunContext*>(data));
}

void armCheck(RunContext& run, int ms) {
  // One check chain at a time: a pass that ends while another check is
  // armed (armed by an alarm during a wait inside a block) replaces it
  // rather than adding a second chain of 200 ms checks.
  platform::kuiCancelTimeout(run.checkTimer);
  run.checkTimer = platform::kuiAddTimeout(ms, &checkTimerFired, &run);
}

// An at or after alarm only marks the block fired and arms a check at once; the block's sequence
// runs from the check timer, not inside the alarm callback.
void timedBlockDue(void* data) {
  auto* block = static_cast<TimedBlock*>(data);
  RunContext& run = *block->run;
  run.stateOf(block->node->statement).fired = 1;
  armCheck(run, 0);
}

// A statement without expression 0 evaluates as Value::zero.
Value evaluateCondition(RunContext& run, const Statement& s) {
  const compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr) return Value::zero();
  return evaluate(run, tree->root.get());
}

void runTimedBlock(RunContext& run, std::size_t index) {
  run.sequenceRunning = true;
  StatementNode* node = run.blocks[index].node;
  const Statement& s = node->statement;
  const int keyword = compiler::keywordOf(s.head);
  const bool pushed = run.clock.timePushed();
  // When blocks are evaluated on every pass. At and after blocks are evaluated only while the
  // clock's time is not pushed; otherwise they wait for their alarm to set fired.
  if (keyword == compiler::kWhen || !pushed) {
    Value v = evaluateCondition(run, s);
    const double now = run.clock.currentSimTime();
    unsigned char& fired = run.stateOf(s).fired;
    if (keyword == compiler::kWhen) {
      // A true condition counts only if the model fetches it made succeeded.
      if (v.intValue != 0 && modelFetchOk(run)) fired = 1;
    } else if (keyword == compiler::kAt) {
      if (now >= v.realValue) fired = 1;
    } else if (now - run.clock.runStartTime() >= v.realValue) {
      fired = 1;
    }
  }
  // fired may also have been set by timedBlockDue, with no evaluation here.
  if (run.stateOf(s).fired) {
    noteActivity(run);
    simlink::reportLine(run.session, s.head.line, run.clock.currentSimTime());
    // runningBlock lets the notes show this block as running; sequenceRunning keeps checks
    // re-entered during waits in the sequence from starting other blocks.
    run.runningBlock = index;
    runSequence(run, node->next);
    run.runningBlock = RunContext::kNoBlock;
    run.blocks[index].done = true;
    --run.pendingBlocks;
  }
  run.sequenceRunning = false;
  simlink::reportTimedCheck(run.session);
}

}  // namespace

std::size_t pendingTimedBlocks(const RunContext& run) {
  return run.pendingBlocks;
}

// Blocks that are done are left out; each other block says whether it runs, waits for its
// condition, or waits for its due time.
std::vector<PendingItem> pendingTimedBlockItems(const RunContext& run) {
  std::vector<PendingItem> items;
  for (std::size_t i = 0; i < run.blocks.size(); ++i) {
    const TimedBlock& b = run.blocks[i];
    if (b.done) continue;
    const compiler::Statement& s = b.node->statement;
    const int keyword = compiler::keywordOf(s.head);
    const char* kind = keyword == compiler::kWhen ? "when block"
                       : keyword == compiler::kAt ? "at block"
                                                  : "after block";
    if (i == run.runningBlock) {
      items.push_back({s.head.line, kind, "its block is running"});
    } else if (keyword == compiler::kWhen) {
      items.push_back({s.head.line, kind, "condition not yet true"});
    } else {
      char due[64];
      std::snprintf(due, sizeof due, "due at %g s of simulation time", b.due);
      items.push_back({s.head.line, kind, due});
    }
  }
  return items;
}

void registerTimedBlock(RunContext& run, StatementNode* node) {
  const Statement& s = node->statement;
  const int keyword = compiler::keywordOf(s.head);
  // When blocks keep a due of 0; their condition is tested only by the passes.
  double due = 0.0;
  if (keyword == compiler::kAt || keyword == compiler::kAfter) {
    Value v = evaluateCondition(run, s);
    due = v.realValue;
    // The alarm time is absolute: an after block's delay is added to the run start time.
    if (keyword == compiler::kAfter) due += run.clock.runStartTime();
  }
  // The block's entry first: its alarm points at it (a deque keeps it in
  // place as more blocks come).
  TimedBlock& block = run.blocks.emplace_back(TimedBlock{&run, node, false, due});
  ++run.pendingBlocks;
  if (keyword == compiler::kAt || keyword == compiler::kAfter) {
    addTimedEvent(run, makeTimedEvent(AlarmKind::kAbsolute, due, &timedBlockDue, &block,
                                      run.clock.currentSimTime()));
  }
  simlink::reportTimedStatement(run.session, s.head.line);
}

void runTimedBlocks(RunContext& run) {
  // Called while a sequence runs, the pass runs no block but still rearms the check.
  if (!run.sequenceRunning) {
    const std::size_t n = run.blocks.size();  // blocks registered during the pass wait for the next
    for (std::size_t i = 0; i < n; ++i) {
      if (!run.blocks[i].done) runTimedBlock(run, i);
    }
  }
  // The chain ends once no block is pending; armCheck replaces any check already armed.
  if (run.pendingBlocks > 0) armCheck(run, kCheckIntervalMs);
}

}  // namespace runtime
