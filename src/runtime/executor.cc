// Statement execution: conditions, loops, assignments and commands.
#include "runtime/executor.h"

#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/evaluator.h"
#include "runtime/variable_access.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace runtime {

using compiler::Statement;
using compiler::Token;

namespace {

bool everyWait = false;

void clearEveryWait(void*) { everyWait = false; }

Value evaluateFirst(Statement& s) {
  compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr) return Value::zero();
  tree->cursor = tree->root.get();
  return evaluate(*tree);
}

ExecResult runFor(Statement& s) {
  compiler::RunState& st = s.run;
  if (st.counter != 0) {
    --st.counter;
    return st.counter == 0 ? ExecResult::jump(s.target) : ExecResult::next();
  }
  st.counter = evaluateFirst(s).intValue;
  if (st.counter < 1) {
    st.counter = 0;
    return ExecResult::jump(s.target);
  }
  return ExecResult::next();
}

ExecResult runEvery(Statement& s) {
  compiler::RunState& st = s.run;
  if (st.nextTime == 0.0) {
    st.interval = evaluateFirst(s).realValue;
    st.nextTime = simlink::currentSimTime() + st.interval;
    return ExecResult::next();
  }
  const double now = simlink::currentSimTime();
  if (now < st.nextTime) {
    addTimedEvent(makeTimedEvent(AlarmKind::kDelay, st.nextTime - now, &clearEveryWait, nullptr));
    everyWait = true;
    while (everyWait) platform::kui1Event();
  }
  st.nextTime += st.interval;
  return ExecResult::next();
}

void assignListElement(Statement& s) {
  compiler::RunState& st = s.run;
  const compiler::ExprTree* tree = s.at(0);
  const compiler::ExprNode* second =
      tree != nullptr && tree->root != nullptr ? tree->root->nextArg.get() : nullptr;
  Token var;
  var.kind = compiler::kIdentifier;
  var.text = second != nullptr ? second->token.text : "list";
  var.hasText = true;
  setVariable(var, Value::string(st.listValues[static_cast<std::size_t>(st.counter - 1)]));
}

ExecResult runForlist(Statement& s) {
  compiler::RunState& st = s.run;
  if (st.counter != 0) {
    --st.counter;
    if (st.counter == 0) return ExecResult::jump(s.target);
    assignListElement(s);
    return ExecResult::next();
  }
  compiler::ExprTree* tree = s.at(0);
  if (tree == nullptr || tree->root == nullptr) return ExecResult::jump(s.target);
  tree->cursor = tree->root.get();
  const Token& list = tree->root->token;
  if (list.kind != compiler::kModelName) return ExecResult::jump(s.target);
  fetchList(s, list.text);
  if (st.counter <= 0) {
    st.counter = 0;
    return ExecResult::jump(s.target);
  }
  assignListElement(s);
  return ExecResult::next();
}

}  // namespace

bool everyWaiting() { return everyWait; }

void fetchList(Statement& s, const std::string& name) {
  compiler::RunState& st = s.run;
  st.listValues.clear();
  st.listCount = 0;
  st.counter = 0;
  std::optional<std::string> expanded = expandName(name);
  if (!expanded) return;
  // The tag comes from the expanded name too: {<t>|units} is asked for with
  // the tag that t holds, not with the text "<t>".
  auto list = simlink::queryList(simlink::session().modelProcess, simlink::senderTagFor(*expanded),
                                 *expanded);
  if (!list) return;
  // Stored last element first: the passes count down and so see the
  // elements in the order the model sent them.
  st.listValues.assign(list->rbegin(), list->rend());
  st.listCount = static_cast<int>(st.listValues.size());
  st.counter = st.listCount;
}

ExecResult executeStatement(Statement& s) {
  const Token& head = s.head;
  const int keyword = compiler::keywordOf(head);
  const int status = simlink::session().statusProcess;
  if (status != 0 && head.line != -1 && keyword != compiler::kEnd) {
    simlink::sendLineReport(status, head.line, simlink::currentSimTime());
  }
  switch (head.kind) {
    case compiler::kCallWord:
      runCommand(head, s.expressions);
      return ExecResult::next();
    case compiler::kKeyword:
      break;
    case compiler::kDollarName:  // a line holding only a $tag: nothing to do
      return ExecResult::next();
    default: {  // an assignment to the variable the head names
      Value v = evaluateFirst(s);
      setVariableBound(head, v, s.run.headBinding);
      return ExecResult::next();
    }
  }
  switch (keyword) {
    case compiler::kBreak:
    case compiler::kGoto:
      return ExecResult::jump(s.target);
    case compiler::kIf:
    case compiler::kElseif:
    case compiler::kWhile:
      return evaluateFirst(s).intValue == 0 ? ExecResult::jump(s.target) : ExecResult::next();
    case compiler::kEvery:
      return runEvery(s);
    case compiler::kFor:
      return runFor(s);
    case compiler::kForlist:
      return runForlist(s);
    case compiler::kStop:
      return ExecResult::stop();
    case compiler::kAbort:
      return ExecResult::abort();
    default:  // else, end, label
      return ExecResult::next();
  }
}

}  // namespace runtime
