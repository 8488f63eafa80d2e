// Parsing pmxctl's arguments.
#include "pmxctl/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pmxctl {

namespace {

constexpr const char* kCommands = "who, listen, send, request, names, get, set, vars or watch";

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
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (s[2] == '-' || s[2] == '+') return std::nullopt;
    return parseInteger(s.substr(2), 16);
  }
  return parseInteger(s, 10);
}

std::optional<double> parseReal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

std::string Destination::subject(const std::string& instance) const {
  return isType ? platform::typeSubject(instance, static_cast<int>(number))
                : platform::addressSubject(instance, number);
}

std::string Destination::describe() const {
  if (!isType) return "address " + std::to_string(number);
  char b[32];
  std::snprintf(b, sizeof b, "type 0x%llx", static_cast<unsigned long long>(number));
  return b;
}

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

std::optional<Destination> parseDestination(const std::string& text) {
  auto n = parseNumber(text);
  if (!n || *n <= 0 || *n > INT32_MAX) return std::nullopt;
  return Destination{*n, platform::isProcessType(*n)};
}

std::optional<platform::Item> parseItem(const std::string& text) {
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
      return platform::Item::real32(static_cast<float>(*v));
    }
    case 's':
      return platform::Item::text(rest);
    case 'l': {
      std::vector<std::string> list;
      if (!rest.empty()) {
        std::size_t start = 0;
        for (;;) {
          std::size_t comma = rest.find(',', start);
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

std::string usage() {
  return R"(Usage: pmxctl [-host H[:P]] [-instance P:N] COMMAND [ARGUMENTS]

Looks at and talks to the SIMRIG message network.

Commands:
  who [--wait MS]
      List the peers on the instance: address, process type, name.
  listen TYPE|ADDRESS [--json] [--count N] [--logon|--no-logon] [--name NAME]
      Print every message sent to a process type (e.g. 0x40000, as a status
      display sees it) or to one address, one line each. Listening to a type
      also answers log-on for it, so that vrk finds this listener (not for
      the model type 0x10000 unless --logon: a listener cannot answer queries).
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

DEST is a process type (0x10000 model, 0x40000 status display, 0x400000
operator station, 0x800000 vrk) or a peer's decimal address. OPCODE is a
number or a name of the message table (see "pmxctl names").
Long options take their value as "--opt value" or "--opt=value".
Items: i:INTEGER  r:REAL  f:REAL (float32)  s:TEXT  l:A,B,C (text list).
The default sender tag is three blanks.

Server: -host, else $SIMRIG_NATS_URL, else nats://127.0.0.1:4222.
Instance: -instance, else $SIMRIG_INSTANCE, else 0.
Exit codes: 0 done, 1 failed (no server, no reply, an empty reply, a message
the server refused, an unknown variable), 2 usage error.
)";
}

ParsedCommandLine parseCommandLine(int argc, char* const* argv,
                                   const platform::MessageTable& table) {
  ParsedCommandLine out;
  CommandLine cl;
  auto error = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  std::optional<std::string> host, instance;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A negative number is a value (pmxctl set x -5), never an option.
    const bool negativeNumber =
        arg.size() >= 2 && arg[0] == '-' && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || negativeNumber) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Long options also take --opt=value, as every peer's do.
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&](std::string& v) {
      if (inlineValue) {
        v = *inlineValue;
        return true;
      }
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto flag = [&] { return !inlineValue; };
    auto intValue = [&](long min, long max, long& v) {
      std::string s;
      if (!value(s)) return false;
      auto n = parseInteger(s, 10);
      if (!n || *n < min || *n > max) return false;
      v = static_cast<long>(*n);
      return true;
    };
    long n = 0;
    if (arg == "-h" || (arg == "--help" && flag())) {
      out.help = true;
      return out;
    } else if (arg == "-host" || arg == "--host" || arg == "-instance" || arg == "--instance") {
      std::string v;
      if (!value(v) || v.empty()) return error(arg + " needs a value");
      (arg.find("host") != std::string::npos ? host : instance) = v;
    } else if (arg == "--json") {
      if (!flag()) return error("--json takes no value");
      cl.json = true;
    } else if (arg == "--count") {
      // One message for every value refused, out of range as much as not a
      // number: the range, and what was written.
      std::optional<std::string> given = inlineValue;
      if (!given && i + 1 < argc) given = argv[i + 1];
      if (!intValue(1, LONG_MAX, n)) {
        return error("--count needs a number above 0 and at most " + std::to_string(LONG_MAX) +
                     (given ? ", not \"" + *given + "\"" : std::string()));
      }
      cl.count = n;
    } else if (arg == "--wait") {
      if (!intValue(1, 600000, n)) return error("--wait needs milliseconds (1 to 600000)");
      cl.waitMs = static_cast<int>(n);
    } else if (arg == "--timeout") {
      if (!intValue(1, 600000, n)) return error("--timeout needs milliseconds (1 to 600000)");
      cl.timeoutMs = static_cast<int>(n);
    } else if (arg == "--tag") {
      if (!value(cl.tag)) return error("--tag needs a tag");
    } else if (arg == "--stamp") {
      std::string s;
      auto v = value(s) ? parseReal(s) : std::nullopt;
      if (!v) return error("--stamp needs a number");
      cl.stamp = *v;
    } else if (arg == "--logon" || arg == "--no-logon") {
      if (!flag()) return error(arg + " takes no value");
      cl.logon = arg == "--logon";
    } else if (arg == "--name") {
      if (!value(cl.name) || cl.name.empty()) return error("--name needs a name");
    } else if (arg == "--every") {
      if (!intValue(10, 3600000, n)) return error("--every needs milliseconds (10 to 3600000)");
      cl.everyMs = static_cast<int>(n);
    } else {
      return error("unknown option " + arg);
    }
  }

  if (positional.empty()) return error("no command given (" + std::string(kCommands) + ")");
  const std::string& cmd = positional[0];
  if (cmd == "help") {
    out.help = true;
    return out;
  }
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
    auto op = parseOpcode(positional[2], table);
    if (!op) {
      const std::string& o = positional[2];
      if (!o.empty() && o[0] >= '0' && o[0] <= '9')
        return error(cmd + ": bad opcode \"" + o + "\"");
      return error(cmd + ": \"" + o + "\" is neither an opcode nor a name of the message table " +
                   platform::MessageTable::defaultPath() + " (\"pmxctl names\" lists them)");
    }
    cl.opcode = *op;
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
    cl.variables.assign(positional.begin() + 1, positional.end());
  } else if (cmd == "set") {
    cl.command = CommandLine::Command::Set;
    if (positional.size() != 3) return error("set needs a variable NAME and a VALUE");
    cl.variables = {positional[1]};
    cl.value = positional[2];
  } else if (cmd == "vars") {
    cl.command = CommandLine::Command::Vars;
    if (positional.size() > 1) return error("vars takes no arguments");
  } else {
    return error("unknown command \"" + cmd + "\" (" + kCommands + ")");
  }

  cl.network = platform::resolveNetworkSettings(host, instance);
  out.commandLine = std::move(cl);
  return out;
}

}  // namespace pmxctl
