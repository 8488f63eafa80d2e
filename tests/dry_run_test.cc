// scripts/dry-run.sh as a user runs it: the bundled example scenario must run
// to its end against the example model; a script is checked against the
// model file before anything starts; and whatever way the dry run ends (its
// end, its time limit, a signal) it must leave nothing of its own running
// (server, model, vrk, sub-interpreters of execute). Also run-model.sh's own
// command line.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nats_server.h"
#include "process.h"
#include "programs.h"

namespace {

const std::string kSource = VRK_SOURCE_DIR;
const std::string kBuild = testsupport::programDir() + "/..";

std::map<std::string, std::string> dryRunEnv() {
  return {{"SIMRIG_BUILD_DIR", kBuild}};
}

std::vector<std::string> dryRun(std::vector<std::string> args) {
  args.insert(args.begin(), kSource + "/scripts/dry-run.sh");
  return args;
}

// A command line run in `dir` (for file names relative to it).
std::vector<std::string> inDir(const std::string& dir, const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {"/bin/bash", "-c", "cd \"$1\" && shift && exec \"$@\"", "bash",
                                  dir};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// A tag of this test's own in the environment of the dry run, which every
// process it starts inherits (vrk's sub-interpreters too, wherever they are
// reparented), so the processes left of it can be counted.
std::pair<std::string, std::string> testTag() {
  static int n = 0;
  return {"VRK_DRY_RUN_TEST_TAG", std::to_string(::getpid()) + "-" + std::to_string(++n)};
}

// The processes whose environment holds NAME=VALUE.
std::vector<std::string> processesCarrying(const std::pair<std::string, std::string>& tag) {
  std::string needle = std::string(1, '\0') + tag.first + "=" + tag.second + '\0';
  std::vector<std::string> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = '\0' + testsupport::readFile("/proc/" + pid + "/environ");
    if (env.find(needle) == std::string::npos) continue;
    std::string cmd = testsupport::readFile("/proc/" + pid + "/cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    found.push_back(pid + ": " + cmd);
  }
  ::closedir(d);
  return found;
}

// Nothing carrying the tag is left once the dry run has ended.
void expectNoneCarrying(const std::pair<std::string, std::string>& tag) {
  EXPECT_TRUE(testsupport::waitFor([&] { return processesCarrying(tag).empty(); }, 3000))
      << processesCarrying(tag)[0];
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
  // The scenario reacts to the plant between waits, so how its end plays
  // out depends on how far the model runs ahead while vrk is busy: a
  // moderate speed keeps that small even on a loaded machine.
  auto r = testsupport::runProcess(dryRun({"--speed", "100"}), env, "", 120);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  int port = serverPort(r.err);
  EXPECT_NE(port, theirs.port()) << r.err;
  EXPECT_TRUE(portOpen(theirs.port()));
  // The scenario's first messages and the steps between in order; its two
  // endings (the shut-down after 15 minutes, the drained tank) both come,
  // in the order the plant gives them, and nothing after them.
  std::vector<std::string> expected = {
      " -mid OPS " + kSource + "/examples/plant.vrk \n",
      "Start-up of batch 1024 at ",
      "Tank at working level: ",
      "Ten minutes: tank temperature ",
  };
  std::size_t at = 0;
  for (const auto& e : expected) {
    std::size_t k = r.out.find(e, at);
    ASSERT_NE(k, std::string::npos) << "missing or out of order: " << e << "\n" << r.out;
    at = k + e.size();
  }
  std::size_t end = at;
  for (const std::string e : {"s: pump off\n", "s: valve closed, end of the scenario\n"}) {
    std::size_t k = r.out.find(e, at);
    ASSERT_NE(k, std::string::npos) << "missing: " << e << "\n" << r.out;
    end = std::max(end, k + e.size());
  }
  EXPECT_EQ(r.out.substr(end), "") << "nothing after the scenario's end";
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
      // A model file that cannot be read stops the dry run before anything
      // starts; a model that does not come up (a speed it refuses) after.
      {{"--model", dir + "/bad.toml", dir + "/abort.vrk"}, 1, "unknown key \"vlaue\"", false},
      {{"--speed", "2000000", dir + "/abort.vrk"}, 1, "simrig-model did not come up", true},
      {{"--speed", "0"}, 2, "--speed wants a number above 0", false},
      {{"--speed", "5; touch x"}, 2, "--speed wants a number above 0", false},
      {{"--speed"}, 2, "usage:", false},
      {{"--help"}, 0, "\nExit codes: ", false},
      {{"-h", dir + "/abort.vrk"}, 0, "124 the time limit", false},
      {{"--time-limit", "0", dir + "/abort.vrk"}, 2, "--time-limit wants a number above 0", false},
      {{"--time-limit", "1e3"}, 2, "--time-limit wants a number above 0", false},
      {{"--time-limit", "200000000"}, 2, "--time-limit wants a number above 0", false},
      {{"--status-page", "--keep-page", "0"}, 2, "--keep-page wants whole seconds", false},
      {{"--keep-page", "5", dir + "/abort.vrk"}, 2, "--keep-page goes with --status-page", false},
      {{dir + "/missing.vrk"}, 2, "no script", false},
      {{"--model", dir + "/missing.toml"}, 2, "no model file", false},
      {{"--frobnicate"}, 2, "unknown option", false},
      // The version of the vrk it runs, the build tree's.
      {{"--version"}, 0, "vrk-dry-run ", false},
      {{dir + "/abort.vrk", dir + "/abort.vrk"}, 2, "usage:", false},
      // The status page comes up before vrk and goes with everything else.
      // Without a terminal nobody can press Enter: the page goes with the run,
      // unless --keep-page says how long it stays.
      {{"--status-page=127.0.0.1:0", "--speed", "400", dir + "/abort.vrk"},
       1,
       "status page at http://127.0.0.1:",
       true},
      {{"--status-page=127.0.0.1:0", "--speed", "400", dir + "/abort.vrk"},
       1,
       "no terminal to wait at, so the status page is not kept up after the run",
       true},
      {{"--status-page=127.0.0.1:0", "--keep-page", "1", "--speed", "400", dir + "/abort.vrk"},
       1,
       "the status page stays up for 1 s\n",
       true},
      {{"--status-page=0.0.0.0:1; touch x"}, 2, "--status-page wants ADDR:PORT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto env = dryRunEnv();
    auto tag = testTag();
    env.insert(tag);
    auto r = testsupport::runProcess(dryRun(c.args), env, "", 60);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.inOutput), std::string::npos) << r.out << r.err;
    int port = serverPort(r.err);
    EXPECT_EQ(port != 0, c.started) << r.err;
    if (port) expectAllStopped(port);
    expectNoneCarrying(tag);
  }
}

TEST(DryRun, InterruptStopsEverything) {
  // A when that never comes true keeps vrk running until the dry run itself
  // is told to end: by Ctrl-C (SIGINT) or by a supervisor (SIGTERM). The
  // sub-interpreter that execute started, detached from vrk, ends too.
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/sub.vrk", "message(\"sub waiting\")\nwait(100000)\n"));
  ASSERT_TRUE(testsupport::writeFile(
      dir + "/forever.vrk",
      "execute(\"" + dir +
          "/sub.vrk\", sub)\nmessage(\"waiting\")\nwhen ({tank.level} < 0)\nend\n"));
  for (auto [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    auto env = dryRunEnv();
    auto tag = testTag();
    env.insert(tag);
    testsupport::BackgroundProcess p(dryRun({dir + "/forever.vrk"}), env);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("waiting\n", 20)) << p.output() << p.errorOutput();
    ASSERT_TRUE(p.waitForOutput("sub waiting\n", 20)) << p.output() << p.errorOutput();
    int port = serverPort(p.errorOutput());
    ASSERT_GT(port, 0) << p.errorOutput();
    // The model, vrk and its sub-interpreter (the server's own command line
    // does not name its port).
    ASSERT_GE(processesNaming("127.0.0.1:" + std::to_string(port)).size(), 3u);
    p.signal(sig);
    EXPECT_EQ(p.wait(15000), code) << p.errorOutput();
    EXPECT_NE(p.errorOutput().find("stopped 1 process the run had started"), std::string::npos)
        << p.errorOutput();
    expectAllStopped(port);
    expectNoneCarrying(tag);
  }
}

TEST(DryRun, AQuietRunSaysWhatItWaitsFor) {
  // Without a time limit a run that only waits for a when is not silent:
  // vrk's note (after a quiet stretch, here shortened to a second) names
  // the block.
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/quiet.vrk",
                                     "message(\"waiting\")\nwhen ({tank.level} < 0)\nend\n"));
  auto env = dryRunEnv();
  env["VRK_NOTES_QUIET_SECONDS"] = "1";
  testsupport::BackgroundProcess p(dryRun({dir + "/quiet.vrk"}), env);
  ASSERT_TRUE(p.started());
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        std::string err = p.errorOutput();
        std::size_t k = err.find("vrk: note: nothing has happened for ");
        return k != std::string::npos &&
               err.find("vrk: note:   line 2: when block", k) != std::string::npos;
      },
      20000))
      << p.errorOutput();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15000), 143) << p.errorOutput();
}

TEST(DryRun, SubInterpretersEndWithTheRun) {
  // vrk's run is over while the script it executed still waits: the dry run
  // ends with vrk all the same and takes the sub-interpreter with it.
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/sub.vrk", "message(\"sub waiting\")\nwait(100000)\n"));
  ASSERT_TRUE(testsupport::writeFile(
      dir + "/main.vrk",
      "execute(\"" + dir + "/sub.vrk\", sub)\nwait(2, 1)\nmessage(\"main done\")\n"));
  auto env = dryRunEnv();
  auto tag = testTag();
  env.insert(tag);
  auto r = testsupport::runProcess(dryRun({"--speed", "400", dir + "/main.vrk"}), env, "", 60);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sub waiting\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("main done\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.err.find("vrk ended with exit code 0\ndry-run: stopped 1 process the run had started"),
      std::string::npos)
      << r.err;
  expectAllStopped(serverPort(r.err));
  expectNoneCarrying(tag);
}

TEST(DryRun, PreflightChecksTheScriptAgainstTheModelFile) {
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/typo.vrk",
                                     "message(\"ran\")\n{tank.levle} = 3\nx = 2 * {pump.sped}\n"));
  ASSERT_TRUE(testsupport::writeFile(dir + "/warn.vrk", "x = 1 - 2 + 3\nmessage(\"ran\")\n"));
  std::string typo = dir + "/typo.vrk";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> inErr;  // in this order
    bool ran;                        // vrk ran the script
  } cases[] = {
      // Each unknown name with its place; nothing is started.
      {{typo},
       1,
       {"examples/plant.toml does not have:\n", "  " + typo + ":2:1: {tank.levle}\n",
        "  " + typo + ":3:9: {pump.sped}\n", "--allow-unknown"},
       false},
      // Run all the same: the names are warnings, and vrk says so too.
      {{"--allow-unknown", "--speed", "400", typo},
       0,
       {typo + ":2:1: warning: model variable {tank.levle} is not in the model file\n",
        "running all the same (--allow-unknown): 2 names not in ", "private nats-server on ",
        "vrk ended with exit code 0"},
       true},
      // Other warnings are shown and the script runs.
      {{"--speed", "400", dir + "/warn.vrk"},
       0,
       {dir + "/warn.vrk:1:7: warning: '1 - 2 + 3' is read as '1 - (2 + 3)'\n  hint: ",
        "private nats-server on ", "vrk ended with exit code 0"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto env = dryRunEnv();
    auto tag = testTag();
    env.insert(tag);
    auto r = testsupport::runProcess(dryRun(c.args), env, "", 60);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    std::size_t at = 0;
    for (const auto& e : c.inErr) {
      std::size_t k = r.err.find(e, at);
      ASSERT_NE(k, std::string::npos) << "missing or out of order: " << e << "\n" << r.err;
      at = k + e.size();
    }
    EXPECT_EQ(r.out.find(" -mid OPS ") != std::string::npos, c.ran) << r.out;
    EXPECT_EQ(r.out.find("ran") != std::string::npos, c.ran) << r.out;
    int port = serverPort(r.err);
    EXPECT_EQ(port != 0, c.ran) << r.err;
    if (port) expectAllStopped(port);
    expectNoneCarrying(tag);
  }
}

// The lines of vrk's notes on the error stream naming pending items.
std::vector<std::string> pendingItems(const std::string& err) {
  std::vector<std::string> items;
  static const std::regex re(
      "vrk: note:   line ([0-9]+): (at block|after block|when block|ramp|mramp|wait|get)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator();
       ++it) {
    items.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return items;
}

TEST(DryRun, TimeLimitStopsTheRunAndNamesWhatWasPending) {
  // 300 s of simulation time: the block due at 100 s runs, the one due at
  // 20 minutes and the when that never comes true are still pending, and so
  // is the sub-interpreter's wait; all of it ends with the run.
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/sub.vrk", "message(\"sub waiting\")\nwait(100000)\n"));
  ASSERT_TRUE(testsupport::writeFile(dir + "/limit.vrk", "execute(\"" + dir +
                                                             "/sub.vrk\", sub)\n"
                                                             "after ([100])\n"
                                                             "  message(\"after 100 s\")\n"
                                                             "end\n"
                                                             "after ([20 m])\n"
                                                             "  message(\"after 20 min\")\n"
                                                             "end\n"
                                                             "when ({tank.level} < 0)\n"
                                                             "  message(\"never\")\n"
                                                             "end\n"));
  auto env = dryRunEnv();
  auto tag = testTag();
  env.insert(tag);
  auto r = testsupport::runProcess(
      dryRun({"--speed", "100", "--time-limit", "300", dir + "/limit.vrk"}), env, "", 120);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
  EXPECT_NE(r.out.find("after 100 s\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("after 20 min"), std::string::npos) << r.out;
  auto items = pendingItems(r.err);
  for (const char* item : {"5 after block", "8 when block", "2 wait"}) {
    EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << item << "\n" << r.err;
  }
  // vrk's notes, then its stop, then the dry run's one line, last.
  std::size_t stopped = r.err.find("vrk: Execution stopped - aborting!");
  EXPECT_NE(stopped, std::string::npos) << r.err;
  EXPECT_LT(r.err.find("vrk: note:   line 5: after block"), stopped) << r.err;
  std::string last = "dry-run: stopped at the time limit of 300 s of simulation time\n";
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  expectAllStopped(serverPort(r.err));
  expectNoneCarrying(tag);
}

TEST(DryRun, NewUsersScenario) {
  // A misspelled name, an alarm when set up before a wait, and a when that
  // never comes true: first the refusal with the name's place, then (the
  // name corrected) the checker's findings and a run that ends at its time
  // limit naming what it waited for.
  std::string dir = testsupport::makeTempDir("dry-run");
  std::string scenario =
      "message(\"scenario start\")\n"
      "when ({tank.LEVL} > 1000)\n"
      "  message(\"alarm: tank overflowing\")\n"
      "end\n"
      "wait(60)\n"
      "{valve.pos} = 80\n"
      "when ({tank.level} < 0)\n"
      "  message(\"drained\")\n"
      "end\n";
  ASSERT_TRUE(testsupport::writeFile(dir + "/scenario.vrk", scenario));
  auto args = dryRun({"--speed", "100", "--time-limit", "600", dir + "/scenario.vrk"});
  auto r = testsupport::runProcess(args, dryRunEnv(), "", 60);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("  " + dir + "/scenario.vrk:2:7: {tank.LEVL}\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(serverPort(r.err), 0) << r.err;

  scenario.replace(scenario.find("LEVL"), 4, "level");
  ASSERT_TRUE(testsupport::writeFile(dir + "/scenario.vrk", scenario));
  auto tag = testTag();
  auto env = dryRunEnv();
  env.insert(tag);
  r = testsupport::runProcess(args, env, "", 120);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
  EXPECT_NE(r.out.find("scenario start\n"), std::string::npos) << r.out;
  // The checker's finding on the alarm block comes before anything starts.
  std::size_t note = r.err.find(dir +
                                "/scenario.vrk:2:1: warning: this 'when' block is checked "
                                "only after the main sequence has ended");
  EXPECT_NE(note, std::string::npos) << r.err;
  EXPECT_LT(note, r.err.find("private nats-server on ")) << r.err;
  auto items = pendingItems(r.err);
  EXPECT_NE(std::find(items.begin(), items.end(), "2 when block"), items.end()) << r.err;
  EXPECT_NE(std::find(items.begin(), items.end(), "7 when block"), items.end()) << r.err;
  EXPECT_NE(r.err.find("dry-run: stopped at the time limit of 600 s of simulation time\n"),
            std::string::npos)
      << r.err;
  expectAllStopped(serverPort(r.err));
  expectNoneCarrying(tag);
}

TEST(DryRun, DashNamedScriptsAfterDoubleDash) {
  std::string dir = testsupport::makeTempDir("dry-run");
  ASSERT_TRUE(testsupport::writeFile(dir + "/-dash.vrk", "message(\"dash ran\")\n"));
  std::string script = kSource + "/scripts/dry-run.sh";
  auto r = testsupport::runProcess(inDir(dir, {script, "--speed", "400", "--", "-dash.vrk"}),
                                   dryRunEnv(), "", 60);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dash ran\n"), std::string::npos) << r.out << r.err;
  expectAllStopped(serverPort(r.err));
  // Without "--" the name is an option, and not one the dry run knows.
  r = testsupport::runProcess(inDir(dir, {script, "-dash.vrk"}), dryRunEnv(), "", 60);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("unknown option -dash.vrk"), std::string::npos) << r.err;
}

TEST(RunModel, HelpStartsNothing) {
  // Not even a build is needed for the usage, and no server is started on
  // the port it would otherwise use.
  testsupport::NatsServer gone;
  ASSERT_TRUE(gone.ok());
  int port = gone.port();
  gone.stop();
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    auto tag = testTag();
    std::map<std::string, std::string> env = {
        {"SIMRIG_BUILD_DIR", "/nonexistent"}, {"SIMRIG_NATS_URL", gone.url()}, tag};
    auto r = testsupport::runProcess({kSource + "/scripts/run-model.sh", "--speed", "5", help}, env,
                                     "", 30);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("usage: scripts/run-model.sh", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(portOpen(port));
    expectNoneCarrying(tag);
  }
}

// An option of simrig-model that takes a value takes the next argument,
// and never a model file silently: one that reads as a model file, or none
// at all, is a usage error before anything starts.
TEST(RunModel, AnOptionsValueIsNeverTheModelFileSilently) {
  testsupport::NatsServer gone;
  ASSERT_TRUE(gone.ok());
  int port = gone.port();
  gone.stop();
  std::map<std::string, std::string> env = {{"SIMRIG_BUILD_DIR", "/nonexistent"},
                                            {"SIMRIG_NATS_URL", gone.url()}};
  const std::string missing = "run-model: /nonexistent/bin/simrig-model is missing";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  };
  const Case cases[] = {
      {{"--name", "x.toml"},
       2,
       "run-model: --name takes a value, and \"x.toml\" reads as the model file; write "
       "--name=x.toml if that is the value meant\nusage: "},
      {{"--speed", "2", "-host", "plant.toml"},
       2,
       "run-model: -host takes a value, and \"plant.toml\" reads as the model file; write "
       "--host=plant.toml if that is the value meant\nusage: "},
      {{"plant.toml", "--name"}, 2, "run-model: --name needs a value\nusage: "},
      // Past the arguments, to the missing build: the value went to its option.
      {{"--name=x.toml"}, 1, missing},
      {{"--name", "room", "plant.toml"}, 1, missing},
      {{"--log-messages", "-", "--", "-x.toml"}, 1, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{kSource + "/scripts/run-model.sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::runProcess(argv, env, "", 30);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(portOpen(port));
  }
}

TEST(RunModel, DashNamedModelAfterDoubleDash) {
  std::string dir = testsupport::makeTempDir("run-model");
  ASSERT_TRUE(testsupport::writeFile(dir + "/-plant.toml",
                                     testsupport::readFile(kSource + "/examples/plant.toml")));
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok());
  auto env = dryRunEnv();
  env["SIMRIG_NATS_URL"] = server.url();
  testsupport::BackgroundProcess p(
      inDir(dir, {kSource + "/scripts/run-model.sh", "--speed", "10", "--", "-plant.toml"}), env);
  ASSERT_TRUE(p.started());
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return p.errorOutput().find("with 10 variables") != std::string::npos; }, 20000))
      << p.errorOutput();
  p.signal(SIGTERM);
  EXPECT_NE(p.wait(10000), -1) << p.errorOutput();
}

}  // namespace
