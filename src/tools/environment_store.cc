// Loading the stored environment at the start of a run.
#include "tools/environment_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/toolkit.h"

namespace tools {

namespace {

constexpr const char* kKey = "environment";
// The longest "NAME=text" Linux passes on to a program that is started
// (MAX_ARG_STRLEN, terminator included): a longer variable would make every
// execute command of the run fail, so it is not set.
constexpr std::size_t kMaxAssignment = 128 * 1024;

void assign(const char* name, const char* text) {
  // As the platform's environment assignment: nothing after "=" removes it.
  if (*text == '\0') {
    ::unsetenv(name);
  } else {
    ::setenv(name, text, 1);
  }
}

template <typename Visit>
void forEachText(int section, Visit visit) {
  for (int index = 0;; ++index) {
    char* name = nullptr;
    int type = 0;
    int spare = 0;
    if (!platform::kuiReadRegdbKey(section, kKey, &name, index, &type, &spare)) break;
    if (type != 3 && type != 4) continue;
    char* text = nullptr;
    if (name == nullptr || !platform::kuiReadRegdbStrValue(section, kKey, name, &text)) continue;
    visit(std::string(name), std::string(text != nullptr ? text : ""));
  }
}

// The longest text a variable of this name may hold.
std::size_t longestText(const std::string& name) {
  return name.size() + 2 >= kMaxAssignment ? 0 : kMaxAssignment - name.size() - 2;
}

}  // namespace

void loadStoredEnvironment(int section) {
  forEachText(section, [](const std::string& name, const std::string& text) {
    if (text.size() > longestText(name)) {
      std::fprintf(stderr,
                   "vrk: the stored environment variable %s is longer than %zu characters and is "
                   "not set\n",
                   name.c_str(), longestText(name));
      return;
    }
    assign(name.c_str(), text.c_str());
  });
  forEachText(section, [](const std::string& name, const std::string& text) {
    if (text.size() > longestText(name)) return;  // said in the first pass
    std::string expanded;
    if (!platform::expandEnvironmentReferences(text, longestText(name), expanded)) {
      std::fprintf(stderr,
                   "vrk: the stored environment variable %s would be longer than %zu characters "
                   "with its references expanded and keeps its text as stored\n",
                   name.c_str(), longestText(name));
      return;
    }
    assign(name.c_str(), expanded.c_str());
  });
  std::fflush(stderr);
}

}  // namespace tools
