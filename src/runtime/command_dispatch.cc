// Command dispatch: evaluates the arguments and calls the handler by number.
#include "compiler/token.h"
#include "runtime/commands.h"
#include "runtime/evaluator.h"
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

const compiler::Token* current = nullptr;

}  // namespace

const compiler::Token* CommandArgs::token(std::size_t i) const {
  if (expressions.empty() || expressions[0].root == nullptr) return nullptr;
  const compiler::ExprNode* n = expressions[0].root.get();
  for (std::size_t k = 0; k < i && n != nullptr; ++k) n = n->nextArg.get();
  return n != nullptr ? &n->token : nullptr;
}

const compiler::Token* currentCommand() { return current; }

void runCommand(const compiler::Token& head, std::vector<compiler::ExprTree>& expressions) {
  // Only command words reach here; a built-in function name heading a
  // statement is rejected by the compiler.
  if (head.index < 0 || head.index >= compiler::kCommandCount || head.opCode != 0) return;
  std::vector<Value> values;
  if (!expressions.empty() && expressions[0].root != nullptr) {
    compiler::ExprTree& tree = expressions[0];
    tree.cursor = tree.root.get();
    bool first = true;
    while (tree.cursor != nullptr) {
      tree.argMark = tree.cursor;
      if (first && head.index == compiler::kMramp) {
        // mramp starts from the value the table holds: no query.
        if (tree.cursor->token.kind != compiler::kModelName) return;
        values.push_back(rampStartValue(tree.cursor->token));
      } else {
        values.push_back(evaluate(tree));
      }
      first = false;
      tree.cursor = tree.argMark->nextArg.get();
    }
  }
  current = &head;
  kHandlers[head.index](CommandArgs{values, expressions});
}

}  // namespace runtime
