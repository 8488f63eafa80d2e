// The command line of simrig-model.
#pragma once

#include "platform/network_settings.h"

#include <optional>
#include <string>
#include <vector>

namespace model {

/// Everything the command line decides for one run of the model.
struct ModelOptions {
  platform::NetworkSettings network;    // server URL and instance
  double speed = 1.0;                   // simulation seconds per wall-clock second
  bool stepMode = false;                // time advances only by step messages
  int status = 1;                       // initial status; 0 frozen
  int pushMs = 0;                       // period of the unasked time report; 0 none
  std::vector<std::string> multiTags;   // non-empty: multi-form time answers
  std::string logPath;                  // JSON lines of every message received
  std::string name;                     // overrides the model file's name
  bool verbose = false;                 // describe every message on stderr
  std::string modelPath;
};

/// The outcome of parsing: options to run with, a request for help, or an
/// error.
struct ParsedCommandLine {
  std::optional<ModelOptions> options;  // set when the model should run
  bool help = false;                    // --help was asked for
  std::string error;                    // a usage error, for stderr
};

/// Reads the arguments (argv[0] is skipped). An unknown option, a missing or
/// ill-formed value, or a missing or second model file gives no options and
/// the error text; --help gives neither. Server and instance fall back to the
/// environment exactly as every other peer does.
ParsedCommandLine parseModelCommandLine(int argc, char* const* argv);

/// The text of --help.
std::string modelUsage();

}  // namespace model
