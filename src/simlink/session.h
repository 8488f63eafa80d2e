// The session: what the process fixes while it starts and every layer reads
// afterwards. The sender tag, the addresses of the peers found by log-on,
// the log file and the argument vector as received.
//
// It lives here, below the interpreter, because the interpreter, the
// commands and the messages all need it. The entry point owns the one
// session of the process and hands it to the run and the clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/protocol.h"
#include "simlink/log_file.h"

namespace simlink {

/// Line reports held back for a display that takes them in batches: the
/// lines run since the last flush, all at one simulation time.
struct PendingLines {
  double stamp = 0.0;
  std::vector<std::int64_t> lines;
};

struct Session {
  std::string mid = platform::protocol::kBlankTag;  // sender tag for model-variable messages
  int modelProcess = 0;                             // addresses found by log-on; 0 = none
  int statusProcess = 0;
  bool statusTakesBatches = false;  // the display offered line batches at log-on
  PendingLines pendingLines;        // see display_reports.h
  int operatorStation = 0;
  LogFile logFile;        // -log
  int argc = 0;           // the argument vector as received (after
  char** argv = nullptr;  // the schedule-file rename)

  /// The sender tag for a message about `name` (senderTagFor with `mid`).
  std::string senderTagFor(const std::string& name) const;
  /// The last command-line argument: the script name ("" before the vector
  /// is saved).
  const char* sourceArgument() const;
  /// Copies of all arguments but the last (the program's own name
  /// included); empty before the vector is saved.
  std::vector<char*> optionArguments() const;
};

/// The sender tag for a message about `name`: its first three characters
/// when the name is written XYZ|rest (at least five characters, "|" fourth),
/// else `mid`. Null counts as absent.
std::string senderTagFor(const char* name, const std::string& mid);

/// `name` without an XYZ| prefix; any other name unchanged.
std::string stripSenderTag(const std::string& name);

}  // namespace simlink
