// Registration and checking of at, after and when blocks.
#include "runtime/timed_blocks.h"

#include <cstdio>
#include <vector>

#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/evaluator.h"
#include "runtime/executor.h"
#include "runtime/run_control.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace runtime {

using compiler::Program;
using compiler::Statement;
using compiler::StatementNode;

namespace {

struct TimedBlock {
  Program* program;
  StatementNode* node;
  bool done;
  double due;  // at/after: the simulation time of its alarm; when: unused
};

std::vector<TimedBlock> blocks;
std::size_t pending = 0;
bool running = false;
// The entry whose block runs now (past the end when none), for the notes.
std::size_t runningBlock = static_cast<std::size_t>(-1);
int checkTimer = 0;

constexpr int kCheckIntervalMs = 200;

bool isTimed(const Statement& s) {
  const int k = compiler::keywordOf(s.head);
  return k == compiler::kAt || k == compiler::kAfter || k == compiler::kWhen;
}

void checkTimerFired() { runTimedBlocks(); }

void armCheck(int ms) {
  // One check chain at a time: a pass that ends while another check is
  // armed (armed by an alarm during a wait inside a block) replaces it
  // rather than adding a second chain of 200 ms checks.
  platform::kuiCancelTimeout(checkTimer);
  checkTimer = platform::kuiAddTimeout(ms, &checkTimerFired, nullptr);
}

void timedBlockDue(void* data) {
  static_cast<Statement*>(data)->run.fired = 1;
  armCheck(0);
}

Value evaluateCondition(Statement& s) {
  compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr) return Value::zero();
  tree->cursor = tree->root.get();
  return evaluate(*tree);
}

void runTimedBlock(std::size_t index) {
  running = true;
  Program& program = *blocks[index].program;
  StatementNode* node = blocks[index].node;
  program.setCursor(node);
  Statement& s = node->statement;
  const int keyword = compiler::keywordOf(s.head);
  const bool pushed = simlink::SimClock::global().timePushed();
  if (keyword == compiler::kWhen || !pushed) {
    Value v = evaluateCondition(s);
    const double now = simlink::currentSimTime();
    if (keyword == compiler::kWhen) {
      if (v.intValue != 0 && modelFetchOk()) s.run.fired = 1;
    } else if (keyword == compiler::kAt) {
      if (now >= v.realValue) s.run.fired = 1;
    } else if (now - simlink::runStartTime() >= v.realValue) {
      s.run.fired = 1;
    }
  }
  const int status = simlink::session().statusProcess;
  if (s.run.fired) {
    noteActivity();
    if (status != 0) simlink::sendLineReport(status, s.head.line, simlink::currentSimTime());
    runningBlock = index;
    runSequence(program, node->next);
    runningBlock = static_cast<std::size_t>(-1);
    blocks[index].done = true;
    --pending;
  }
  running = false;
  if (status != 0) simlink::sendTimedCheck(status);
}

}  // namespace

bool sequenceRunning() { return running; }
void setSequenceRunning(bool on) { running = on; }
std::size_t pendingTimedBlocks() { return pending; }

std::vector<PendingItem> pendingTimedBlockItems() {
  std::vector<PendingItem> items;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const TimedBlock& b = blocks[i];
    if (b.done) continue;
    const compiler::Statement& s = b.node->statement;
    const int keyword = compiler::keywordOf(s.head);
    const char* kind = keyword == compiler::kWhen ? "when block"
                       : keyword == compiler::kAt ? "at block"
                                                  : "after block";
    if (i == runningBlock) {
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

void resetTimedBlocksForTests() {
  blocks.clear();
  pending = 0;
  runningBlock = static_cast<std::size_t>(-1);
  running = false;
  platform::kuiCancelTimeout(checkTimer);
  checkTimer = 0;
}

void registerTimedBlock(Program& program, Statement& s) {
  const int keyword = compiler::keywordOf(s.head);
  double due = 0.0;
  if (keyword == compiler::kAt || keyword == compiler::kAfter) {
    Value v = evaluateCondition(s);
    due = v.realValue;
    if (keyword == compiler::kAfter) due += simlink::runStartTime();
    addTimedEvent(makeTimedEvent(AlarmKind::kAbsolute, due, &timedBlockDue, &s));
  }
  const int status = simlink::session().statusProcess;
  if (status != 0) simlink::sendTimedStatement(status, s.head.line);
  blocks.push_back({&program, program.cursor(), false, due});
  ++pending;
}

void runTimedBlocks() {
  if (!running) {
    const std::size_t n = blocks.size();  // blocks registered during the pass wait for the next
    for (std::size_t i = 0; i < n; ++i) {
      if (!blocks[i].done) runTimedBlock(i);
    }
  }
  if (pending > 0) armCheck(kCheckIntervalMs);
}

void runSequence(Program& program, StatementNode* node) {
  Statement* s = program.setCursor(node);
  while (s != nullptr) {
    noteActivity();
    if (isTimed(*s)) {
      registerTimedBlock(program, *s);
      s = program.setCursor(s->target);
    } else {
      ExecResult r = executeStatement(*s);
      switch (r.kind) {
        case ExecResult::Kind::kNext:
          s = program.next();
          break;
        case ExecResult::Kind::kStop:
          return;
        case ExecResult::Kind::kAbort:
          abortRun();
        case ExecResult::Kind::kJump:
          s = program.setCursor(r.node);
          break;
      }
    }
    platform::kuiFlushInput();
  }
}

}  // namespace runtime
