// Opens the toolkit's console window the way VRK's console command does,
// writes the lines given as arguments into it and keeps it on screen, so that
// a test can look at the real window (GTK opens a display once per process,
// hence a program of its own).
//
// Output on stdout: whatever the console writes there when there is no
// display, then "--- text ---", the console's text as the window holds it,
// whether the view shows its last line ("--- at end ---"), and
// "--- ready ---". With a display the window then stays up until the
// process is terminated (at most 60 s).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_window.h"
#include "platform/toolkit.h"

using namespace platform;

namespace {
bool settled = false;
void onSettled() { settled = true; }
void onGiveUp() { std::exit(2); }
}  // namespace

int main(int argc, char** argv) {
  kuiInitialize("VRK", nullptr, 4, 0);
  KuiWidget console = 0;
  kuiCreateConsoleWidget("console", kuiToplevel(), 1, 0, 0, -1, &console);
  kuiSetSize(kuiToplevel(), 600, 300);
  kuiSetTitle(kuiToplevel(), "VRK console probe: window test");
  kuiManageToplevel();
  kuiMapToplevel(0);
  for (int i = 1; i < argc; ++i) {
    std::string line = std::string(argv[i]) + "\n";
    kuiConsoleWrite(console, line.c_str());
  }
  // Let the window map, lay out, scroll and draw before anyone looks at it.
  kuiAddTimeout(700, &onSettled, nullptr);
  while (!settled) kui1Event();
  std::printf("--- text ---\n%s--- %s ---\n--- ready ---\n", kuiConsoleText(console).c_str(),
              ConsoleWindow::instance().showsEnd() ? "at end" : "not at end");
  std::fflush(stdout);
  if (!kuiHasDisplay()) return 0;
  kuiAddTimeout(60000, &onGiveUp, nullptr);
  kuiMainLoop();
  return 0;
}
