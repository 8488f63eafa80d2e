// The session: process-wide state fixed while the program starts and read by
// every layer afterwards. The sender tag, the addresses of the peers found
// by log-on, the log file and the argument vector as received.
//
// It lives here, below the interpreter, because the interpreter, the
// commands and the messages all need it, and only the entry point writes it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/protocol.h"
#include "simlink/log_file.h"

namespace simlink {

struct Session {
  std::string mid = platform::protocol::kBlankTag;  // sender tag for model-variable messages
  int modelProcess = 0;            // addresses found by log-on; 0 = none
  int statusProcess = 0;
  int operatorStation = 0;
  LogFile logFile;                 // -log
  int argc = 0;                    // the argument vector as received (after
  char** argv = nullptr;           // the schedule-file rename)
};

/// The one session of the process (read after every statement: a plain
/// global, without the guard of a function-local static).
extern Session theSession;
inline Session& session() { return theSession; }

/// The sender tag for a message about `name`: its first three characters
/// when the name is written XYZ|rest (at least five characters, "|" fourth),
/// else `mid`. Null counts as absent.
std::string senderTagFor(const char* name);
inline std::string senderTagFor(const std::string& name) { return senderTagFor(name.c_str()); }

/// `name` without an XYZ| prefix; any other name unchanged.
std::string stripSenderTag(const std::string& name);

/// The last command-line argument: the script name ("" before the vector is
/// saved).
const char* sourceArgument();

/// Copies of all arguments but the last (the program's own name included);
/// empty before the vector is saved.
std::vector<char*> optionArguments();

/// Closes the log file, if one is open. Safe to call more than once.
void closeLogFile();

}  // namespace simlink
