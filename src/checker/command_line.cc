#include "checker/command_line.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace checker {

const char* usage() {
  return "usage: vrk-check [options] FILE...\n"
         "       vrk-check --lsp [--model FILE.toml] [--strict]\n"
         "\n"
         "Checks VRK scripts (*.vrk) and schedule files (*.vrf, converted in memory)\n"
         "with the compiler vrk uses, and warns about what compiles but is almost\n"
         "certainly not meant.\n"
         "\n"
         "options (a long option takes its value as --opt VALUE or --opt=VALUE):\n"
         "  --model FILE.toml  check every {name} against a simrig-model model file\n"
         "  --live             check every {name} with the model running on the\n"
         "                     network, by type queries only (nothing is set or run)\n"
         "  -host H[:P]        --live: the NATS server; else $SIMRIG_NATS_URL, else\n"
         "                     nats://127.0.0.1:4222 (credentials from SIMRIG_NATS_*)\n"
         "  -instance P:N      --live: simulator instance N; else $SIMRIG_INSTANCE, else 0\n"
         "  --timeout MS       --live: the most the check may take in all, connecting\n"
         "                     included (default 10000)\n"
         "  --lsp              serve the findings to an editor over the Language Server\n"
         "                     Protocol on standard input and output (no FILE; with\n"
         "                     --model and --strict as given)\n"
         "  --strict           also warn about time constants that depend on the date\n"
         "                     or on CLOCK_PRIORITY\n"
         "  --format text|json text (default): file:line:col: severity: message;\n"
         "                     json: one object per line with file, line, col,\n"
         "                     severity, message, hint\n"
         "  --werror           exit with 2 when there are warnings but no errors\n"
         "  --help             this text\n"
         "  --                 the arguments after it are files\n"
         "\n"
         "exit code: 0 clean (warnings alone too, without --werror), 1 errors, a bad\n"
         "command line, or with --live no model to ask; 2 warnings with --werror\n";
}

ParsedCommandLine parseCommandLine(int argc, char* const* argv) {
  ParsedCommandLine out;
  CommandLine cl;
  std::optional<std::string> host, instance;
  bool timeoutGiven = false;
  auto error = [&](std::string text) {
    out.error = std::move(text);
    return out;
  };
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      cl.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string inlineValue;
    bool hasInline = false;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
        hasInline = true;
      }
    }
    auto value = [&](std::string& v) {
      if (hasInline) {
        v = inlineValue;
        return true;
      }
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto flag = [&](bool& f) {
      if (hasInline) return false;
      f = true;
      return true;
    };
    const bool isHost = strcasecmp(arg.c_str(), "-host") == 0 || strcasecmp(arg.c_str(), "--host") == 0;
    const bool isInstance =
        strcasecmp(arg.c_str(), "-instance") == 0 || strcasecmp(arg.c_str(), "--instance") == 0;
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    } else if (arg == "--strict" || arg == "--werror" || arg == "--live" || arg == "--lsp") {
      bool& f = arg == "--strict" ? cl.strict : arg == "--werror" ? cl.werror : arg == "--live" ? cl.live : cl.lsp;
      if (!flag(f)) return error(arg + " takes no value");
    } else if (arg == "--model") {
      if (!value(cl.modelPath) || cl.modelPath.empty()) return error("--model needs a file");
    } else if (arg == "--format") {
      std::string v;
      if (!value(v)) return error("--format needs a value");
      if (v != "json" && v != "text") return error("unknown format '" + v + "' (text or json)");
      cl.json = v == "json";
    } else if (arg == "--timeout") {
      std::string v;
      if (!value(v)) return error("--timeout needs milliseconds");
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno == ERANGE || n < 1 || n > 600000) {
        return error("--timeout needs milliseconds from 1 to 600000, not '" + v + "'");
      }
      cl.timeoutMs = static_cast<int>(n);
      timeoutGiven = true;
    } else if (isHost || isInstance) {
      std::string v;
      if (!value(v) || v.empty()) return error(arg + " needs a value");
      (isHost ? host : instance) = v;
    } else {
      return error("unknown option '" + arg + "'");
    }
  }
  if (cl.live && !cl.modelPath.empty()) return error("--model and --live cannot be used together");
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
