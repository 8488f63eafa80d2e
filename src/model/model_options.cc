// Command-line parsing for simrig-model.
#include "model/model_options.h"

#include <climits>

#include "model/simulation.h"
#include "platform/options.h"

namespace model {

namespace {

// One reading of the command line: the values and the table that fills
// them. Neither copied nor moved: the table's callbacks point into it.
struct Reading {
  // Filled in by the option callbacks and pointers as the table is parsed.
  ModelOptions o;
  // Kept optional so that "not given" stays distinct until resolveNetworkSettings applies the
  // environment and built-in defaults.
  std::optional<std::string> host, instance;
  platform::CommandLineTable table;

  // Every callback and target pointer refers to members of this object, which is why the table is
  // only valid as long as this Reading lives.
  Reading() {
    using platform::Option;
    table.tool = "simrig-model";
    table.usage = "Usage: simrig-model [options] MODEL.toml\n";
    table.description =
        "A stand-in SIMRIG model process (process type 0x10000) for dry runs of VRK\n"
        "scripts: it loads typed variables with simple dynamics from MODEL.toml and\n"
        "answers time-and-status, value, type and list queries, the variable list\n"
        "(opcode 65, for \"pmxctl vars\"), set-value messages and the named messages of\n"
        "the message table (freeze, run, step, speed, snapshot,\n"
        "restore, malfunction, clear_malf, get_speed, get_model, get_count, echo).\n";
    table.footer =
        "Credentials come from SIMRIG_NATS_CREDS, SIMRIG_NATS_TOKEN,\n"
        "SIMRIG_NATS_USER/SIMRIG_NATS_PASSWORD and SIMRIG_NATS_CA. Named messages come\n"
        "from $SIMRIG_MSGTAB or the shipped simrig.msgtab. SIGINT or SIGTERM ends the\n"
        "model cleanly. See docs/model.md for the model file format.\n";
    // The server and instance options write into host and instance, not into o.
    table.options = platform::networkOptions(
        &host, &instance,
        "NATS server (port 4222 when none); default $SIMRIG_NATS_URL, else nats://127.0.0.1:4222",
        "simulator instance N; default $SIMRIG_INSTANCE, else 0");
    // The bad-value text promises a factor above 0 and at most kMaxSpeed, and it is built from the
    // same constant, so the message follows kMaxSpeed if that limit changes.
    table.options.push_back(
        Option::real("speed", "F", "simulation seconds per wall-clock second (default 1)",
                     [this](double f) { o.speed = f; })
            .range(0.0, Simulation::kMaxSpeed, /*exclusive=*/true)
            .missing("--speed needs a factor")
            .bad("--speed needs a factor above 0 and at most " +
                 Simulation::formatNumber(Simulation::kMaxSpeed) + ", not \"{value}\""));
    table.options.push_back(
        Option::flag("step", "step mode: time advances only by \"step\" messages", &o.stepMode));
    // With the range held to INT_MIN..INT_MAX, the cast from long long cannot lose anything.
    table.options.push_back(Option::integer("status", "N",
                                            "initial status, 0 frozen (default 1, running)",
                                            [this](long long n) { o.status = static_cast<int>(n); })
                                .range(INT_MIN, INT_MAX)
                                .missing("--status needs an integer")
                                .bad("--status needs an integer, not \"{value}\""));
    // Faster than every 10 ms would only flood every listening vrk.
    table.options.push_back(
        Option::integer("push-time", "MS",
                        "publish the time to every vrk (type 0x800000) every MS milliseconds, "
                        "unasked (at least 10)",
                        [this](long long n) { o.pushMs = static_cast<int>(n); })
            .range(10, INT_MAX)
            .missing("--push-time needs milliseconds")
            .bad("--push-time needs milliseconds, at least 10, not \"{value}\""));
    // The text is split only at commas, with no trimming: "   ,ABC" gives the two tags "   " and
    // "ABC".
    table.options.push_back(
        Option::text("multi", "TAG,TAG...",
                     "answer time queries in multi form, one entry per tag (tags kept exactly, "
                     "blanks included)",
                     [this](const std::string& v) { o.multiTags = splitTags(v); })
            .missing("--multi needs tags, e.g. --multi \"   ,ABC\""));
    table.options.push_back(Option::text("log-messages", "FILE",
                                         "write every message received to FILE (made afresh), one "
                                         "JSON line each",
                                         &o.logPath)
                                .notEmpty()
                                .missing("--log-messages needs a file"));
    table.options.push_back(Option::text("name", "NAME",
                                         "the model's name (default: the file's name key, else the "
                                         "file name without .toml)",
                                         &o.name)
                                .notEmpty()
                                .missing("--name needs a name"));
    table.options.push_back(
        Option::flag("verbose", "describe every message received on stderr", &o.verbose)
            .withShort('v'));
    table.options.push_back(Option::flag(
        "count-messages",
        "at the end, write on stderr how many set-values, requests and other messages the "
        "model handled",
        &o.countMessages));
  }
  // Deleting the copy constructor also removes the implicit move, which keeps the callbacks'
  // `this` pointing at the object that holds the values.
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // There is always at least one tag: "" gives {""} and "a," gives {"a", ""}. When no comma is
  // found, comma - start is very large, so substr takes the rest of the text.
  static std::vector<std::string> splitTags(const std::string& v) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = v.find(',', start);
      tags.push_back(v.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return tags;
  }
};

}  // namespace

// Each of these three builds a fresh Reading just for its table; none of them parses anything.
std::string modelUsage() {
  return platform::helpText(Reading().table);
}

std::string modelVersion() {
  return platform::versionText(Reading().table);
}

int reportModelUsageError(const std::string& error) {
  return platform::reportUsageError(Reading().table, error);
}

// Help and version are copied even when parsing fails, so the caller can act on them first.
ParsedCommandLine parseModelCommandLine(int argc, char* const* argv) {
  ParsedCommandLine out;
  Reading reading;
  const platform::ParsedArguments parsed = platform::parseArguments(reading.table, argc, argv);
  out.help = parsed.help;
  out.version = parsed.version;
  if (!parsed.ok) {
    out.error = parsed.error;
    return out;
  }
  ModelOptions& o = reading.o;
  // Exactly one positional argument is required; with more, the first two are named in the
  // message.
  if (parsed.arguments.empty()) {
    out.error = "no model file given";
    return out;
  }
  if (parsed.arguments.size() > 1) {
    out.error = "only one model file, got \"" + parsed.arguments[0] + "\" and \"" +
                parsed.arguments[1] + "\"";
    return out;
  }
  o.modelPath = parsed.arguments[0];
  // Server and instance are resolved by the one shared rule, environment
  // fallbacks included.
  o.network = platform::resolveNetworkSettings(reading.host, reading.instance);
  // The options are moved out before the Reading, and with it the table that pointed into them,
  // goes away.
  out.options = std::move(o);
  return out;
}

}  // namespace model
