// Command-line parsing for simrig-model.
#include "model/model_options.h"
#include "model/simulation.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace model {

namespace {

std::optional<long> parseLong(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string modelUsage() {
  return R"(Usage: simrig-model [options] MODEL.toml

A stand-in SIMRIG model process (process type 0x10000) for dry runs of VRK
scripts: it loads typed variables with simple dynamics from MODEL.toml and
answers time-and-status, value, type and list queries, the variable list
(opcode 65, for "pmxctl vars"), set-value messages and the named messages of
the message table (freeze, run, step, speed, snapshot,
restore, malfunction, clear_malf, get_speed, get_model, get_count, echo).

Options:
  -host H[:P]          NATS server (port 4222 when none); default
                       $SIMRIG_NATS_URL, else nats://127.0.0.1:4222
  -instance P:N        simulator instance N; default $SIMRIG_INSTANCE, else 0
  --speed F            simulation seconds per wall-clock second (default 1)
  --step               step mode: time advances only by "step" messages
  --status N           initial status, 0 frozen (default 1, running)
  --push-time MS       publish the time to every vrk (type 0x800000) every
                       MS milliseconds, unasked (at least 10)
  --multi TAG,TAG...   answer time queries in multi form, one entry per tag
                       (tags kept exactly, blanks included)
  --log-messages FILE  write every message received to FILE (made afresh), one JSON line each
  --name NAME          the model's name (default: the file's name key, else
                       the file name without .toml)
  -v, --verbose        describe every message received on stderr
  -h, --help           show this text

Credentials come from SIMRIG_NATS_CREDS, SIMRIG_NATS_TOKEN,
SIMRIG_NATS_USER/SIMRIG_NATS_PASSWORD and SIMRIG_NATS_CA. Named messages come
from $SIMRIG_MSGTAB or the shipped simrig.msgtab. SIGINT or SIGTERM ends the
model cleanly. See docs/model.md for the model file format.
)";
}

ParsedCommandLine parseModelCommandLine(int argc, char* const* argv) {
  ParsedCommandLine out;
  ModelOptions o;
  std::optional<std::string> host, instance;
  auto error = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInline = false;
    // Long options also take --name=value.
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        hasInline = true;
      }
    }
    auto next = [&](std::string& v) {
      if (hasInline) {
        v = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto is = [&](std::string_view a, std::string_view b = {}) { return arg == a || (!b.empty() && arg == b); };

    if (is("-h", "--help")) {
      out.help = true;
      return out;
    } else if (is("-host", "--host") || is("-instance", "--instance")) {
      std::string v;
      if (!next(v) || v.empty()) return error(arg + " needs a value");
      (arg.find("host") != std::string::npos ? host : instance) = v;
    } else if (is("--speed")) {
      std::string v;
      if (!next(v)) return error("--speed needs a factor");
      auto f = parseDouble(v);
      if (!f || *f <= 0 || *f > Simulation::kMaxSpeed) {
        return error("--speed needs a factor above 0 and at most " + Simulation::formatNumber(Simulation::kMaxSpeed) +
                     ", not \"" + v + "\"");
      }
      o.speed = *f;
    } else if (is("--step")) {
      if (hasInline) return error("--step takes no value");
      o.stepMode = true;
    } else if (is("--status")) {
      std::string v;
      if (!next(v)) return error("--status needs an integer");
      auto n = parseLong(v);
      if (!n) return error("--status needs an integer, not \"" + v + "\"");
      o.status = static_cast<int>(*n);
    } else if (is("--push-time")) {
      std::string v;
      if (!next(v)) return error("--push-time needs milliseconds");
      auto n = parseLong(v);
      // Faster than every 10 ms would only flood every listening vrk.
      if (!n || *n < 10) return error("--push-time needs milliseconds, at least 10, not \"" + v + "\"");
      o.pushMs = static_cast<int>(*n);
    } else if (is("--multi")) {
      std::string v;
      if (!next(v)) return error("--multi needs tags, e.g. --multi \"   ,ABC\"");
      o.multiTags.clear();
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = v.find(',', start);
        o.multiTags.push_back(v.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (is("--log-messages")) {
      if (!next(o.logPath) || o.logPath.empty()) return error("--log-messages needs a file");
    } else if (is("--name")) {
      if (!next(o.name) || o.name.empty()) return error("--name needs a name");
    } else if (is("-v", "--verbose")) {
      o.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return error("unknown option " + arg);
    } else if (o.modelPath.empty()) {
      o.modelPath = arg;
    } else {
      return error("only one model file, got \"" + o.modelPath + "\" and \"" + arg + "\"");
    }
  }
  if (o.modelPath.empty()) return error("no model file given");

  // Server and instance are resolved by the one shared rule, environment
  // fallbacks included.
  o.network = platform::resolveNetworkSettings(host, instance);
  out.options = std::move(o);
  return out;
}

}  // namespace model
