/*
 * Builds vrk-check's option table and turns the arguments into a CommandLine. Each public function
 * makes a fresh Reading, whose constructor registers every option with pointers or callbacks that
 * write into that Reading's own fields; help, version and usage errors need only its table text.
 * parseCommandLine lets platform::parseArguments fill those fields. It then applies the rules that
 * span several options, which the table cannot express: --model against --live, network options
 * needing --live, and --lsp against files. Last it resolves the network settings from the host and
 * instance given.
 */
#include "checker/command_line.h"

#include "platform/options.h"

namespace checker {

namespace {

// One reading of the command line: the values and the table that fills
// them. Neither copied nor moved: the table's callbacks point into it.
struct Reading {
  // Filled in place by the option pointers and callbacks below; parseCommandLine moves it out only
  // once every cross-option rule passes.
  CommandLine cl;
  // Stay empty unless -host or -instance is given, so parseCommandLine can tell a missing option
  // from a given one and refuse them without --live.
  std::optional<std::string> host, instance;
  // Needed because cl.timeoutMs starts at the default, so --timeout=10000 would otherwise look the
  // same as no --timeout at all.
  bool timeoutGiven = false;
  platform::CommandLineTable table;

  Reading() {
    using platform::Option;
    table.tool = "vrk-check";
    table.usage =
        "usage: vrk-check [options] FILE...\n"
        "       vrk-check --lsp [--model FILE.toml] [--strict]\n";
    table.description =
        "Checks VRK scripts (*.vrk) and schedule files (*.vrf, converted in memory)\n"
        "with the compiler vrk uses, and warns about what compiles but is almost\n"
        "certainly not meant.\n";
    table.footer =
        "exit code: 0 clean (warnings alone too, without --werror), 1 errors, a bad\n"
        "command line, or with --live no model to ask; 2 warnings with --werror\n";
    table.unknownOption = "unknown option '{option}'";
    table.hint = "({tool} --help lists the options)";
    // Usage errors exit with 1, the same code the footer gives for a bad command line.
    table.usageExitCode = 1;
    table.options.push_back(Option::text("model", "FILE.toml",
                                         "check every {name} against a simrig-model model file",
                                         &cl.modelPath)
                                .notEmpty()
                                .missing("--model needs a file"));
    table.options.push_back(Option::flag("live",
                                         "check every {name} with the model running on the "
                                         "network, by type queries only (nothing is set or run)",
                                         &cl.live));
    // The shared network options write into host and instance; they are moved into the table one
    // by one.
    for (Option& o : platform::networkOptions(
             &host, &instance,
             "--live: the NATS server; else $SIMRIG_NATS_URL, else nats://127.0.0.1:4222 "
             "(credentials from SIMRIG_NATS_*)",
             "--live: simulator instance N; else $SIMRIG_INSTANCE, else 0")) {
      table.options.push_back(std::move(o));
    }
    table.options.push_back(
        Option::integer("timeout", "MS",
                        "--live: the most the check may take in all, connecting "
                        "included (default 10000)",
                        [this](long long n) {
                          // range(1, 600000) below keeps n inside int, so this narrowing cast
                          // cannot overflow.
                          cl.timeoutMs = static_cast<int>(n);
                          timeoutGiven = true;
                        })
            .range(1, 600000)
            .missing("--timeout needs milliseconds")
            .bad("--timeout needs milliseconds from 1 to 600000, not '{value}'"));
    table.options.push_back(Option::flag("lsp",
                                         "serve the findings to an editor over the Language Server "
                                         "Protocol on standard input and output (no FILE; with "
                                         "--model and --strict as given)",
                                         &cl.lsp));
    table.options.push_back(
        Option::flag("strict",
                     "also warn about time constants that depend on the date or "
                     "on CLOCK_PRIORITY",
                     &cl.strict));
    table.options.push_back(
        Option::text("format", "text|json",
                     "text (default): file:line:col: severity: message; json: one object per "
                     "line with file, line, col, severity, message, hint",
                     [this](const std::string& v) { cl.json = v == "json"; })
            .accept([](const std::string& v) { return v == "json" || v == "text"; })
            .bad("unknown format '{value}' (text or json)"));
    table.options.push_back(
        Option::flag("werror", "exit with 2 when there are warnings but no errors", &cl.werror));
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

}  // namespace

std::string usage() {
  // A temporary Reading serves only for its table text; its fields are thrown away.
  return platform::helpText(Reading().table);
}

std::string version() {
  return platform::versionText(Reading().table);
}

int reportUsageError(const std::string& error) {
  return platform::reportUsageError(Reading().table, error);
}

ParsedCommandLine parseCommandLine(int argc, char* const* argv) {
  ParsedCommandLine out;
  // Records the message and returns out with commandLine still empty, which is how a caller tells
  // an error from a result.
  auto error = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  Reading reading;
  const platform::ParsedArguments parsed = platform::parseArguments(reading.table, argc, argv);
  // Copied before the ok check, so both flags reach the caller whether or not parsing succeeded.
  out.help = parsed.help;
  out.version = parsed.version;
  if (!parsed.ok) return error(parsed.error);
  CommandLine& cl = reading.cl;
  // Every positional argument becomes a file, including everything after "--".
  cl.files = parsed.arguments;
  const std::optional<std::string>& host = reading.host;
  const std::optional<std::string>& instance = reading.instance;
  const bool timeoutGiven = reading.timeoutGiven;
  if (cl.live && !cl.modelPath.empty()) return error("--model and --live cannot be used together");
  // host and instance are set only when given, and timeoutGiven only by the callback, so the
  // default timeout alone does not trip this rule.
  if (!cl.live && (host || instance || timeoutGiven)) {
    return error("-host, -instance and --timeout are for --live");
  }
  if (cl.lsp) {
    // An editor asks about one document at a time, and often: the network is
    // not asked on every key stroke.
    if (cl.live) return error("--lsp cannot be used with --live (use --model)");
    if (!cl.files.empty()) return error("--lsp takes no files: the editor sends them");
  } else if (cl.files.empty()) {
    return error("no file to check");
  }
  cl.network = platform::resolveNetworkSettings(host, instance);
  out.commandLine = std::move(cl);
  return out;
}

}  // namespace checker
