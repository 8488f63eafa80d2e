// The command lines of the peers and tools, black-box: every one reports a
// usage error the same way, answers --help with every option it takes and
// --version with its version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "programs.h"

namespace {

using testsupport::BackgroundProcess;

// Exit code, standard output and standard error of one tool run.
struct Outcome {
  int code;
  std::string out, err;
};

// program() supplies the tool's path as argv[0], followed by the given arguments.
Outcome run(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::program(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  BackgroundProcess p(argv);
  // wait is given a limit of 10000; the code it returns is what the tests compare.
  const int code = p.wait(10000);
  return {code, p.output(), p.errorOutput()};
}

TEST(ToolsCli, UsageErrorsAreOneLineAndAHint) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // pmxctl, simrig-model and vrk-status exit with 2 and the hint "Try '<tool> --help'."; vrk-check
  // exits with 1 and its own hint. In the last two cases the raw ESC and BEL bytes must come back
  // as the literal text \x1b and \x07.
  const std::vector<Case> cases = {
      {"pmxctl", {"who", "--frob"}, 2, "pmxctl: unknown option --frob\nTry 'pmxctl --help'.\n"},
      {"pmxctl",
       {"who", "--wait", "0"},
       2,
       "pmxctl: --wait needs milliseconds (1 to 600000)\nTry 'pmxctl --help'.\n"},
      {"pmxctl", {"-host"}, 2, "pmxctl: -host needs a value\nTry 'pmxctl --help'.\n"},
      {"simrig-model",
       {"--frob", "m.toml"},
       2,
       "simrig-model: unknown option --frob\nTry 'simrig-model --help'.\n"},
      {"simrig-model",
       {"--status", "x", "m.toml"},
       2,
       "simrig-model: --status needs an integer, not \"x\"\nTry 'simrig-model --help'.\n"},
      {"vrk-status",
       {"--frob"},
       2,
       "vrk-status: unknown argument \"--frob\"\nTry 'vrk-status --help'.\n"},
      {"vrk-status",
       {"--keep-runs", "0"},
       2,
       "vrk-status: --keep-runs takes a number from 1 to 100, not \"0\"\nTry 'vrk-status "
       "--help'.\n"},
      {"vrk-check",
       {"--frob", "a.vrk"},
       1,
       "vrk-check: unknown option '--frob'\n(vrk-check --help lists the options)\n"},
      {"vrk-check",
       {"--live", "--timeout=0", "a.vrk"},
       1,
       "vrk-check: --timeout needs milliseconds from 1 to 600000, not '0'\n(vrk-check --help lists "
       "the options)\n"},
      // What was written is quoted escaped: no control character reaches the
      // terminal.
      {"pmxctl", {"--\x1b[2J"}, 2, "pmxctl: unknown option --\\x1b[2J\nTry 'pmxctl --help'.\n"},
      {"vrk-status",
       {"--name=a", "\x07"},
       2,
       "vrk-status: unknown argument \"\\x07\"\nTry 'vrk-status --help'.\n"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the others.
  for (const Case& c : cases) {
    // The trace names the tool and its printed argument list, so a failure points to its row.
    SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
    const Outcome r = run(c.tool, c.args);
    EXPECT_EQ(r.code, c.code);
    // A usage error must write nothing to standard output; all of it goes to standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Every option each tool takes is named by its --help, with a line on it.
TEST(ToolsCli, HelpNamesEveryOptionAndVersionTheVersion) {
  struct Case {
    std::string tool;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"pmxctl",
       {"-host", "-instance", "--json", "--count", "--wait", "--timeout", "--tag", "--stamp",
        "--logon", "--no-logon", "--name", "--every"}},
      {"simrig-model",
       {"-host", "-instance", "--speed", "--step", "--status", "--push-time", "--multi",
        "--log-messages", "--name", "-v, --verbose"}},
      {"vrk-status",
       {"-host", "-instance", "--listen", "--allow-remote", "--allow-host", "--keep-runs",
        "--max-connections", "--client-timeout", "--name"}},
      {"vrk-check",
       {"--model", "--live", "-host", "-instance", "--timeout", "--lsp", "--strict", "--format",
        "--werror"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Outcome help = run(c.tool, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    for (const std::string& o : c.options) {
      // The option must start a help line, after a line end and two spaces, and be followed by a
      // space, so "--name" does not match "--names" or a mention in the middle of prose. "-v,
      // --verbose" requires both forms on one line.
      EXPECT_NE(help.out.find("\n  " + o + " "), std::string::npos) << o << "\n" << help.out;
    }
    // Beyond its own options, each tool's help must list -h, --help and --version in the same line
    // format.
    for (const char* o : {"-h, --help", "--version"}) {
      EXPECT_NE(help.out.find(std::string("\n  ") + o + " "), std::string::npos) << o;
    }
    const Outcome version = run(c.tool, {"--version"});
    EXPECT_EQ(version.code, 0);
    // VRK_VERSION is a string literal joined at compile time, so the expected output is the tool's
    // name, a space, the version and a line end.
    EXPECT_EQ(version.out, c.tool + " " VRK_VERSION "\n");
  }
}

}  // namespace
