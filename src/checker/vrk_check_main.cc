// vrk-check: checks scripts and schedule files for their authors.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "checker/checker.h"
#include "checker/report.h"
#include "compiler/token.h"
#include "model/model_file.h"

namespace {

constexpr const char* kUsage =
    "usage: vrk-check [options] FILE...\n"
    "\n"
    "Checks VRK scripts (*.vrk) and schedule files (*.vrf, converted in memory)\n"
    "with the compiler vrk uses, and warns about what compiles but is almost\n"
    "certainly not meant.\n"
    "\n"
    "options:\n"
    "  --model FILE.toml  check every {name} against a simrig-model model file\n"
    "  --strict           also warn about time constants that depend on the date\n"
    "                     or on CLOCK_PRIORITY\n"
    "  --format text|json text (default): file:line:col: severity: message;\n"
    "                     json: one object per line with file, line, col,\n"
    "                     severity, message, hint\n"
    "  --werror           exit with 2 when there are warnings but no errors\n"
    "  --help             this text\n"
    "  --                 the arguments after it are files\n"
    "\n"
    "exit code: 0 clean (warnings alone too, without --werror), 1 errors or a\n"
    "bad command line, 2 warnings with --werror\n";

int usageError(const std::string& what) {
  std::fprintf(stderr, "vrk-check: %s\n(vrk-check --help lists the options)\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  checker::CheckOptions options;
  std::string modelPath;
  bool json = false, werror = false, optionsDone = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--werror") {
      werror = true;
    } else if (arg == "--model" || arg == "--format") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--model") {
        modelPath = value;
      } else if (value == "json" || value == "text") {
        json = value == "json";
      } else {
        return usageError("unknown format '" + value + "' (text or json)");
      }
    } else {
      return usageError("unknown option '" + arg + "'");
    }
  }
  if (files.empty()) return usageError("no file to check");

  std::unordered_set<std::string> names;
  if (!modelPath.empty()) {
    model::LoadResult loaded = model::loadModelFile(modelPath);
    if (!loaded.model) {
      std::fprintf(stderr, "vrk-check: %s\n", loaded.error.c_str());
      return 1;
    }
    for (const model::VariableSpec& v : loaded.model->variables) {
      std::string lower = v.name;
      compiler::lowerAscii(lower);
      names.insert(lower);
    }
    options.modelNames = &names;
  }

  bool errors = false, warnings = false;
  for (const std::string& file : files) {
    for (const checker::Diagnostic& d : checker::checkFile(file, options)) {
      errors |= d.severity == checker::Severity::kError;
      warnings |= d.severity == checker::Severity::kWarning;
      const std::string line = json ? checker::formatJson(d) : checker::formatText(d);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  std::fflush(stdout);
  if (std::ferror(stdout)) return 1;
  if (errors) return 1;
  if (warnings && werror) return 2;
  return 0;
}
