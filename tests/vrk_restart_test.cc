// Restarts under a running vrk: the nats-server restarted on the same port
// while the main sequence waits or while a timed block is pending, and the
// model process restarted or crashed. What the run may lose, and how it
// ends, is what docs/deployment.md and docs/language.md promise.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "peer_network.h"

namespace {

using testsupport::Endpoint;
using testsupport::NatsNode;
using testsupport::PeerNetwork;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
value = 4.5
)";

const char* kModelGone = "vrk: Model process has terminated - aborting!\n";
const char* kReadFailed = "vrk: failed to get model variable\n";

std::string sv(const std::string& name, const std::string& value) {
  return "48 \"   \" s\"" + name + "\" " + value + "\n";
}

// One server, the model, the display and vrk on it. The server's
// monitoring port shows which clients are connected.
struct SingleServer {
  PeerNetwork net{"restart"};
  int http = testsupport::freeLoopbackPort();
  NatsNode node{"server", net.dir(), testsupport::freeLoopbackPort(), {"-m", std::to_string(http)}};
  Endpoint at() const { return {node.url(), {}}; }

  bool start(const std::string& script, bool inputPipe = false) {
    return node.start() && net.startModel(at(), kModel) && net.startDisplay(at()) &&
           net.startVrk(at(), script, {}, inputPipe);
  }

  // Stops the server, starts it again on the same port and waits until
  // every peer has found it again (each answers who once its subscriptions
  // are back) and vrk's second connection, which carries its reports to
  // the display and answers nothing, is back too: a report written before
  // that connection has noticed the old server's end would be lost with it.
  bool restartServer(int sig, double outage) {
    node.kill(sig);
    // A server that takes a while to come back: the length of the outage is
    // the fault being tried, not a wait for something to happen.
    if (outage > 0) std::this_thread::sleep_for(std::chrono::duration<double>(outage));
    return node.start() && net.waitForPeers(at(), {"0x10000", "0x40000", "0x800000"}) &&
           testsupport::waitFor(
               [&] {
                 return testsupport::httpGet(http, "/connz").find("\"name\": \"vrk reports\"") !=
                        std::string::npos;
               },
               20000);
  }
};

// Error output that holds nothing but failed reads: what a when condition
// polled while the server was away may leave behind.
bool onlyFailedReads(std::string err) {
  for (std::size_t at; (at = err.find(kReadFailed)) != std::string::npos;) {
    err.erase(at, std::string(kReadFailed).size());
  }
  return err.empty();
}

struct ServerRestartCase {
  const char* name;
  std::string script;
  std::string pendingLine;  // on the display once vrk is where the restart belongs
  std::function<bool(SingleServer&)> release;  // what lets the run end after it
  // Every set-value, in order; the first is written before the restart.
  std::string setValues;
  int signal;
  double outageSeconds = 0;
};

void PrintTo(const ServerRestartCase& c, std::ostream* os) {
  *os << c.name;
}

void runServerRestart(const ServerRestartCase& c) {
  SingleServer s;
  ASSERT_TRUE(s.net.error().empty()) << s.net.error();
  ASSERT_TRUE(s.start(c.script)) << s.node.error() << s.net.error();
  ASSERT_TRUE(s.net.waitForDisplay(c.pendingLine)) << s.net.report();
  // Nothing vrk wrote may be in flight when the server goes: what a server
  // had not yet passed on dies with it (NATS delivers at most once).
  const std::string first = c.setValues.substr(0, c.setValues.find('\n'));
  ASSERT_TRUE(s.net.waitForModel(first)) << s.net.report();
  ASSERT_TRUE(s.restartServer(c.signal, c.outageSeconds)) << s.node.log() << s.net.report();
  ASSERT_TRUE(c.release(s)) << s.net.report();
  auto r = s.net.finishVrk(60);
  ASSERT_FALSE(r.timedOut) << s.net.report();
  EXPECT_EQ(r.exitCode, 0) << s.net.report();
  EXPECT_TRUE(onlyFailedReads(r.err)) << r.err;
  ASSERT_TRUE(s.net.waitForDisplay("513")) << s.net.report();
  EXPECT_EQ(s.net.setValues(), c.setValues);
}

class ServerRestart : public ::testing::TestWithParam<ServerRestartCase> {};

TEST_P(ServerRestart, TheRunCompletes) {
  runServerRestart(GetParam());
}

bool stepTen(SingleServer& s) {
  return s.net.step(s.at(), 10).has_value();
}

bool setFive(SingleServer& s) {
  return s.net.pmxctl(s.at(), {"send", "0x10000", "48", "s:x", "i:5"}).exitCode == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Restart, ServerRestart,
    ::testing::Values(
        // 508 i2: the wait has begun; a step after the restart releases it.
        ServerRestartCase{"DuringMainSequenceWait", "{x} = 1\nwait(10)\n{x} = 2\n", "508 i2",
                          stepTen, sv("x", "i1") + sv("x", "i2"), SIGTERM},
        ServerRestartCase{"ServerKilledDuringMainSequenceWait", "{x} = 1\nwait(10)\n{x} = 2\n",
                          "508 i2", stepTen, sv("x", "i1") + sv("x", "i2"), SIGKILL},
        // 511: the main sequence is over and vrk checks its pending block.
        ServerRestartCase{"WithAtBlockPending", "{x} = 1\nat (10)\n{x} = 2\nend\n", "511", stepTen,
                          sv("x", "i1") + sv("x", "i2"), SIGTERM},
        ServerRestartCase{"WithWhenBlockPending", "{x} = 1\nwhen ({x} == 5)\n{x} = 6\nend\n", "511",
                          setFive, sv("x", "i1") + sv("x", "i5") + sv("x", "i6"), SIGTERM},
        // Three seconds without a server: reads and time queries fail
        // meanwhile, and the wait goes on once the server is back.
        ServerRestartCase{"SlowRestartDuringMainSequenceWait", "{x} = 1\nwait(10)\n{x} = 2\n",
                          "508 i2", stepTen, sv("x", "i1") + sv("x", "i2"), SIGTERM, 3}),
    [](const ::testing::TestParamInfo<ServerRestartCase>& i) { return std::string(i.param.name); });

// After a server restart vrk and the model reconnect each on its own
// schedule; when vrk is back first, its presence check finds no model for a
// moment. One such check must not end the run: the model counts as gone only
// when it is missing at two checks in a row. A server away for three seconds
// (rather than a few hundred milliseconds) makes vrk come back first.
TEST(SlowServerRestart, WithABlockPendingIsNotALostModel) {
  runServerRestart({"SlowRestartWithAtBlockPending", "{x} = 1\nat (10)\n{x} = 2\nend\n", "511",
                    stepTen, sv("x", "i1") + sv("x", "i2"), SIGTERM, 3});
}

TEST(ModelRestart, DuringTheMainSequenceReadsFailAndTheRunGoesOnAgainstTheNewModel) {
  // vrk keeps the address of the model it logged on to: reads go there and
  // end by their time limit (the old address has no responder, so at once),
  // twice per read as documented; set-values go to every model and reach
  // the new one. The run ends normally, since a model is on the network.
  SingleServer s;
  ASSERT_TRUE(s.net.error().empty()) << s.net.error();
  ASSERT_TRUE(s.start("{x} = 1\nget(v)\ny = {r}\n{x} = 2\n{x} = y + 3\n", true))
      << s.node.error() << s.net.error();
  ASSERT_TRUE(s.net.waitForDisplay("508 i2")) << s.net.report();  // waiting in get
  s.net.model()->stop();
  ASSERT_TRUE(s.net.startModel(s.at(), kModel, "model2")) << s.net.error();
  ASSERT_TRUE(s.net.vrk()->input("go\n"));
  auto r = s.net.finishVrk(120);
  ASSERT_FALSE(r.timedOut) << s.net.report();
  EXPECT_EQ(r.exitCode, 0) << s.net.report();
  EXPECT_EQ(r.err, std::string(kReadFailed) + kReadFailed);
  EXPECT_EQ(s.net.setValues("model"), sv("x", "i1"));
  EXPECT_EQ(s.net.setValues("model2"), sv("x", "i2") + sv("x", "i3"));
}

TEST(ModelRestart, ACrashDuringTheEventPhaseEndsTheRun) {
  // Killed outright, the model leaves no log-off; the server drops its
  // subscriptions with the connection, and the next presence check fails.
  SingleServer s;
  ASSERT_TRUE(s.net.error().empty()) << s.net.error();
  ASSERT_TRUE(s.start("{x} = 1\nwhen ({x} == 5)\n{x} = 6\nend\n")) << s.net.error();
  ASSERT_TRUE(s.net.waitForDisplay("511")) << s.net.report();
  s.net.model()->signal(SIGKILL);
  auto r = s.net.finishVrk(60);
  ASSERT_FALSE(r.timedOut) << s.net.report();
  EXPECT_EQ(r.exitCode, 1) << s.net.report();
  ASSERT_GE(r.err.size(), std::string(kModelGone).size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - std::string(kModelGone).size()), kModelGone);
  EXPECT_TRUE(onlyFailedReads(r.err.substr(0, r.err.size() - std::string(kModelGone).size())))
      << r.err;
  EXPECT_EQ(s.net.setValues(), sv("x", "i1"));
}

// A restarted model has another address. vrk's time queries to the old one
// go unanswered, so after a few silent seconds vrk looks the model up again
// and the wait ends at the new model's time.
TEST(ModelRestart, AWaitAfterTheRestartFollowsTheNewModelsTime) {
  SingleServer s;
  ASSERT_TRUE(s.net.error().empty()) << s.net.error();
  ASSERT_TRUE(s.start("{x} = 1\nget(v)\nwait(10)\n{x} = 2\n", true))
      << s.node.error() << s.net.error();
  ASSERT_TRUE(s.net.waitForDisplay("508 i2")) << s.net.report();  // waiting in get
  s.net.model()->stop();
  ASSERT_TRUE(s.net.startModel(s.at(), kModel, "model2")) << s.net.error();
  ASSERT_TRUE(s.net.vrk()->input("go\n"));
  ASSERT_TRUE(s.net.waitForDisplay("508 i3")) << s.net.report();  // the wait has begun
  ASSERT_TRUE(s.net.step(s.at(), 10));
  auto r = s.net.finishVrk(30);
  ASSERT_FALSE(r.timedOut) << "vrk still waits\n" << s.net.report();
  EXPECT_EQ(r.exitCode, 0) << s.net.report();
  EXPECT_EQ(s.net.setValues("model2"), sv("x", "i2"));
}

}  // namespace
