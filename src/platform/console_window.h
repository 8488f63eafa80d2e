// The console window behind the kui console calls: one GTK 3 top-level window
// holding a scrolling, read-only, monospace text view.
//
// GTK is loaded and opened lazily, on the first console call (see
// console_module.h), because VRK only needs a display after a script's
// console command; loading it earlier would slow every start and make every
// run depend on DISPLAY. When no display can be opened the window is a
// headless stand-in: writes go to the standard output, where the output was
// before, and a single notice on the error stream says why.
#pragma once

#include <string>

namespace platform {

struct ConsoleModuleOps;

class ConsoleWindow {
 public:
  /// Handles handed out to callers.
  static constexpr int kWindowHandle = 1;
  static constexpr int kConsoleHandle = 2;

  /// The process-wide window. Main thread only.
  static ConsoleWindow& instance();

  /// Opens the display on first use (false and one notice on the error
  /// stream when there is none) and creates the hidden top-level window.
  bool ensureWindow();
  /// Creates the text view inside the window; false without a display (the
  /// console still works, headless).
  bool createConsole();
  /// Sizes the window; ignored without a display or for sizes below 1.
  void setSize(int width, int height);
  /// Titles the window (invalid UTF-8 shown with replacement characters);
  /// ignored without a display.
  void setTitle(const char* title);
  /// Lays out and shows the window and everything in it.
  void show();
  /// Appends text at the end and scrolls to it; headless: writes to stdout.
  void write(const char* text);
  /// The console's whole text ("" headless or before createConsole).
  std::string text() const;
  /// True once a display was opened for the window.
  bool hasDisplay() const { return display_; }
  /// True when the view is scrolled to its last line (false headless).
  bool showsEnd() const;
  /// The name used for the default title.
  void setAppName(const std::string& name) { app_ = name; }

 private:
  ConsoleWindow() = default;
  bool tried_ = false;
  bool display_ = false;
  std::string app_ = "vrk";
  bool consoleMade_ = false;
  const ConsoleModuleOps* ops_ = nullptr;  // the GTK module, once loaded
};

}  // namespace platform
