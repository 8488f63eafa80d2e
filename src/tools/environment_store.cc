// Loading the stored environment at the start of a run.
#include "tools/environment_store.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/toolkit.h"

namespace tools {

namespace {

constexpr const char* kKey = "environment";
constexpr std::size_t kBufferSize = 1024;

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

bool fits(const std::string& name, const std::string& text) {
  return text.size() < kBufferSize && name.size() + 1 + text.size() < kBufferSize;
}

}  // namespace

void loadStoredEnvironment(int section) {
  forEachText(section, [](const std::string& name, const std::string& text) {
    if (fits(name, text)) assign(name.c_str(), text.c_str());
  });
  forEachText(section, [](const std::string& name, const std::string& text) {
    if (!fits(name, text)) return;
    char buffer[kBufferSize];
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (platform::kuiSubEnvs(buffer, static_cast<int>(kBufferSize), 0) != 0) return;
    if (name.size() + 1 + std::strlen(buffer) >= kBufferSize) return;
    assign(name.c_str(), buffer);
  });
}

}  // namespace tools
