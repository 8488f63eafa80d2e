// Every way a run ends, in one place: what is printed, which peers are
// logged off, whether the process pauses, and the exit code. Operator
// stations and scripts around vrk read these lines and codes.
#pragma once

namespace app {

/// How a run ends.
enum class RunEnd {
  kEmptyProgram,   // nothing to run: code 0
  kAbort,          // an abort statement: "Aborting!", code 1
  kModelGone,      // the model left the network: code 1 after the pause
  kStopped,        // the stop message: code 1 after the pause
  kRunOver,        // nothing pending: 513 to the status display, code 0
  kMainLoopEnded,  // the event loop returned: code 0
  kNoModel,        // no model at log-on: code 1, silently
};

/// Ends the process as `how` says. Never returns.
[[noreturn]] void endRun(RunEnd how);

/// Seconds to pause before the outcome exits: env VRK_EXIT_PAUSE (a whole
/// number of seconds), else 5. Lets an operator read the outcome in a
/// console window that closes with the process; tests set 0.
int exitPauseSeconds();

/// Flushes both streams and pauses for exitPauseSeconds().
void pauseBeforeExit();

}  // namespace app
