// The command line of simrig-model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/network_settings.h"

namespace model {

/// Everything the command line decides for one run of the model.
struct ModelOptions {
  platform::NetworkSettings network;   // server URL and instance
  double speed = 1.0;                  // simulation seconds per wall-clock second
  bool stepMode = false;               // time advances only by step messages
  int status = 1;                      // initial status; 0 frozen
  int pushMs = 0;                      // period of the unasked time report; 0 none
  std::vector<std::string> multiTags;  // non-empty: multi-form time answers
  std::string logPath;                 // JSON lines of every message received
  std::string name;                    // overrides the model file's name
  bool verbose = false;                // describe every message on stderr
  bool countMessages = false;          // one line of counts on stderr at the end
  std::string modelPath;
};

/// The outcome of parsing: options to run with, a request for help, or an
/// error.
struct ParsedCommandLine {
  std::optional<ModelOptions> options;  // set when the model should run
  bool help = false;                    // --help was asked for
  bool version = false;                 // --version was asked for
  std::string error;                    // a usage error, for stderr
};

/// Reads the arguments (argv[0] is skipped). An unknown option, a missing or
/// ill-formed value, or a missing or second model file gives no options and
/// the error text; --help gives neither. Server and instance fall back to the
/// environment exactly as every other peer does. Parsed with the shared
/// option layer (platform/options.h): options may stand anywhere, "--" ends
/// them.
ParsedCommandLine parseModelCommandLine(int argc, char* const* argv);

/// The text of --help: every option with its help line.
std::string modelUsage();

/// The line of --version.
std::string modelVersion();

/// Writes a usage error the way every tool does ("simrig-model: ERROR" and a
/// hint on stderr) and returns its exit code, 2.
int reportModelUsageError(const std::string& error);

}  // namespace model
