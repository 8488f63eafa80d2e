// vrk-check's command line, read into a printed form.
#include "checker/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace checker {
namespace {

// Parses args as if typed after the program name and prints the outcome as one line: "help",
// "error: " with the message, or the files followed by each option that was set. Each case
// therefore compares a single string.
std::string describe(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "vrk-check";
  // argv holds pointers into prog and args, which outlive the parse; data() gives the mutable
  // char* the parser's signature takes.
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  const ParsedCommandLine p = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  // Checked before commandLine, so a help request prints "help" even when files are also given, as
  // in "a.vrk --help".
  if (p.help) return "help";
  if (!p.commandLine) return "error: " + p.error;
  const CommandLine& c = *p.commandLine;
  std::string out = "files";
  for (const std::string& f : c.files) out += " " + f;
  // Only values that differ from the defaults are printed, so each expected string lists just what
  // its arguments changed.
  if (!c.modelPath.empty()) out += "; model " + c.modelPath;
  if (c.live) {
    // Network settings and timeout are printed only with --live, since they are refused without
    // it.
    out += "; live " + c.network.url + " " + c.network.instance + " " + std::to_string(c.timeoutMs);
  }
  if (c.lsp) out += "; lsp";
  if (c.strict) out += "; strict";
  if (c.json) out += "; json";
  if (c.werror) out += "; werror";
  return out;
}

class CheckerCommandLine : public ::testing::Test {
 protected:
  // The test's own environment must not choose the server or instance.
  void SetUp() override {
    ::unsetenv("SIMRIG_NATS_URL");
    ::unsetenv("SIMRIG_INSTANCE");
  }
};

// Expected strings follow describe's fixed order, not the order of the arguments; for example,
// --format=json before --strict still prints "strict; json".
TEST_F(CheckerCommandLine, ReadsEveryOptionInBothForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a.vrk"}, "files a.vrk"},
      {{"--model", "m.toml", "a.vrk", "b.vrf"}, "files a.vrk b.vrf; model m.toml"},
      {{"--model=m.toml", "a.vrk"}, "files a.vrk; model m.toml"},
      {{"--format=json", "--strict", "--werror", "a.vrk"}, "files a.vrk; strict; json; werror"},
      {{"--format", "text", "a.vrk"}, "files a.vrk"},
      {{"--live", "a.vrk"}, "files a.vrk; live nats://127.0.0.1:4222 0 10000"},
      {{"--live", "-host", "sim1", "-instance", "P:plant", "a.vrk"},
       "files a.vrk; live nats://sim1:4222 plant 10000"},
      {{"--live", "-HOST", "sim1:4333", "-Instance", "x", "a.vrk"}, "files a.vrk; live nats://sim1:4333 x 10000"},
      {{"--live", "--host=sim1:4333", "--instance=P:7", "--timeout=2500", "a.vrk"},
       "files a.vrk; live nats://sim1:4333 7 2500"},
      {{"--live", "--timeout", "600000", "a.vrk"}, "files a.vrk; live nats://127.0.0.1:4222 0 600000"},
      // An "=" in a file name is the file's, and "--" ends the options.
      {{"x=1.vrk", "--", "--live", "-"}, "files x=1.vrk --live -"},
      {{"--lsp", "--model=m.toml", "--strict"}, "files; model m.toml; lsp; strict"},
      {{"a.vrk", "--help"}, "help"},
      {{"-h"}, "help"},
  };
  for (const Case& c : cases) {
    // Every case shares one EXPECT_EQ, so the trace labels a failure with that case's arguments.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

// Each expected message is the first rule the arguments break in parseCommandLine's order; for
// example, "--lsp --live" has no files but fails on the --lsp and --live rule first.
TEST_F(CheckerCommandLine, RefusesWhatCannotBeMeant) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "error: no file to check"},
      {{"--live"}, "error: no file to check"},
      {{"--model"}, "error: --model needs a file"},
      {{"--model=", "a.vrk"}, "error: --model needs a file"},
      {{"--format=xml", "a.vrk"}, "error: unknown format 'xml' (text or json)"},
      {{"--strict=yes", "a.vrk"}, "error: --strict takes no value"},
      {{"--live=1", "a.vrk"}, "error: --live takes no value"},
      {{"--live", "--model", "m.toml", "a.vrk"}, "error: --model and --live cannot be used together"},
      {{"-host", "sim1", "a.vrk"}, "error: -host, -instance and --timeout are for --live"},
      {{"--timeout=100", "a.vrk"}, "error: -host, -instance and --timeout are for --live"},
      {{"--live", "--timeout", "0", "a.vrk"}, "error: --timeout needs milliseconds from 1 to 600000, not '0'"},
      {{"--live", "--timeout=10s", "a.vrk"}, "error: --timeout needs milliseconds from 1 to 600000, not '10s'"},
      {{"--live", "--host=", "a.vrk"}, "error: --host needs a value"},
      {{"--live", "a.vrk", "-instance"}, "error: -instance needs a value"},
      {{"--frobnicate=1", "a.vrk"}, "error: unknown option '--frobnicate'"},
      {{"--lsp", "a.vrk"}, "error: --lsp takes no files: the editor sends them"},
      {{"--lsp", "--live"}, "error: --lsp cannot be used with --live (use --model)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

}  // namespace
}  // namespace checker
