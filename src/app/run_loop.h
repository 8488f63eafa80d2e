// The run of a script: start-up against the model, the main sequence, the
// event phase and the supervision timers.
#pragma once

#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "compiler/program.h"
#include "runtime/run_context.h"

namespace app {

/// Prepares the run (log-on, environment, tick, time and status, variable
/// check, listing, log file, operator station, run start) and runs the
/// program. Never returns: every path ends the process (termination.h).
[[noreturn]] void startRun(std::unique_ptr<compiler::Program> program, std::FILE* script,
                           const char* scriptName, const Options& options);

/// The main sequence, then the event phase. Never returns.
[[noreturn]] void runLoop(runtime::RunContext& run);

}  // namespace app
