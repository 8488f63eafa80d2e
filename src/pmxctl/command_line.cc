// Parsing pmxctl's arguments.
#include "pmxctl/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/options.h"

namespace pmxctl {

namespace {

// Named in the messages for a missing and an unknown command, so it must list what
// parseCommandLine accepts.
constexpr const char* kCommands = "who, listen, send, request, names, get, set, vars or watch";

// The whole string must be consumed: "12x" stops strtoll at 'x' and is refused. The empty check is
// needed because strtoll reads "" as 0 with end already at the terminator. ERANGE catches values
// beyond long long, e.g. "99999999999999999999".
std::optional<std::int64_t> parseInteger(const std::string& s, int base) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, base);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Decimal unless written 0x...: a leading 0 is not octal here, since
// addresses are printed in decimal and may be pasted with zeros.
std::optional<std::int64_t> parseNumber(const std::string& s) {
  // "0x" alone is only two characters, so it goes to the decimal path and fails at 'x'. A sign
  // after the prefix is refused because strtoll would otherwise read "0x-1" as -1.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (s[2] == '-' || s[2] == '+') return std::nullopt;
    return parseInteger(s.substr(2), 16);
  }
  return parseInteger(s, 10);
}

// Like parseInteger, this refuses trailing characters; strtod also takes forms such as "nan",
// "inf" and "1e3", and errno is not checked, so "1e999" reads as infinity.
std::optional<double> parseReal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

// The cast to int keeps the value, because parseDestination only admits numbers from 1 to
// INT32_MAX.
std::string Destination::subject(const std::string& instance) const {
  return isType ? platform::typeSubject(instance, static_cast<int>(number))
                : platform::addressSubject(instance, number);
}

// Addresses are shown in decimal and types in hex, matching how they are written: address 17 gives
// "address 17", and 0x40000 gives "type 0x40000".
std::string Destination::describe() const {
  if (!isType) return "address " + std::to_string(number);
  char b[32];
  std::snprintf(b, sizeof b, "type 0x%llx", static_cast<unsigned long long>(number));
  return b;
}

// A leading digit means a number, so "0x30" gives 48 and "0" gives 0. Anything else is looked up
// by name, and a table result of 0 or below counts as unknown.
std::optional<int> parseOpcode(const std::string& text, const platform::MessageTable& table) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    auto n = parseNumber(text);
    if (!n || *n < 0 || *n > INT32_MAX) return std::nullopt;
    return static_cast<int>(*n);
  }
  int op = table.opcode(text);
  if (op <= 0) return std::nullopt;
  return op;
}

// 0 and negative numbers are refused. Whether the number names a process type or a single peer's
// address is decided only by platform::isProcessType.
std::optional<Destination> parseDestination(const std::string& text) {
  auto n = parseNumber(text);
  if (!n || *n <= 0 || *n > INT32_MAX) return std::nullopt;
  return Destination{*n, platform::isProcessType(*n)};
}

std::optional<platform::Item> parseItem(const std::string& text) {
  // Each item is a kind letter, a colon and the value: "s:" is an empty text, while "i" or "i5" is
  // refused.
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  std::string rest = text.substr(2);
  switch (text[0]) {
    case 'i': {
      auto v = parseInteger(rest, 10);
      if (!v) return std::nullopt;
      return platform::Item::integer(*v);
    }
    case 'r': {
      auto v = parseReal(rest);
      if (!v) return std::nullopt;
      return platform::Item::real(*v);
    }
    case 'f': {
      auto v = parseReal(rest);
      if (!v) return std::nullopt;
      // Read as a double, then narrowed to float, so "f:0.1" carries the float nearest 0.1.
      return platform::Item::real32(static_cast<float>(*v));
    }
    case 's':
      return platform::Item::text(rest);
    // "l:" gives an empty list. Otherwise every comma splits, so empty parts are kept: "l:a,,b"
    // gives "a", "" and "b", and "l:a," gives "a" and "".
    case 'l': {
      std::vector<std::string> list;
      if (!rest.empty()) {
        std::size_t start = 0;
        for (;;) {
          std::size_t comma = rest.find(',', start);
          // On the last part comma is npos, so comma - start is huge and substr takes the rest:
          // for "a,b" the second pass takes substr(2, npos-2), which is "b".
          list.push_back(rest.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      return platform::Item::textList(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

namespace {

constexpr const char* kDescription = R"(Looks at and talks to the SIMRIG message network.

Commands:
  who [--wait MS]
      List the peers on the instance: address, process type, name.
  listen TYPE|ADDRESS [--json] [--count N] [--logon|--no-logon] [--name NAME] [--batches]
      Print every message sent to a process type (e.g. 0x40000, as a status
      display sees it) or to one address, one line each. Listening to a type
      also answers log-on for it, so that vrk finds this listener (not for
      the model type 0x10000 unless --logon: a listener cannot answer queries).
      With --batches the log-on answer offers line batches, as vrk-status
      does: vrk then sends its line reports in batches (516); --json shows
      each line of a batch as a line report (508) of its own.
  send DEST OPCODE [ITEM...] [--tag TAG] [--stamp T]
      Send one message, e.g. "pmxctl send 0x800000 514" stops a running vrk.
  request DEST OPCODE [ITEM...] [--tag TAG] [--stamp T] [--timeout MS] [--json]
      Send a request and print the reply, e.g.
      "pmxctl request 0x10000 64 s:tank.level" or "pmxctl request 0x10000 freeze".
  names
      List the named messages of the message table: name and opcode.
  get NAME... [--timeout MS]
      Print the value of each model variable: NAME VALUE, one per line.
  set NAME VALUE [--tag TAG] [--timeout MS]
      Set a model variable; VALUE is read in the variable's own type.
  vars [--timeout MS]
      List the model's variables: name and type, one per line. At most
      1000000, the whole list within ten times --timeout.
  watch NAME... [--every MS] [--count N] [--timeout MS]
      Print the values every MS milliseconds (default 1000), one line per
      sample led by the simulation time, until SIGINT/SIGTERM or N samples.
  help
      This text.
)";

constexpr const char* kFooter =
    R"(Options may stand anywhere on the line. A negative number is a value, not
an option.
DEST is a process type (0x10000 model, 0x40000 status display, 0x400000
operator station, 0x800000 vrk) or a peer's decimal address. OPCODE is a
number or a name of the message table (see "pmxctl names").
Items: i:INTEGER  r:REAL  f:REAL (float32)  s:TEXT  l:A,B,C (text list).
The default sender tag is three blanks.

Server: -host, else $SIMRIG_NATS_URL, else nats://127.0.0.1:4222.
Instance: -instance, else $SIMRIG_INSTANCE, else 0.
Exit codes: 0 done, 1 failed (no server, no reply, an empty reply, a message
the server refused, an unknown variable), 2 usage error.
)";

// One reading of the command line: the values and the table that fills
// them. Neither copied nor moved: the table's callbacks point into it.
struct Reading {
  // host and instance stay empty unless -host or -instance is given; resolveNetworkSettings fills
  // in the defaults later.
  CommandLine cl;
  std::optional<std::string> host, instance;
  platform::CommandLineTable table;

  // Every option writes into this object through this or pointers to cl, which is why a Reading is
  // never copied or moved.
  Reading() {
    using platform::Option;
    table.tool = "pmxctl";
    table.usage = "Usage: pmxctl [-host H[:P]] [-instance P:N] COMMAND [ARGUMENTS]\n";
    table.description = kDescription;
    table.footer = kFooter;
    // A negative number is a value (pmxctl set x -5), never an option.
    table.negativeNumbersAreArguments = true;
    table.options = platform::networkOptions(&host, &instance, "NATS server (port 4222 when none)",
                                             "simulator instance N");
    table.options.push_back(Option::flag("json", "listen, request: print JSON lines", &cl.json));
    // One message for every value refused, out of range as much as not a
    // number: the range, and what was written.
    const std::string countRange =
        "--count needs a number above 0 and at most " + std::to_string(LONG_MAX);
    // The range 1..LONG_MAX makes the cast to long lossless.
    table.options.push_back(
        Option::integer("count", "N", "listen, watch: stop after N messages or samples",
                        [this](long long n) { cl.count = static_cast<long>(n); })
            .range(1, LONG_MAX)
            .missing(countRange)
            .bad(countRange + ", not \"{value}\""));
    table.options.push_back(milliseconds(
        "wait", 1, 600000, "who: how long replies are gathered (default 300)", &cl.waitMs));
    table.options.push_back(milliseconds(
        "timeout", 1, 600000,
        "request, get, set, vars, watch: how long a reply may take (default 2000)", &cl.timeoutMs));
    table.options.push_back(
        Option::text("tag", "TAG", "the sender tag of what is sent or asked (default three blanks)",
                     &cl.tag)
            .missing("--tag needs a tag"));
    table.options.push_back(Option::real("stamp", "T",
                                         "send, request: the simulation-time stamp (default 0)",
                                         [this](double t) { cl.stamp = t; })
                                .missing("--stamp needs a number")
                                .bad("--stamp needs a number"));
    // --logon and --no-logon write the same field, in opposite directions.
    table.options.push_back(Option::flag("logon",
                                         "listen: answer log-on for the type, also the model's",
                                         [this] { cl.logon = true; }));
    table.options.push_back(
        Option::flag("no-logon", "listen: do not answer log-on", [this] { cl.logon = false; }));
    table.options.push_back(Option::flag("batches",
                                         "listen: offer line batches at log-on, as vrk-status does",
                                         [this] { cl.batches = true; }));
    // notEmpty refuses --name "", so the name `pmxctl who` shows is never blank.
    table.options.push_back(
        Option::text("name", "NAME",
                     "listen: the name `pmxctl who` shows (default \"pmxctl listen\")", &cl.name)
            .notEmpty()
            .missing("--name needs a name"));
    table.options.push_back(milliseconds(
        "every", 10, 3600000, "watch: the period of the samples (default 1000)", &cl.everyMs));
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // An option in milliseconds: one message for a missing value, one that
  // does not read and one out of range, naming the range.
  static platform::Option milliseconds(const std::string& name, long lo, long hi,
                                       const std::string& help, int* target) {
    // For example, milliseconds("wait", 1, 600000, ...) gives "--wait needs milliseconds (1 to
    // 600000)". Each hi used here is at most 3600000, so the cast to int cannot overflow.
    const std::string says = "--" + name + " needs milliseconds (" + std::to_string(lo) + " to " +
                             std::to_string(hi) + ")";
    return platform::Option::integer(name, "MS", help,
                                     [target](long long n) { *target = static_cast<int>(n); })
        .range(lo, hi)
        .missing(says)
        .bad(says);
  }
};

}  // namespace

// Like version and reportUsageError, this builds a throwaway Reading only to get the option table,
// so help text and parsing share one description of the options.
std::string usage() {
  return platform::helpText(Reading().table);
}

std::string version() {
  return platform::versionText(Reading().table);
}

int reportUsageError(const std::string& error) {
  return platform::reportUsageError(Reading().table, error);
}

// First the options are parsed out of the table, and then the first positional argument picks the
// command and the rest are checked against it. Only a line that passes every check gets network
// settings and a filled commandLine; any failure returns with just error set.
ParsedCommandLine parseCommandLine(int argc, char* const* argv,
                                   const platform::MessageTable& table) {
  ParsedCommandLine out;
  // Because help and version are copied into out before any check, a failed line still carries
  // them.
  auto error = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  Reading reading;
  const platform::ParsedArguments parsed = platform::parseArguments(reading.table, argc, argv);
  out.help = parsed.help;
  out.version = parsed.version;
  if (!parsed.ok) return error(parsed.error);
  CommandLine& cl = reading.cl;
  const std::vector<std::string>& positional = parsed.arguments;

  if (positional.empty()) return error("no command given (" + std::string(kCommands) + ")");
  const std::string& cmd = positional[0];
  // "help" as a command is treated like the help option and returns before any network settings
  // are resolved.
  if (cmd == "help") {
    out.help = true;
    return out;
  }
  // This is false both when the argument is missing and when it is not a valid destination;
  // callers check the argument count first, so false here means the text would not parse.
  auto destinationAt = [&](std::size_t k) -> bool {
    if (positional.size() <= k) return false;
    auto d = parseDestination(positional[k]);
    if (!d) return false;
    cl.destination = *d;
    return true;
  };
  if (cmd == "who") {
    cl.command = CommandLine::Command::Who;
    if (positional.size() > 1) return error("who takes no arguments");
  } else if (cmd == "listen") {
    cl.command = CommandLine::Command::Listen;
    if (positional.size() != 2) return error("listen needs one TYPE or ADDRESS");
    if (!destinationAt(1)) {
      return error("listen: \"" + positional[1] +
                   "\" is neither a process type (0x...) nor an address");
    }
  } else if (cmd == "send" || cmd == "request") {
    cl.command = cmd == "send" ? CommandLine::Command::Send : CommandLine::Command::Request;
    if (positional.size() < 3) return error(cmd + " needs DEST and OPCODE");
    if (!destinationAt(1)) {
      return error(cmd + ": \"" + positional[1] +
                   "\" is neither a process type (0x...) nor an address");
    }
    // The error depends on the first character: "12z" is a bad number, while "frz" is an unknown
    // name, so the message points to the table's file and to `pmxctl names`.
    auto op = parseOpcode(positional[2], table);
    if (!op) {
      const std::string& o = positional[2];
      if (!o.empty() && o[0] >= '0' && o[0] <= '9')
        return error(cmd + ": bad opcode \"" + o + "\"");
      return error(cmd + ": \"" + o + "\" is neither an opcode nor a name of the message table " +
                   platform::MessageTable::defaultPath() + " (\"pmxctl names\" lists them)");
    }
    cl.opcode = *op;
    // Items are parsed in order from the fourth positional argument on, and the first bad one ends
    // parsing.
    for (std::size_t k = 3; k < positional.size(); ++k) {
      auto item = parseItem(positional[k]);
      if (!item) {
        return error(cmd + ": bad item \"" + positional[k] +
                     "\" (write i:INTEGER, r:REAL, f:REAL, s:TEXT or l:A,B,C)");
      }
      cl.items.push_back(std::move(*item));
    }
  } else if (cmd == "names") {
    cl.command = CommandLine::Command::Names;
    if (positional.size() > 1) return error("names takes no arguments");
  } else if (cmd == "get" || cmd == "watch") {
    cl.command = cmd == "get" ? CommandLine::Command::Get : CommandLine::Command::Watch;
    if (positional.size() < 2) return error(cmd + " needs at least one variable NAME");
    // Every argument after the command is a variable name; duplicates are kept as given.
    cl.variables.assign(positional.begin() + 1, positional.end());
  } else if (cmd == "set") {
    cl.command = CommandLine::Command::Set;
    // Exactly one name and one value are allowed; the value stays text here, so a negative number
    // such as -5 reaches it as a value.
    if (positional.size() != 3) return error("set needs a variable NAME and a VALUE");
    cl.variables = {positional[1]};
    cl.value = positional[2];
  } else if (cmd == "vars") {
    cl.command = CommandLine::Command::Vars;
    if (positional.size() > 1) return error("vars takes no arguments");
  } else {
    return error("unknown command \"" + cmd + "\" (" + kCommands + ")");
  }

  // Reached only for a valid command, so the server and instance defaults are resolved once, for a
  // line that will be run.
  cl.network = platform::resolveNetworkSettings(reading.host, reading.instance);
  out.commandLine = std::move(cl);
  return out;
}

}  // namespace pmxctl
