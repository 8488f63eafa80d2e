// The interface between the console window and its GTK module.
//
// GTK and its forty-odd libraries are loaded only when a script first opens
// the console, not at every start of vrk: checking a script stays a matter of
// milliseconds. The module is a plain shared object beside the executables
// that hands out this table of functions.
#pragma once

namespace platform {

struct ConsoleModuleOps {
  int version;  // kConsoleModuleVersion
  /// Opens the display and creates the hidden top-level window titled `app`;
  /// false when there is no display.
  bool (*open)(const char* app);
  /// Creates the scrolling text view inside the window.
  bool (*createConsole)();
  void (*setSize)(int width, int height);
  void (*setTitle)(const char* title);
  void (*show)();
  /// Appends text at the end and scrolls to it.
  void (*write)(const char* text);
  /// The whole text, malloc'ed (the caller frees it); null before createConsole.
  char* (*text)();
  /// True when the view shows its last line.
  bool (*showsEnd)();
};

inline constexpr int kConsoleModuleVersion = 1;
inline constexpr const char* kConsoleModuleSymbol = "vrk_console_module_ops";
inline constexpr const char* kConsoleModuleFile = "libvrk_console_gtk.so";

}  // namespace platform
