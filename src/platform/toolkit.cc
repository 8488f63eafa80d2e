// The kui toolkit on GLib: event loop and timers (through the dispatcher),
// console (through ConsoleWindow), configuration database (through Regdb),
// environment references, program start and sleep.
#include "platform/toolkit.h"

#include <glib.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console_window.h"
#include "platform/dispatcher.h"
#include "platform/regdb.h"

namespace platform {

// ---- initialisation and event dispatch ----

void kuiInitialize(const char* app, void*, int, int) {
  if (app && *app) {
    if (!g_get_prgname()) g_set_prgname(app);
    ConsoleWindow::instance().setAppName(app);
  }
  Dispatcher::instance();  // attach to the main context before the first wait
}

void kui1Event() {
  Dispatcher::instance().waitOne();
}

namespace {
bool* innermostQuit = nullptr;
}

void kuiMainLoop() {
  bool quit = false;
  bool* outer = innermostQuit;
  innermostQuit = &quit;
  while (!quit) Dispatcher::instance().waitOne();
  innermostQuit = outer;
}

void kuiQuitMainLoop() {
  if (innermostQuit) *innermostQuit = true;
  g_main_context_wakeup(nullptr);
}

// ---- timers ----

int kuiAddTimeout(int ms, void (*callback)(void*), void* data) {
  return Dispatcher::instance().addTimer(ms, callback, data);
}

namespace {
void callPlain(void* fn) {
  reinterpret_cast<void (*)()>(fn)();
}
}  // namespace

int kuiAddTimeout(int ms, void (*callback)(), void*) {
  // The plain function travels as the data of a trampoline, so both kinds of
  // callback share one timer queue without an allocation per timer.
  return Dispatcher::instance().addTimer(ms, &callPlain, reinterpret_cast<void*>(callback));
}

int kuiCancelTimeout(int id) {
  return Dispatcher::instance().cancelTimer(id) ? 1 : 0;
}

// ---- console window ----

KuiWidget kuiToplevel() {
  ConsoleWindow::instance().ensureWindow();
  return ConsoleWindow::kWindowHandle;
}

int kuiCreateConsoleWidget(const char*, KuiWidget parent, int, int, int, int, KuiWidget* console) {
  if (parent != ConsoleWindow::kWindowHandle) {
    if (console) *console = 0;
    return 0;
  }
  ConsoleWindow::instance().createConsole();
  if (console) *console = ConsoleWindow::kConsoleHandle;
  return 1;
}

void kuiSetSize(KuiWidget window, int width, int height) {
  if (window == ConsoleWindow::kWindowHandle) ConsoleWindow::instance().setSize(width, height);
}

void kuiSetTitle(KuiWidget window, const char* title) {
  if (window == ConsoleWindow::kWindowHandle) ConsoleWindow::instance().setTitle(title);
}

void kuiManageToplevel() {
  ConsoleWindow::instance().show();
}

void kuiMapToplevel(int) {
  ConsoleWindow::instance().show();
}

void kuiConsoleWrite(KuiWidget console, const char* text) {
  if (console == ConsoleWindow::kConsoleHandle) ConsoleWindow::instance().write(text);
}

std::string kuiConsoleText(KuiWidget console) {
  return console == ConsoleWindow::kConsoleHandle ? ConsoleWindow::instance().text() : "";
}

bool kuiHasDisplay() {
  return ConsoleWindow::instance().hasDisplay();
}

// ---- configuration database ----

std::string kuiRegdbPath() {
  return Regdb::defaultPath();
}

int kuiReadRegdbKey(int, const char* key, char** name, int index, int* type, int* spare) {
  if (!key || index < 0) return 0;
  const auto& entries = Regdb::cached(Regdb::defaultPath()).group(key);
  if (static_cast<std::size_t>(index) >= entries.size()) return 0;
  // The strings belong to the cached database, which is never freed; callers
  // read them and do not write through the pointer.
  if (name) *name = const_cast<char*>(entries[index].name.c_str());
  if (type) *type = kRegdbText;
  if (spare) *spare = 0;
  return 1;
}

int kuiReadRegdbStrValue(int, const char* key, const char* name, char** text) {
  if (!key || !name) return 0;
  for (const auto& e : Regdb::cached(Regdb::defaultPath()).group(key)) {
    if (e.name == name) {
      if (text) *text = const_cast<char*>(e.text.c_str());
      return 1;
    }
  }
  return 0;
}

// ---- utilities ----

namespace {

bool nameChar(unsigned char c) {
  // Names as both Windows and POSIX shells write them, e.g. ProgramFiles(x86)
  // or SIMRIG_BIN; no blanks, so "50% of 60%" stays plain text.
  return c > ' ' && c != 0x7f && c != '%' && c != '$' && c != '{' && c != '}' && c != '=';
}

// Appends the reference's value when [from, to) is a valid name.
bool expandName(const char* from, const char* to, std::string& out,
                const EnvironmentLookup& lookup) {
  if (from == to) return false;
  for (const char* p = from; p < to; ++p) {
    if (!nameChar(static_cast<unsigned char>(*p))) return false;
  }
  std::string name(from, to);
  if (const char* v = lookup(name)) out += v;
  return true;
}

}  // namespace

bool expandEnvironmentReferences(std::string_view text, std::size_t limit, std::string& out) {
  return expandEnvironmentReferences(
      text, limit, out, [](const std::string& name) { return std::getenv(name.c_str()); });
}

bool expandEnvironmentReferences(std::string_view text, std::size_t limit, std::string& out,
                                 const EnvironmentLookup& lookup) {
  out.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (out.size() > limit) return false;
    if (p[0] == '$' && p + 1 < end && p[1] == '{') {
      const char* close = static_cast<const char*>(std::memchr(p + 2, '}', end - (p + 2)));
      if (close && expandName(p + 2, close, out, lookup)) {
        p = close + 1;
        continue;
      }
    } else if (p[0] == '%') {
      const char* close = static_cast<const char*>(std::memchr(p + 1, '%', end - (p + 1)));
      if (close && expandName(p + 1, close, out, lookup)) {
        p = close + 1;
        continue;
      }
    }
    out += *p++;
  }
  return out.size() <= limit;
}

int kuiSubEnvs(char* buffer, int size, int) {
  if (!buffer || size <= 0) return -1;
  const std::size_t len = strnlen(buffer, static_cast<std::size_t>(size));
  std::string out;
  // A cut-off result (half a path, say) would be worse than none: leave the
  // buffer as it was and tell the caller.
  if (!expandEnvironmentReferences(std::string_view(buffer, len),
                                   static_cast<std::size_t>(size) - 1, out)) {
    return -1;
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return 0;
}

bool exec_nowait(const char* const* argv, const char* const* env) {
  if (!argv || !argv[0] || !*argv[0]) return false;
  gchar** childEnv = nullptr;
  if (env != nullptr) {
    childEnv = g_get_environ();
    for (const char* const* e = env; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq == nullptr || eq == *e) continue;
      const std::string name(*e, static_cast<std::size_t>(eq - *e));
      childEnv = g_environ_setenv(childEnv, name.c_str(), eq + 1, TRUE);
    }
  }
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child through an
  // intermediate process, so no zombie is left and no child watch is needed.
  // The argument vector goes to exec as it is: no shell ever parses it.
  gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), childEnv, G_SPAWN_SEARCH_PATH,
                              nullptr, nullptr, nullptr, &err);
  if (err) g_error_free(err);
  g_strfreev(childEnv);
  return ok;
}

void kuiSleep(int seconds) {
  if (seconds <= 0) return;
  timespec want{seconds, 0}, left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace platform
