// The twelve commands of the language, reached through one dispatch table
// indexed by the command number the lexer gives the command word.
//
// runCommand evaluates every argument first (in order, each with its own
// prefetch), then checks them against the command's shape
// (compiler/command_shapes.h) and calls the handler only when they fit;
// handlers read the values and, where a command names a variable or a
// message, the argument's token. A command whose arguments do not fit does
// nothing and says nothing: scripts written for the language rely on that.
#pragma once

#include <vector>

#include "compiler/expr_tree.h"
#include "compiler/token.h"
#include "runtime/run_notes.h"
#include "runtime/value.h"

namespace runtime {

class RunContext;

/// What a handler gets: its run, the argument values in order, and the
/// statement's expressions (item 0 is the argument list) for the arguments'
/// tokens. A handler is called only with arguments that fit its command's
/// shape, so it reads them without checking their number or kinds.
struct CommandArgs {
  RunContext& run;
  const std::vector<Value>& values;
  const std::vector<compiler::ExprTree>& expressions;

  /// The token of argument `i` (0-based), or null past the end.
  const compiler::Token* token(std::size_t i) const;
};

using CommandHandler = void (*)(const CommandArgs& args);

/// Runs a command statement. Never fails.
void runCommand(RunContext& run, const compiler::Token& head,
                const std::vector<compiler::ExprTree>& expressions);

/// Ramps set up and not yet at their end value; the run does not end while
/// one is running.
int runningRamps(const RunContext& run);

/// The running ramps, oldest first, each as "ramp" or "mramp" with its line
/// and "{name} to <end value> by <end time> s" (for the run notes).
std::vector<PendingItem> runningRampItems(const RunContext& run);

// Handlers, by family.
void commandMessage(const CommandArgs& args);  // 0
void commandGet(const CommandArgs& args);      // 1
void commandWait(const CommandArgs& args);     // 2
void commandRamp(const CommandArgs& args);     // 3 and 9
void commandSend(const CommandArgs& args);     // 4
void commandConsole(const CommandArgs& args);  // 5
void commandExecute(const CommandArgs& args);  // 6
void commandObtain(const CommandArgs& args);   // 7
void commandKill(const CommandArgs& args);     // 8
void commandAction(const CommandArgs& args);   // 10
void commandSync(const CommandArgs& args);     // 11

/// The line the message command builds from its values (without the line
/// end), reals with `precision` significant digits.
std::string messageLine(const std::vector<Value>& values, int precision);
/// The precision of reals in messages: SIMRIG_PREC read as a decimal
/// integer, 8 when unset; 0 and below count as 1.
int messagePrecision();
/// The argument vector the execute command starts: program, options with
/// the -mid replacement (`options`: the interpreter's own arguments but the
/// script), then the script.
std::vector<std::string> executeArguments(const std::vector<char*>& options,
                                          const std::vector<Value>& values, bool hasTag);

/// True while a wait command of the run waits.
bool waitInProgress(const RunContext& run);

}  // namespace runtime
