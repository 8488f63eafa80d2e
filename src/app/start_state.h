// Process-wide start-up state: written while the program starts, read by
// every layer afterwards.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace app {

struct StartState {
  std::string mid = "   ";         // sender tag for model-variable messages
  int modelProcess = 0;            // addresses found by log-on; 0 = none
  int statusProcess = 0;
  int operatorStation = 0;
  std::FILE* logFile = nullptr;    // -log
  int argc = 0;                    // the argument vector as received (after
  char** argv = nullptr;           // the schedule-file rename)
};

/// The one start-up state of the process.
StartState& startState();

/// The sender tag for a message about `name`: its first three characters
/// when the name is written XYZ|rest (at least five characters, "|" fourth),
/// else `mid`. Null counts as absent.
std::string senderTagFor(const char* name);

/// `name` without an XYZ| prefix; any other name unchanged.
std::string stripSenderTag(const std::string& name);

/// The last command-line argument: the script name.
const char* sourceArgument();

/// Copies of all arguments but the last (the program's own name included).
std::vector<char*> optionArguments();

}  // namespace app
