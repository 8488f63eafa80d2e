// The command line: option flags and values, read the way VRK always has.
#pragma once

#include <string>

#include "platform/protocol.h"

namespace app {

inline constexpr const char* kUsageLine =
    "vrk -instance simrig:NN -host host -mid XXX -parse -persist n source_name";

struct Options {
  bool parseOnly = false;        // -parse
  bool parseReport = false;      // -npstatus
  bool statusDisplay = true;     // cleared by -nomm
  bool operatorStation = false;  // -instance opsc:...
  std::string mid = platform::protocol::kBlankTag;  // -mid, at most three characters
  bool hasLogFile = false;
  std::string logFile;  // -log
  bool notes = false;   // -notes: run notes on the error stream
  bool usage = false;   // no argument, or a value option last
};

/// Reads the options. Every argument after the program's name is examined,
/// the last (the script name) included, names in any case; a value option
/// reads the next argument, which is then examined in its turn as well. With
/// no argument, or a value option as the last argument, `usage` is set.
Options parseOptions(int argc, char* const* argv);

}  // namespace app
