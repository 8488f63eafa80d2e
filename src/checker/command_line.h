// The command line of vrk-check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/network_settings.h"

namespace checker {

/// The most a --live check may take in all, by default.
inline constexpr int kDefaultLiveTimeoutMs = 10000;

/// One vrk-check invocation.
struct CommandLine {
  std::vector<std::string> files;
  std::string modelPath;              // --model; "" when not given
  bool live = false;                  // --live: ask the model on the network
  bool lsp = false;                   // --lsp: serve an editor on stdin/stdout, no files
  platform::NetworkSettings network;  // for --live: -host, -instance, environment
  int timeoutMs = kDefaultLiveTimeoutMs;
  bool strict = false;
  bool json = false;
  bool werror = false;
};

/// The outcome of parsing: a command line, a request for help, or an error.
struct ParsedCommandLine {
  std::optional<CommandLine> commandLine;
  bool help = false;
  bool version = false;
  std::string error;  // usage error, one line without the program name
};

/// Reads the arguments (argv[0] skipped) with the shared option layer
/// (platform/options.h); "--" ends the options. Long options take their value as
/// `--opt value` or `--opt=value`; -host and -instance (also --host,
/// --instance) are matched without regard to case, as every peer matches
/// them. An unknown option, a missing or ill-formed value, a value given to
/// an option that takes none, --model with --live, network options without
/// --live, and no file at all (files with --lsp, or --lsp with --live) are
/// errors.
ParsedCommandLine parseCommandLine(int argc, char* const* argv);

/// The text of --help: every option with its help line.
std::string usage();

/// The line of --version.
std::string version();

/// Writes a usage error the way every tool does ("vrk-check: ERROR" and a
/// hint on stderr, escaped) and returns vrk-check's exit code for it, 1.
int reportUsageError(const std::string& error);

}  // namespace checker
