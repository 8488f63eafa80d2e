// Black-box tests of the vrk binary: command line, outcome lines, exit codes,
// schedule files and the parse report to a real status-display peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "nats_server.h"
#include "process.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runProcess;

const std::string kVrk = testsupport::program("vrk");
const std::string kPmxctl = testsupport::program("pmxctl");
const char* kUsage = "vrk -instance simrig:NN -host host -mid XXX -parse -persist n source_name\n";

class VrkCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vrk-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  // Runs vrk in the temp dir with no pause and no reachable network.
  testsupport::RunResult vrk(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), kVrk);
    env.emplace("VRK_EXIT_PAUSE", "0");
    env.emplace("SIMRIG_NATS_URL", "nats://127.0.0.1:1");
    return runProcess(args, env);
  }

  fs::path dir_;
};

TEST_F(VrkCliTest, UsageLine) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-log"}, {"-mid"}, {"-persist"}, {"-instance"}, {"-parse", "-LOG"}}) {
    auto r = vrk(args);
    EXPECT_EQ(r.out, kUsage) << args.size();
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(VrkCliTest, OutcomeLinesAndExitCodes) {
  std::string ok = write("ok.vrk", "x = 1\nif (x > 1) y = 2\n{tank.level} = [1:30]\n");
  std::string bad = write("bad.vrk", "x = 1\n// note\n\nif (x > 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"-parse", ok}, "Compilation phase successful.\n", 0},
      {{"-PARSE", "-mid", "ABCDE", "-persist", "7", ok}, "Compilation phase successful.\n", 0},
      {{"-parse", bad},
       "Error: Unmatched brackets in statement.\nAt line: 4\nCompilation phase failed.\n", 1},
      {{bad}, "Error: Unmatched brackets in statement.\nAt line: 4\nCompilation phase failed.\n",
       1},
      {{"-instance", "opsc:3", "-nomm", "-parse", ok}, "Compilation phase successful.\n", 0},
  };
  for (const auto& c : cases) {
    auto r = vrk(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, c.code);
  }
}

TEST_F(VrkCliTest, ScriptThatCannotBeOpened) {
  // A missing file; a directory, which would otherwise read as an empty
  // script and pass; a FIFO nobody writes to, which would block for ever;
  // and a device that never ends.
  std::filesystem::create_directories(dir_ / "folder.vrk");
  ASSERT_EQ(mkfifo((dir_ / "fifo.vrk").c_str(), 0600), 0);
  for (std::string path : {(dir_ / "missing.vrk").string(), (dir_ / "folder.vrk").string(),
                           (dir_ / "fifo.vrk").string(), std::string("/dev/zero")}) {
    auto r = vrk({"-parse", path});
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, "Cannot open " + path + "\n");
    EXPECT_EQ(r.exitCode, 1) << path;
    EXPECT_LT(r.seconds, 3.0) << path;
  }
}

TEST_F(VrkCliTest, ScheduleFilesAreConvertedThenCompiled) {
  std::string vrf = write("run.vrf", "at 10:00 {TI101} set 5\nditto - {TI102} ramp 10 0:30 1:00\n"
                                     "now 0 X set 1\n");
  auto r = vrk({"-parse", vrf});
  EXPECT_EQ(r.out, "Compilation phase successful.\n");
  EXPECT_EQ(r.exitCode, 0);
  std::ifstream converted(dir_ / "run.vrk");
  std::string text((std::istreambuf_iterator<char>(converted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "at ([10:00])\n\t{TI101} = 5\n\tramp({TI102}, 10, [0:30], [1:00])\nend\nX = 1\n");

  // Upper case is not a schedule file: it is opened and compiled as it is.
  std::string upper = write("run.VRF", "x = 1\n");
  EXPECT_EQ(vrk({"-parse", upper}).out, "Compilation phase successful.\n");
  EXPECT_FALSE(fs::exists(dir_ / "run.vrk.vrk"));

  // A broken schedule stops before compiling, with the converter's message.
  std::string broken = write("broken.vrf", "at 10:00 {X}\n");
  auto b = vrk({"-parse", broken});
  EXPECT_EQ(b.err, "Error reading " + broken + "\n");
  EXPECT_EQ(b.out, "");
  EXPECT_EQ(b.exitCode, 1);
}

TEST_F(VrkCliTest, ExitPauseIsASetting) {
  std::string ok = write("ok.vrk", "x = 1\n");
  auto r = vrk({"-parse", ok}, {{"VRK_EXIT_PAUSE", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(r.seconds, 0.9);
  EXPECT_LT(vrk({"-parse", ok}).seconds, 0.9);
}

TEST_F(VrkCliTest, ParseNeedsNoNetwork) {
  std::string ok = write("ok.vrk", "x = 1\n");
  // Nothing listens on the port: with and without the parse report the check
  // ends at once with its outcome.
  for (auto args : {std::vector<std::string>{"-parse", ok},
                    std::vector<std::string>{"-parse", "-npstatus", ok},
                    std::vector<std::string>{"-npstatus", "-host", "127.0.0.1:1", "-parse", ok}}) {
    auto r = vrk(args);
    EXPECT_EQ(r.out, "Compilation phase successful.\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(r.seconds, 3.0);
    // A report that was asked for and could not be sent is said, once.
    const bool report = std::find(args.begin(), args.end(), "-npstatus") != args.end();
    EXPECT_EQ(r.err, report ? "vrk: the parse report could not be sent: cannot connect to the "
                              "NATS server at nats://127.0.0.1:1: No server available for "
                              "connection\n"
                            : "");
  }
}

// The command-line echo hides the password of a -host URL and nothing else.
TEST_F(VrkCliTest, EchoHidesThePasswordOfTheServerUrl) {
  std::string script = write("run.vrk", "x = 1\n");
  const std::string secret = "s3cret-" + std::to_string(getpid());
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {
      {"nats://alice:" + secret + "@127.0.0.1:1", "nats://alice:***@127.0.0.1:1"},
      {"nats://" + secret + "@127.0.0.1:1", "nats://***@127.0.0.1:1"},
      {"nats://bob:" + secret + "@127.0.0.1:1,nats://carol:" + secret + "@127.0.0.1:2",
       "nats://bob:***@127.0.0.1:1,nats://carol:***@127.0.0.1:2"},
      {"127.0.0.1:1", "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    auto r = vrk({"-HOST", c.host, "-mid", "ABC", script});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              kVrk + " -HOST " + c.shown + " -mid ABC " + script + " \n")
        << r.out;
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
  }
}

TEST_F(VrkCliTest, CrLfScriptsReadLikeUnixOnes) {
  std::string crlf = write("crlf.vrk", "x = 1\r\nif (x > 1)\r\n y = 2\r\nend\r\nz = (1\r\n");
  auto r = vrk({"-parse", crlf});
  EXPECT_EQ(r.out, "Error: Unmatched brackets in statement.\nAt line: 5\nCompilation phase failed.\n");
}

class ParseReportTest : public VrkCliTest {
 protected:
  testsupport::NatsServer server_;
};

TEST_F(ParseReportTest, StatusDisplayReceivesTheReport) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  std::map<std::string, std::string> env{{"SIMRIG_NATS_URL", server_.url()},
                                         {"SIMRIG_INSTANCE", "cli"}};
  testsupport::BackgroundProcess display({kPmxctl, "listen", "0x40000", "--json"}, env);
  ASSERT_TRUE(display.started());

  std::string ok = write("ok.vrk", "x = 1\n");
  std::string bad = write("bad.vrk", "x = 1\n\n\n\n\n\nx =\n");
  // The listener needs a moment to subscribe; the report of a run that came
  // too early is simply not delivered, so try again.
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    auto r = vrk({"-parse", "-npstatus", ok}, env);
    ASSERT_EQ(r.exitCode, 0);
    seen = display.waitForOutput("VRK file parsed successfully", 0.2);
  }
  ASSERT_TRUE(seen) << display.output();
  EXPECT_NE(display.output().find("\"opcode\":201"), std::string::npos);
  EXPECT_NE(display.output().find("{\"t\":\"text\",\"v\":\"" + ok + "\"},{\"t\":\"int\",\"v\":-1}"),
            std::string::npos)
      << display.output();

  auto r = vrk({"-npstatus", bad}, env);
  EXPECT_EQ(r.out, "Error: Empty expression.\nAt line: 7\nCompilation phase failed.\n");
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_TRUE(display.waitForOutput("Parsing failed", 5)) << display.output();
  EXPECT_NE(display.output().find("{\"t\":\"int\",\"v\":7},{\"t\":\"text\",\"v\":\"Parsing failed - "
                                  "error:\\nEmpty expression.\\nAt line: 7\"}"),
            std::string::npos)
      << display.output();

  // The failed run logs off from the display after its report; that may
  // arrive a moment later and is not what is counted below.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        const std::string out = display.output();
        return out.find("\"opcode\":1,", out.find("Parsing failed")) != std::string::npos;
      },
      5000))
      << display.output();

  // Without -npstatus nothing is sent.
  std::size_t before = display.output().size();
  vrk({"-parse", ok}, env);
  usleep(300 * 1000);
  EXPECT_EQ(display.output().size(), before);
}

TEST_F(ParseReportTest, APeerWrittenFromTheProtocolDocumentTakesPart) {
  // A status display in Python, standard library only, built from
  // docs/protocol.md: it must be found by log-on and receive the report.
  ASSERT_TRUE(server_.ok()) << server_.error();
  testsupport::BackgroundProcess display(
      {"/usr/bin/env", "python3", std::string(VRK_SOURCE_DIR) + "/tests/peers/status_display.py",
       "--url", server_.url(), "--instance", "py"});
  ASSERT_TRUE(display.waitForOutput("ready\n", 10)) << display.output();
  std::string bad = write("bad.vrk", "x = 1\nif (x\n");
  auto r = vrk({"-npstatus", "-instance", "simrig:py", "-host", server_.hostOption(), bad});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_TRUE(display.waitForOutput("\"opcode\": 201", 5)) << display.output();
  EXPECT_NE(display.output().find("\"items\": [\"" + bad + "\", 2, \"Parsing failed - error:\\n"
                                  "Unmatched brackets in statement.\\nAt line: 2\"]"),
            std::string::npos)
      << display.output();
}

}  // namespace
