// The vrk program: command line, schedule conversion, compile, outcome.
#pragma once

namespace app {

/// Runs the program and answers its exit code: 0 after a successful parse,
/// 1 for a usage error, a failed conversion, a script that cannot be opened
/// or a compile error. Output goes to standard output and the error stream
/// exactly as script tools expect it.
int runVrk(int argc, char** argv);

/// Seconds to pause before the outcome exits: env VRK_EXIT_PAUSE (a whole
/// number of seconds), else 5. Lets an operator read the outcome in a
/// console window that closes with the process; tests set 0.
int exitPauseSeconds();

}  // namespace app
