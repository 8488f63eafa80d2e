// Command dispatch: evaluates the arguments, checks them against the
// command's shape and calls the handler by number.
#include "compiler/command_shapes.h"
#include "compiler/token.h"
#include "runtime/commands.h"
#include "runtime/evaluator.h"
#include "runtime/run_context.h"
#include "runtime/variable_access.h"

namespace runtime {

namespace {

constexpr CommandHandler kHandlers[] = {
    commandMessage,  // message
    commandGet,      // get
    commandWait,     // wait
    commandRamp,     // ramp
    commandSend,     // send
    commandConsole,  // console
    commandExecute,  // execute
    commandObtain,   // obtain
    commandKill,     // kill
    commandRamp,     // mramp
    commandAction,   // action
    commandSync,     // sync
};
static_assert(std::size(kHandlers) == compiler::kCommandCount, "one handler per command word");

// Whether the evaluated arguments fit the command's shape: their number, how
// the name-like ones are written, and the kinds of the values that must be
// texts, integers or more than 0.
bool argumentsFit(const compiler::CommandShape& shape, const CommandArgs& args) {
  const std::size_t n = args.values.size();
  if (!compiler::countFits(shape, n)) return false;
  for (std::size_t i = 0; i < n && i < compiler::kShapedArgs; ++i) {
    const Value& v = args.values[i];
    switch (const compiler::ArgShape want = shape.args[i]) {
      case compiler::ArgShape::kAnyValue:
        break;
      case compiler::ArgShape::kText:
        if (!v.isString()) return false;
        break;
      case compiler::ArgShape::kInteger:
        if (v.kind != ValueKind::kInteger) return false;
        break;
      case compiler::ArgShape::kPositive:
        if (!(v.realValue > 0.0)) return false;
        break;
      default: {
        const compiler::Token* t = args.token(i);
        if (t == nullptr || !compiler::tokenFits(want, *t)) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

const compiler::Token* CommandArgs::token(std::size_t i) const {
  if (expressions.empty() || expressions[0].root == nullptr) return nullptr;
  const compiler::ExprNode* n = expressions[0].root.get();
  for (std::size_t k = 0; k < i && n != nullptr; ++k) n = n->nextArg.get();
  return n != nullptr ? &n->token : nullptr;
}

void runCommand(RunContext& run, const compiler::Token& head,
                const std::vector<compiler::ExprTree>& expressions) {
  // Only command words reach here; a built-in function name heading a
  // statement is rejected by the compiler.
  if (head.index < 0 || head.index >= compiler::kCommandCount || head.opCode != 0) return;
  const compiler::CommandShape& shape = compiler::commandShape(head.index);
  std::vector<Value> values;
  if (!expressions.empty()) {
    bool first = true;
    for (const compiler::ExprNode* arg = expressions[0].root.get(); arg != nullptr;
         arg = arg->nextArg.get()) {
      if (first && head.index == compiler::kMramp) {
        // mramp starts from the value the table holds: no query.
        if (!compiler::tokenFits(shape.args[0], arg->token)) return;
        values.push_back(rampStartValue(run, arg->token));
      } else {
        values.push_back(evaluate(run, arg));
      }
      first = false;
    }
  }
  run.currentCommand = &head;
  // A command whose arguments do not fit does nothing and says nothing.
  const CommandArgs args{run, values, expressions};
  if (!argumentsFit(shape, args)) return;
  kHandlers[head.index](args);
}

}  // namespace runtime
