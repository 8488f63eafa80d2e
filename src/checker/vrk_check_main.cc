// vrk-check: checks scripts and schedule files for their authors.
#include <nats/nats.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checker/checker.h"
#include "checker/command_line.h"
#include "checker/live_model.h"
#include "checker/lsp_server.h"
#include "checker/report.h"
#include "compiler/token.h"
#include "model/model_file.h"
#include "platform/wire.h"

namespace {

// Lines on the error stream quote file names, options and model names:
// escaped, as every finding is.
void printError(const std::string& what) {
  std::fprintf(stderr, "vrk-check: %s\n", platform::printableText(what).c_str());
}

// A file as read once: its script, or the whole-file error to report.
struct Input {
  std::string path;
  std::optional<std::string> source;
  checker::Diagnostic error;
};

// Asks the running model about every name the scripts use. False (with the
// reason on stderr) when it cannot be asked: a check that never reached the
// model must not pass.
bool askModel(const checker::CommandLine& cl, const std::vector<Input>& inputs,
              std::unordered_set<std::string>& known,
              std::unordered_map<std::string, checker::ModelType>& types) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Input& in : inputs) {
    if (!in.source) continue;
    for (std::string& name : checker::checkableModelNames(*in.source)) {
      std::string lower = name;
      compiler::lowerAscii(lower);
      if (seen.insert(lower).second) names.push_back(std::move(name));
    }
  }
  checker::LiveAnswer answer = checker::askRunningModel(cl.network, names, cl.timeoutMs);
  // Every connection is closed by now; let nats.c's threads end before exit.
  nats_CloseAndWait(2000);
  if (!answer.ok) {
    printError(answer.error);
    return false;
  }
  known = std::move(answer.known);
  types = std::move(answer.types);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const checker::ParsedCommandLine parsed = checker::parseCommandLine(argc, argv);
  if (parsed.help) {
    std::fputs(checker::usage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::fputs(checker::version().c_str(), stdout);
    return 0;
  }
  if (!parsed.commandLine) return checker::reportUsageError(parsed.error);
  const checker::CommandLine& cl = *parsed.commandLine;

  checker::CheckOptions options;
  options.strict = cl.strict;
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, checker::ModelType> types;
  if (!cl.modelPath.empty()) {
    model::LoadResult loaded = model::loadModelFile(cl.modelPath);
    if (!loaded.model) {
      printError(loaded.error);
      return 1;
    }
    for (const model::VariableSpec& v : loaded.model->variables) {
      std::string lower = v.name;
      compiler::lowerAscii(lower);
      types[lower] = v.type == model::VarType::Integer ? checker::ModelType::kInteger
                     : v.type == model::VarType::Real  ? checker::ModelType::kReal
                                                       : checker::ModelType::kText;
      names.insert(lower);
    }
    options.modelNames = &names;
    options.modelTypes = &types;
  }

  if (cl.lsp) {
    checker::LspServer server(options);
    return server.serve(std::cin, std::cout, std::cerr);
  }

  std::vector<Input> inputs;
  for (const std::string& file : cl.files) {
    Input in{file, std::nullopt, {}};
    in.source = checker::loadScript(file, &in.error);
    inputs.push_back(std::move(in));
  }
  if (cl.live) {
    if (!askModel(cl, inputs, names, types)) return 1;
    options.modelNames = &names;
    options.modelTypes = &types;
    options.modelNamesFrom = "the running model";
  }

  bool errors = false, warnings = false;
  for (const Input& in : inputs) {
    const std::vector<checker::Diagnostic> found =
        in.source ? checker::checkSource(*in.source, in.path, options)
                  : std::vector<checker::Diagnostic>{in.error};
    for (const checker::Diagnostic& d : found) {
      errors |= d.severity == checker::Severity::kError;
      warnings |= d.severity == checker::Severity::kWarning;
      const std::string line = cl.json ? checker::formatJson(d) : checker::formatText(d);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  std::fflush(stdout);
  if (std::ferror(stdout)) return 1;
  if (errors) return 1;
  if (warnings && cl.werror) return 2;
  return 0;
}
