// Command dispatch: evaluates the arguments and calls the handler by number.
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
  std::vector<Value> values;
  if (!expressions.empty()) {
    bool first = true;
    for (const compiler::ExprNode* arg = expressions[0].root.get(); arg != nullptr;
         arg = arg->nextArg.get()) {
      if (first && head.index == compiler::kMramp) {
        // mramp starts from the value the table holds: no query.
        if (arg->token.kind != compiler::kModelName) return;
        values.push_back(rampStartValue(run, arg->token));
      } else {
        values.push_back(evaluate(run, arg));
      }
      first = false;
    }
  }
  run.currentCommand = &head;
  kHandlers[head.index](CommandArgs{run, values, expressions});
}

}  // namespace runtime
