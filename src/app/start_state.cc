/*
 * Keeps one start-up state per process in a function-local static, and derives from it sender tags
 * and the script and option arguments.
 */
#include "app/start_state.h"

#include <cstring>

namespace app {

StartState& startState() {
  static StartState state;
  return state;
}

namespace {

// At least five characters, so the tag has a non-empty rest: "ABC|x" gives the tag "ABC", while
// "ABC|" falls back to mid.
bool hasSenderTag(const char* name) {
  return name != nullptr && std::strlen(name) >= 5 && name[3] == '|';
}

}  // namespace

std::string senderTagFor(const char* name) {
  if (!hasSenderTag(name)) return startState().mid;
  return std::string(name, 3);
}

std::string stripSenderTag(const std::string& name) {
  return hasSenderTag(name.c_str()) ? name.substr(4) : name;
}

const char* sourceArgument() {
  const StartState& s = startState();
  return s.argc > 0 ? s.argv[s.argc - 1] : "";
}

std::vector<char*> optionArguments() {
  const StartState& s = startState();
  if (s.argc <= 1) return {};
  return std::vector<char*>(s.argv, s.argv + s.argc - 1);
}

}  // namespace app
