// The command lines of the peers and tools (simrig-model, pmxctl, vrk-status,
// vrk-check): options declared in a table, parsed with GLib's GOptionContext,
// help generated from the same table, usage errors reported one way.
//
// vrk's own command line is not read here: its usage line and messages are
// fixed texts of their own (src/app/command_line).
#pragma once

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// What an option takes: nothing (a flag), a value, or, for a switch, a
/// value only when written inline ("--name" alone means "--name=true").
enum class OptionKind { kFlag, kText, kInteger, kReal, kSwitch };

/// One option of a tool: its names, what it takes, its help line and where
/// its value goes. Built with the factory functions and refined with the
/// chained setters, e.g.
///   Option::integer("count", "N", "stop after N messages", [&](long long n) { count = n; })
///       .range(1, LLONG_MAX)
///       .missing("--count needs a number")
///       .bad("--count needs a number, not \"{value}\"")
/// Messages may name `{option}` (the option as written on the command line,
/// without "=VALUE") and `{value}` (the value as written).
struct Option {
  std::string name;         // "count": --count (and -count when singleDash)
  char shortName = 0;       // 'v': -v
  bool singleDash = false;  // also -name; both forms in any case (-host, -HOST)
  OptionKind kind = OptionKind::kFlag;
  std::string valueName;  // "MS" in the help text
  std::string help;       // the help line
  bool nonEmpty = false;  // an empty value counts as a missing one
  long long minInteger = LLONG_MIN, maxInteger = LLONG_MAX;
  std::optional<double> minReal, maxReal;  // minReal is exclusive when minRealExclusive
  bool minRealExclusive = false;
  std::function<bool(const std::string&)> accepts;  // kText, kSwitch: extra check of the value
  std::string missingMessage;                       // "" : the tool's needsValue message
  std::string badMessage;                           // "" : the tool's badValue message

  std::function<void()> onFlag;
  std::function<void(const std::string&)> onText;  // kText, kSwitch
  std::function<void(long long)> onInteger;
  std::function<void(double)> onReal;

  static Option flag(std::string name, std::string help, std::function<void()> on);
  static Option flag(std::string name, std::string help, bool* target);
  static Option text(std::string name, std::string valueName, std::string help,
                     std::function<void(const std::string&)> on);
  static Option text(std::string name, std::string valueName, std::string help,
                     std::string* target);
  static Option toggle(std::string name, std::string valueName, std::string help,
                       std::function<void(const std::string&)> on);
  static Option integer(std::string name, std::string valueName, std::string help,
                        std::function<void(long long)> on);
  static Option real(std::string name, std::string valueName, std::string help,
                     std::function<void(double)> on);

  Option&& withShort(char c) && {
    shortName = c;
    return std::move(*this);
  }
  Option&& alsoSingleDash() && {
    singleDash = true;
    return std::move(*this);
  }
  Option&& notEmpty() && {
    nonEmpty = true;
    return std::move(*this);
  }
  Option&& range(long long lo, long long hi) && {
    minInteger = lo;
    maxInteger = hi;
    return std::move(*this);
  }
  /// Reals: above `lo` (or at least `lo` when !exclusive) and at most `hi`;
  /// infinities and NaN are then refused too.
  Option&& range(double lo, double hi, bool exclusive) && {
    minReal = lo;
    maxReal = hi;
    minRealExclusive = exclusive;
    return std::move(*this);
  }
  Option&& accept(std::function<bool(const std::string&)> check) && {
    accepts = std::move(check);
    return std::move(*this);
  }
  Option&& missing(std::string text) && {
    missingMessage = std::move(text);
    return std::move(*this);
  }
  Option&& bad(std::string text) && {
    badMessage = std::move(text);
    return std::move(*this);
  }
};

/// -host and -instance as every peer reads them: single dash or double, any
/// case, the last one given wins; the values go to `host` and `instance`
/// for resolveNetworkSettings. `allowEmpty`: an empty value is taken (and
/// then means "not given") rather than refused as missing.
std::vector<Option> networkOptions(std::optional<std::string>* host,
                                   std::optional<std::string>* instance,
                                   const std::string& serverHelp, const std::string& instanceHelp,
                                   bool allowEmpty = false);

/// A tool's command line: its options and how it words usage errors.
struct CommandLineTable {
  std::string tool;         // "pmxctl": leads every error line
  std::string usage;        // the usage line(s), first in --help
  std::string description;  // the paragraph(s) after them ("" none)
  std::string footer;       // text after the option list ("" none)
  std::vector<Option> options;
  // The ways a tool words the generic errors; `{option}` and `{value}` as
  // in Option's messages.
  std::string unknownOption = "unknown option {option}";
  std::string needsValue = "{option} needs a value";
  std::string takesNoValue = "{option} takes no value";
  std::string badValue = "{option} does not take \"{value}\"";
  std::string hint = "Try '{tool} --help'.";  // the second line of a usage error
  /// "-5" and "-.5" are arguments, not options (pmxctl set x -5).
  bool negativeNumbersAreArguments = false;
  /// The exit code of a usage error.
  int usageExitCode = 2;
};

/// The outcome of parsing: the arguments that are not options, a request for
/// help or the version, or an error.
struct ParsedArguments {
  bool ok = false;                     // false: see help, version, error
  bool help = false;                   // -h or --help
  bool version = false;                // --version
  std::string error;                   // a usage error, one line without the tool's name
  std::vector<std::string> arguments;  // in order, options taken out
};

/// Parses argv (argv[0] skipped) against `table`: options may stand anywhere,
/// "--" ends them, a long option takes its value as "--opt VALUE" or
/// "--opt=VALUE" (a short or single-dash one only as "-o VALUE"), the value
/// of the next argument whatever it looks like. -h, --help and --version
/// are known to every tool. The first unknown option, missing value, value
/// given to a flag or value that does not read (or is out of range) is the
/// error; the option callbacks of what came before it have been called.
/// --help (or --version) ends the parse, once the options before it have
/// been read: a value they refuse is still the error.
ParsedArguments parseArguments(const CommandLineTable& table, int argc, char* const* argv);

/// The --help text: usage, description, every option with its help line
/// (-h, --help and --version included), footer.
std::string helpText(const CommandLineTable& table);

/// The --version line: "TOOL VERSION\n".
std::string versionText(const CommandLineTable& table);

/// Writes a usage error the one way every tool does, "TOOL: ERROR" and the
/// hint line on stderr, and returns the tool's usage exit code.
int reportUsageError(const CommandLineTable& table, const std::string& error);

/// The text with every "{option}" and "{value}" replaced.
std::string fillMessage(const std::string& text, const std::string& option,
                        const std::string& value);

}  // namespace platform
