// scripts/dry-run.sh as a user runs it: the bundled example scenario must run
// to its end against the example model, and whatever way the dry run ends,
// it must leave nothing of its own running (server, model, vrk).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nats_server.h"
#include "process.h"

namespace {

const std::string kSource = VRK_SOURCE_DIR;
const std::string kBuild = std::string(VRK_BIN_DIR) + "/..";

std::map<std::string, std::string> dryRunEnv() {
  return {{"SIMRIG_BUILD_DIR", kBuild}};
}

std::vector<std::string> dryRun(std::vector<std::string> args) {
  args.insert(args.begin(), kSource + "/scripts/dry-run.sh");
  return args;
}

// The port of the private server, from the dry run's first line.
int serverPort(const std::string& err) {
  std::smatch m;
  static const std::regex re("private nats-server on 127\\.0\\.0\\.1:([0-9]+)");
  return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
}

// Processes whose command line names `text` (the server's host:port is on
// the command line of the model and of vrk).
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmd = ss.str();
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(text) != std::string::npos) found.push_back(pid + ": " + cmd);
  }
  ::closedir(d);
  return found;
}

bool portOpen(int port) {
  auto r = testsupport::runProcess(
      {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, {}, "", 5);
  return r.exitCode == 0;
}

// Nothing the dry run started is left: no peer on its server, no server.
void expectAllStopped(int port) {
  ASSERT_GT(port, 0);
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Children are reaped before the script exits; give the kernel a moment to
  // tear down the listening socket.
  EXPECT_TRUE(testsupport::waitFor([&] { return processesNaming(host).empty(); }, 3000))
      << processesNaming(host)[0];
  EXPECT_TRUE(testsupport::waitFor([&] { return !portOpen(port); }, 3000)) << host;
}

TEST(DryRun, ExampleScenarioRunsToItsEnd) {
  // A server someone else runs, named by the usual setting, is left alone:
  // the dry run starts a server of its own.
  testsupport::NatsServer theirs;
  ASSERT_TRUE(theirs.ok());
  auto env = dryRunEnv();
  env["SIMRIG_NATS_URL"] = theirs.url();
  auto r = testsupport::runProcess(dryRun({"--speed", "400"}), env, "", 120);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  int port = serverPort(r.err);
  EXPECT_NE(port, theirs.port()) << r.err;
  EXPECT_TRUE(portOpen(theirs.port()));
  // The scenario's first and last messages, and the steps between in order.
  std::vector<std::string> expected = {
      " -mid OPS " + kSource + "/examples/plant.vrk \n",
      "Start-up of batch 1024 at ",
      "Tank at working level: ",
      "Ten minutes: tank temperature ",
      "Shut-down at ",
      "s: valve closed, end of the scenario\n",
  };
  std::size_t at = 0;
  for (const auto& e : expected) {
    std::size_t k = r.out.find(e, at);
    ASSERT_NE(k, std::string::npos) << "missing or out of order: " << e << "\n" << r.out;
    at = k + e.size();
  }
  EXPECT_EQ(r.out.substr(at), "") << "nothing after the scenario's end";
  EXPECT_EQ(r.out.find("Aborting"), std::string::npos);
  EXPECT_NE(r.err.find("vrk ended with exit code 0"), std::string::npos) << r.err;
  expectAllStopped(port);
}

TEST(DryRun, ExitCodeIsVrksAndBadArgumentsAreRefused) {
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(testsupport::writeFile(dir + "/abort.vrk", "{pump.speed} = 10\nabort\n"));
  ASSERT_TRUE(testsupport::writeFile(dir + "/bad.vrk", "if (1\n"));
  ASSERT_TRUE(testsupport::writeFile(dir + "/bad.toml", "[[variable]]\nvlaue = 1\n"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string inOutput;  // on standard output or the error stream
    bool started;          // a server was started (and must be gone again)
  } cases[] = {
      {{dir + "/abort.vrk"}, 1, "Aborting!", true},
      {{dir + "/bad.vrk"}, 1, "Compilation phase failed.", true},
      {{"--model", dir + "/bad.toml", dir + "/abort.vrk"}, 1, "simrig-model did not come up", true},
      {{"--speed", "0"}, 2, "--speed wants a number above 0", false},
      {{"--speed", "5; touch x"}, 2, "--speed wants a number above 0", false},
      {{"--speed"}, 2, "usage:", false},
      {{dir + "/missing.vrk"}, 2, "no script", false},
      {{"--model", dir + "/missing.toml"}, 2, "no model file", false},
      {{"--frobnicate"}, 2, "unknown option", false},
      {{dir + "/abort.vrk", dir + "/abort.vrk"}, 2, "usage:", false},
      // The status page comes up before vrk and goes with everything else.
      {{"--status-page=127.0.0.1:0", "--speed", "400", dir + "/abort.vrk"}, 1,
       "status page at http://127.0.0.1:", true},
      {{"--status-page=0.0.0.0:1; touch x"}, 2, "--status-page wants ADDR:PORT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = testsupport::runProcess(dryRun(c.args), dryRunEnv(), "", 60);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.inOutput), std::string::npos) << r.out << r.err;
    int port = serverPort(r.err);
    EXPECT_EQ(port != 0, c.started) << r.err;
    if (port) expectAllStopped(port);
  }
}

TEST(DryRun, InterruptStopsEverything) {
  // A when that never comes true keeps vrk running until the dry run itself
  // is told to end: by Ctrl-C (SIGINT) or by a supervisor (SIGTERM).
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/forever.vrk",
                                     "message(\"waiting\")\nwhen ({tank.level} < 0)\nend\n"));
  for (auto [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    testsupport::BackgroundProcess p(dryRun({dir + "/forever.vrk"}), dryRunEnv());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("waiting\n", 20)) << p.output() << p.errorOutput();
    int port = serverPort(p.errorOutput());
    ASSERT_GT(port, 0) << p.errorOutput();
    ASSERT_FALSE(processesNaming("127.0.0.1:" + std::to_string(port)).empty());
    p.signal(sig);
    EXPECT_EQ(p.wait(15000), code) << p.errorOutput();
    expectAllStopped(port);
  }
}

}  // namespace
