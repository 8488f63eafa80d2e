// Statement execution: conditions, loops, assignments and commands.
#include "runtime/executor.h"

#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/evaluator.h"
#include "runtime/run_context.h"
#include "runtime/timed_blocks.h"
#include "runtime/variable_access.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"
#include "simlink/model_link.h"
#include "simlink/session.h"

namespace runtime {

using compiler::Statement;
using compiler::Token;

namespace {

void clearEveryWait(void* data) {
  static_cast<RunContext*>(data)->everyWait = false;
}

// The shape of the statement's expression, found on its first run.
bool isNumeric(StatementState& st, const compiler::ExprTree& tree) {
  if (st.shape == ExprShape::kUnknown) st.shape = classifyExpression(tree.root.get());
  return st.shape == ExprShape::kNumeric;
}

[[gnu::noinline]] Value evaluateFirst(RunContext& run, const Statement& s) {
  const compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr) return Value::zero();
  if (isNumeric(run.stateOf(s), *tree)) return evaluateNumeric(run, tree->root.get()).toValue();
  return evaluate(run, tree->root.get());
}

[[gnu::noinline]] std::int32_t evaluateIntView(RunContext& run, const compiler::ExprNode* root) {
  return evaluate(run, root).intValue;
}

// The integer view of the statement's expression: what if, elseif and
// while test.
std::int32_t evaluateCondition(RunContext& run, const Statement& s) {
  const compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr) return 0;
  if (isNumeric(run.stateOf(s), *tree)) return evaluateNumeric(run, tree->root.get()).intView();
  return evaluateIntView(run, tree->root.get());
}

// Out of line: the statement loop without a display pays only the test.
[[gnu::noinline]] void reportStatementLine(RunContext& run, const Token& head) {
  simlink::reportLine(run.session, head.line, run.clock.currentSimTime());
}

// An assignment to a plain name already bound to its entry, of a numeric
// expression: the same as evaluating into a Value and storing that
// (storeValue), without the Value.
void assignNumber(simlink::ModelVariable& v, const Number& n) {
  v.valueKind = n.integer ? ValueKind::kInteger : ValueKind::kReal;
  v.intValue = n.intView();
  v.realValue = n.real;
}

// Out of line, as are the other paths that make Values: the statement
// loop's own frame stays small.
[[gnu::noinline]] void assignValue(RunContext& run, const Statement& s, StatementState& st,
                                   const compiler::ExprTree* tree) {
  // Evaluated before the entry is used: the evaluation may dispatch events,
  // but never grows the side table, so the reference stays valid.
  if (tree != nullptr && st.shape == ExprShape::kNumeric) {
    setVariableBound(run, s.head, evaluateNumeric(run, tree->root.get()).toValue(),
                     &st.headBinding);
    return;
  }
  Value v = tree != nullptr ? evaluate(run, tree->root.get()) : Value::zero();
  setVariableBound(run, s.head, v, &st.headBinding);
}

void runAssignment(RunContext& run, const Statement& s) {
  StatementState& st = run.stateOf(s);
  const compiler::ExprTree* tree = s.at(0);
  if (tree != nullptr && isNumeric(st, *tree) && st.headBinding != nullptr) {
    assignNumber(*st.headBinding, evaluateNumeric(run, tree->root.get()));
    return;
  }
  assignValue(run, s, st, tree);
}

ExecResult runFor(RunContext& run, const Statement& s) {
  StatementState& st = run.stateOf(s);
  if (st.counter != 0) {
    --st.counter;
    return st.counter == 0 ? ExecResult::jump(s.target) : ExecResult::next();
  }
  // Evaluated before the entry is written: the evaluation may dispatch
  // events, but never grows the side table, so the reference stays valid.
  st.counter = evaluateFirst(run, s).intValue;
  if (st.counter < 1) {
    st.counter = 0;
    return ExecResult::jump(s.target);
  }
  return ExecResult::next();
}

[[gnu::noinline]] ExecResult runEvery(RunContext& run, const Statement& s) {
  StatementState& st = run.stateOf(s);
  if (st.nextTime == 0.0) {
    st.interval = evaluateFirst(run, s).realValue;
    st.nextTime = run.clock.currentSimTime() + st.interval;
    return ExecResult::next();
  }
  const double now = run.clock.currentSimTime();
  if (now < st.nextTime) {
    addTimedEvent(run,
                  makeTimedEvent(AlarmKind::kDelay, st.nextTime - now, &clearEveryWait, &run, now));
    run.everyWait = true;
    while (run.everyWait) platform::kui1Event();
  }
  st.nextTime += st.interval;
  return ExecResult::next();
}

void assignListElement(RunContext& run, const Statement& s) {
  StatementState& st = run.stateOf(s);
  const compiler::ExprTree* tree = s.at(0);
  const compiler::ExprNode* second =
      tree != nullptr && tree->root != nullptr ? tree->root->nextArg.get() : nullptr;
  Token var;
  var.kind = compiler::kIdentifier;
  var.text = second != nullptr ? second->token.text : "list";
  var.hasText = true;
  setVariable(run, var, Value::string(st.listValues[static_cast<std::size_t>(st.counter - 1)]));
}

[[gnu::noinline]] ExecResult runForlist(RunContext& run, const Statement& s) {
  StatementState& st = run.stateOf(s);
  if (st.counter != 0) {
    --st.counter;
    if (st.counter == 0) return ExecResult::jump(s.target);
    assignListElement(run, s);
    return ExecResult::next();
  }
  const compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr || tree->root == nullptr) return ExecResult::jump(s.target);
  const Token& list = tree->root->token;
  if (list.kind != compiler::kModelName) return ExecResult::jump(s.target);
  fetchList(run, s, list.text);
  if (st.counter <= 0) {
    st.counter = 0;
    return ExecResult::jump(s.target);
  }
  assignListElement(run, s);
  return ExecResult::next();
}

}  // namespace

bool everyWaiting(const RunContext& run) {
  return run.everyWait;
}

void fetchList(RunContext& run, const Statement& s, const std::string& name) {
  StatementState& st = run.stateOf(s);
  st.listValues.clear();
  st.listCount = 0;
  st.counter = 0;
  std::optional<std::string> expanded = expandName(run, name);
  if (!expanded) return;
  // The tag comes from the expanded name too: {<t>|units} is asked for with
  // the tag that t holds, not with the text "<t>".
  auto list = simlink::readModelList(run.session, *expanded);
  if (!list) return;
  // Stored last element first: the passes count down and so see the
  // elements in the order the model sent them.
  st.listValues.assign(list->rbegin(), list->rend());
  st.listCount = static_cast<int>(st.listValues.size());
  st.counter = st.listCount;
}

namespace {

// The statement's own work, inlined into the statement loop below; the
// public executeStatement is the same for every other caller.
[[gnu::always_inline]] inline ExecResult execute(RunContext& run, const Statement& s) {
  const Token& head = s.head;
  const int keyword = compiler::keywordOf(head);
  if (run.session.statusProcess != 0 && head.line != -1 && keyword != compiler::kEnd) {
    reportStatementLine(run, head);
  }
  switch (head.kind) {
    case compiler::kCallWord:
      runCommand(run, head, s.expressions);
      return ExecResult::next();
    case compiler::kKeyword:
      break;
    case compiler::kDollarName:  // a line holding only a $tag: nothing to do
      return ExecResult::next();
    default:  // an assignment to the variable the head names
      runAssignment(run, s);
      return ExecResult::next();
  }
  switch (keyword) {
    case compiler::kBreak:
    case compiler::kGoto:
      return ExecResult::jump(s.target);
    case compiler::kIf:
    case compiler::kElseif:
    case compiler::kWhile:
      return evaluateCondition(run, s) == 0 ? ExecResult::jump(s.target) : ExecResult::next();
    case compiler::kEvery:
      return runEvery(run, s);
    case compiler::kFor:
      return runFor(run, s);
    case compiler::kForlist:
      return runForlist(run, s);
    case compiler::kStop:
      return ExecResult::stop();
    case compiler::kAbort:
      return ExecResult::abort();
    default:  // else, end, label
      return ExecResult::next();
  }
}

bool isTimed(const Statement& s) {
  const int k = compiler::keywordOf(s.head);
  return k == compiler::kAt || k == compiler::kAfter || k == compiler::kWhen;
}

}  // namespace

ExecResult executeStatement(RunContext& run, const Statement& s) {
  return execute(run, s);
}

void runSequence(RunContext& run, compiler::StatementNode* node) {
  while (node != nullptr) {
    const Statement& s = node->statement;
    noteActivity(run);
    if (isTimed(s)) {
      registerTimedBlock(run, node);
      node = s.target;
    } else {
      ExecResult r = execute(run, s);
      switch (r.kind) {
        case ExecResult::Kind::kNext:
          node = node->next;
          break;
        case ExecResult::Kind::kStop:
          return;
        case ExecResult::Kind::kAbort:
          abortRun(run);
        case ExecResult::Kind::kJump:
          node = r.node;
          break;
      }
    }
    platform::kuiFlushInput();
  }
}

}  // namespace runtime
