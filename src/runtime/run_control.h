// What the interpreter needs from the layer that owns the process: a way to
// end it when a statement says "abort". The entry point installs it; the
// interpreter never ends the process on its own.
#pragma once

namespace runtime {

/// Ends the process after an abort statement; never returns.
using AbortHandler = void (*)();

/// Installs the handler (the entry point does, before the run).
void setAbortHandler(AbortHandler handler);
/// Runs the installed handler. Without one (tests), throws AbortRequested.
[[noreturn]] void abortRun();

/// Thrown by abortRun when no handler is installed.
struct AbortRequested {};

}  // namespace runtime
