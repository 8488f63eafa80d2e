// The kui toolkit: VRK's event loop, one-shot timers, console window,
// configuration database and a few process utilities, built on GLib's default
// main context (and GTK 3 for the console window).
//
// Every callback runs on the main thread, and only while VRK is inside
// kui1Event, kuiFlushInput, kuiMainLoop, a blocking request of the port
// library or pmxScheduler. kuiFlushInput runs after every statement of a
// script, so with nothing due it costs one atomic load and at most one vDSO
// clock read, never a system call. The console window is a real GTK window
// when a display can be opened; without one, console output stays on the
// standard output and the toolkit says so once on the error stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/dispatcher.h"

namespace platform {

// ---- initialisation and event dispatch ----

/// Names the application (used as the GLib program name and the console's
/// default title). The module handle and the two integers are accepted for
/// compatibility and not used. Never fails; calling it twice is harmless.
void kuiInitialize(const char* app, void* module, int, int);

/// Blocks until one event is ready (a timer, a message handed over by the
/// port library, a window event) and dispatches it. May return after a
/// spurious wake-up with nothing dispatched: callers loop on their own flag.
void kui1Event();

/// Dispatches every event that is due now, without waiting. With nothing due
/// it returns at once without a system call (inline: it runs after every
/// statement).
inline void kuiFlushInput() {
  Dispatcher::instance().flush();
}

/// Dispatches events until kuiQuitMainLoop is called from a callback (VRK
/// itself ends the process from a callback instead).
void kuiMainLoop();
/// Makes the innermost running kuiMainLoop return after the current dispatch.
void kuiQuitMainLoop();

// ---- one-shot timers ----

/// Arms a one-shot timer: after `ms` milliseconds (0: at the next dispatch;
/// negative counts as 0) `callback` runs once from inside event dispatch.
/// Returns the timer's id (> 0).
int kuiAddTimeout(int ms, void (*callback)(void* data), void* data);
/// The same for callbacks that take no argument; `data` is ignored.
int kuiAddTimeout(int ms, void (*callback)(), void* data);
/// Drops a pending timer. An id whose timer already fired or was cancelled,
/// or that was never handed out, is ignored. Returns non-zero when a timer
/// was dropped.
int kuiCancelTimeout(int id);

// ---- console window ----

/// Handle of a toolkit window or widget; 0 is "none".
using KuiWidget = int;

/// The application window (created hidden on first use). Without a display
/// it is still a valid handle whose console writes go to the standard output.
KuiWidget kuiToplevel();
/// Creates a scrolling text console in `parent` and stores its handle through
/// `console`. Returns non-zero on success; 0 (and *console = 0) when parent is
/// not the application window. The four integers are not used.
int kuiCreateConsoleWidget(const char* name, KuiWidget parent, int, int, int, int,
                           KuiWidget* console);
/// Sets the window's size in pixels; ignored without a display.
void kuiSetSize(KuiWidget window, int width, int height);
/// Sets the window's title; ignored without a display.
void kuiSetTitle(KuiWidget window, const char* title);
/// Prepares the application window for showing (lays out its children).
void kuiManageToplevel();
/// Shows the application window. The argument is not used.
void kuiMapToplevel(int);
/// Appends `text` (normally one line with its line end) to the console and
/// scrolls to it. Without a display the text goes to the standard output,
/// flushed at once. Text that is not valid UTF-8 is shown with replacement
/// characters rather than dropped. An unknown handle is ignored.
void kuiConsoleWrite(KuiWidget console, const char* text);
/// Everything written to the console so far ("" for an unknown handle or
/// without a display). Lets tools and tests read the window back.
std::string kuiConsoleText(KuiWidget console);
/// True once a console window exists on a real display.
bool kuiHasDisplay();

// ---- configuration database ----

/// Entry type numbers reported by kuiReadRegdbKey.
inline constexpr int kRegdbText = 3;

/// Reads entry number `index` (0, 1, 2, ...) of the group `key` of the
/// configuration database: its name through `name` and its type (always
/// kRegdbText) through `type`; `spare` is set to 0. Returns non-zero while
/// there is an entry at `index`, 0 past the last one or when the database or
/// the group does not exist. The strings stay the toolkit's. `section` is not
/// used (VRK passes 0).
int kuiReadRegdbKey(int section, const char* key, char** name, int index, int* type, int* spare);
/// Reads the text of entry `name` of group `key` through `text`. Returns
/// non-zero on success, 0 (text untouched) when there is no such entry.
int kuiReadRegdbStrValue(int section, const char* key, const char* name, char** text);
/// The database file: $SIMRIG_REGDB, else $XDG_CONFIG_HOME/simrig/regdb.ini
/// (with ~/.config for an unset XDG_CONFIG_HOME).
std::string kuiRegdbPath();

// ---- utilities ----

/// Replaces references to environment variables in `buffer` in place:
/// `${NAME}` and `%NAME%`; an unset variable gives the empty text. Text that
/// is not a well-formed reference stays as it is. Never reads or writes more
/// than `size` bytes, terminator included. Returns 0 on success; -1 when the
/// result would not fit, in which case the buffer is left as it was.
int kuiSubEnvs(char* buffer, int size, int);

/// The same expansion on a text of any length, into `out`: false (and `out`
/// unusable) when the result would be longer than `limit` characters; the
/// work stops soon after the limit is passed.
bool expandEnvironmentReferences(std::string_view text, std::size_t limit, std::string& out);

/// Looks a variable up for expandEnvironmentReferences: its value, or null
/// when it is unset.
using EnvironmentLookup = std::function<const char*(const std::string& name)>;

/// The same expansion with values from `lookup` instead of the process
/// environment (whose getenv walks every variable on each call).
bool expandEnvironmentReferences(std::string_view text, std::size_t limit, std::string& out,
                                 const EnvironmentLookup& lookup);

/// Starts the program argv[0] (looked up in PATH when it has no slash) with
/// the argument vector `argv` (null-terminated), never through a shell, and
/// returns at once without waiting for it. The child is reaped by the
/// toolkit. `env`, when given, is a null-terminated list of "NAME=VALUE"
/// settings the child gets on top of this process's environment (which
/// itself stays unchanged). Returns true when the program was started.
bool exec_nowait(const char* const* argv, const char* const* env = nullptr);

/// Pauses the calling thread for `seconds` (also when signals interrupt the
/// pause). Dispatches nothing. Needs no kuiInitialize.
void kuiSleep(int seconds);
/// The same as kuiSleep; in this namespace so that it never clashes with
/// POSIX ::sleep.
inline void sleep(int seconds) {
  kuiSleep(seconds);
}

}  // namespace platform
