// The vrk program: command line, schedule conversion, compile, outcome.
#pragma once

namespace app {

/// Runs the program and answers its exit code: 0 after a successful parse,
/// 1 for a usage error, a failed conversion, a script that cannot be opened
/// or a compile error. A run (no -parse) never returns: it ends the process
/// as the run's end says (termination.h). Output goes to standard output and the error stream
/// exactly as script tools expect it.
int runVrk(int argc, char** argv);

}  // namespace app
