// The console window: the GTK module when a display is there, else a
// headless stand-in on the standard output.
#include "platform/console_window.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_module.h"
#include "platform/dispatcher.h"

#ifndef VRK_MODULE_DIR_FROM_BIN
#define VRK_MODULE_DIR_FROM_BIN "../lib/vrk"
#endif

namespace platform {

namespace {

// A build tree keeps the module beside the executables; an installed tree
// keeps it in the package's own library folder, found from the binary's
// place so that an unpacked tree works wherever it lies.
// VRK_CONSOLE_MODULE names another.
std::string modulePath() {
  if (const char* e = std::getenv("VRK_CONSOLE_MODULE"); e && *e) return e;
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return kConsoleModuleFile;
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/') + 1);
  std::string beside = dir + kConsoleModuleFile;
  std::string installed = dir + VRK_MODULE_DIR_FROM_BIN + "/" + kConsoleModuleFile;
  if (::access(beside.c_str(), R_OK) != 0 && ::access(installed.c_str(), R_OK) == 0) {
    return installed;
  }
  return beside;
}

const ConsoleModuleOps* loadModule(std::string& why) {
  std::string path = modulePath();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = "the console module " + path + " cannot be loaded";
    return nullptr;
  }
  using Entry = const ConsoleModuleOps* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kConsoleModuleSymbol));
  const ConsoleModuleOps* ops = entry ? entry() : nullptr;
  if (!ops || ops->version != kConsoleModuleVersion) {
    why = "the console module " + path + " does not fit this vrk";
    return nullptr;
  }
  return ops;
}

}  // namespace

ConsoleWindow& ConsoleWindow::instance() {
  static ConsoleWindow* w = new ConsoleWindow();  // lives until exit, like the window
  return *w;
}

bool ConsoleWindow::ensureWindow() {
  if (tried_) return display_;
  tried_ = true;
  std::string why = "no display";
  ops_ = loadModule(why);
  if (!ops_ || !ops_->open(app_.c_str())) {
    std::fprintf(stderr, "%s: %s; console output stays on the standard output\n", app_.c_str(),
                 why.c_str());
    std::fflush(stderr);
    return false;
  }
  display_ = true;
  // Window events now arrive on the X connection; flush() must poll for them.
  Dispatcher::instance().setGuiActive(true);
  return true;
}

bool ConsoleWindow::createConsole() {
  if (!ensureWindow()) return false;
  return consoleMade_ = consoleMade_ || ops_->createConsole();
}

bool ConsoleWindow::showsEnd() const {
  return display_ && ops_->showsEnd();
}

void ConsoleWindow::setSize(int width, int height) {
  if (!display_ || width <= 0 || height <= 0) return;
  ops_->setSize(width, height);
}

void ConsoleWindow::setTitle(const char* title) {
  if (!display_ || !title) return;
  ops_->setTitle(title);
}

void ConsoleWindow::show() {
  if (display_) ops_->show();
}

void ConsoleWindow::write(const char* text) {
  if (!text) return;
  if (!display_ || !consoleMade_) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    return;
  }
  ops_->write(text);
}

std::string ConsoleWindow::text() const {
  if (!display_) return "";
  char* t = ops_->text();
  std::string out(t ? t : "");
  std::free(t);
  return out;
}

}  // namespace platform
