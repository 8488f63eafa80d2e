// vrk against a hostile or broken network during a run: malformed messages,
// unknown opcodes, time reports of the wrong shape and floods of them sent to
// vrk while it waits, a model that never answers a value query, and what vrk
// must still serve while a statement waits (time reports, ramp steps, the
// stop message). Each test checks the run's outcome through the real model's
// message log or a raw model peer, never through vrk's internals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wire.h"
#include "process.h"
#include "programs.h"
#include "raw_peer.h"
#include "run_fixture.h"

namespace {

using platform::Item;
using platform::WireMessage;
using testsupport::RunFixture;
using testsupport::RunOptions;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
)";

const char* kStopped = "vrk: Execution stopped - aborting!\n";

std::string sv(const std::string& name, const std::string& value, const std::string& tag = "OPS") {
  return "48 \"" + tag + "\" s\"" + name + "\" " + value + "\n";
}

// The same without its line end, as waitForModel takes it.
std::string line(const std::string& text) {
  return text.substr(0, text.size() - 1);
}

std::string url(const RunFixture& fx) {
  return "nats://" + fx.hostOption();
}

long long vrkAddress(const RunFixture& fx) {
  return testsupport::vrkAddressFromSetValues(fx.modelMessages());
}

// The pid of the vrk that runs on this fixture's server (its -host names the
// server's port, which no other process shares).
int vrkPid(const RunFixture& fx) {
  return testsupport::findProcess("vrk", "-host " + fx.hostOption() + " ");
}

using testsupport::vmRssKb;

WireMessage msg(int opcode, std::vector<Item> items, std::string tag = "   ") {
  return WireMessage{opcode, std::move(tag), 4242, 0.0, std::move(items)};
}

// A time-and-status report: [time, status, speed, 0, 0].
WireMessage timeReport(double t) {
  return msg(32, {Item::real(t), Item::integer(1), Item::real(1), Item::real(0), Item::real(0)});
}

// ======================= bad input while vrk waits =======================

// Counts to three, once per 10 s of simulation time: the set-values show
// exactly when vrk believed the time had moved.
const std::string kEveryCount = "n = 0\nevery (10)\nn = n + 1\n{x} = n\nif (n == 3) break\nend\n";

struct Bad {
  const char* what;
  std::optional<WireMessage> message;  // else `bytes`
  std::string bytes = "";
};

std::vector<Bad> badInput() {
  const double far = 1e9;  // a time that, if believed, would end every wait
  std::vector<Bad> bad = {
      {"empty body", std::nullopt, ""},
      {"not msgpack", std::nullopt, "garbage \xff\xfe"},
      {"a four-element array", std::nullopt, std::string("\x94\x20\xa3   \x00\x00", 8)},
      {"a truncated message", std::nullopt, platform::encodeMessage(timeReport(far)).substr(0, 12)},
      {"trailing bytes", std::nullopt,
       platform::encodeMessage(timeReport(far)) + std::string(1, '\0')},
      {"nil where the opcode goes", std::nullopt, std::string("\x95\xc0\xa3   \x00\x00\x90", 9)},
      {"a map for the items", std::nullopt, std::string("\x95\x20\xa3   \x00\x00\x80", 9)},
      {"a megabyte of text", std::nullopt, std::string(1 << 20, 'a')},
      {"unknown opcode", msg(999, {Item::text("x"), Item::real(far)})},
      {"negative opcode", msg(-7, {Item::real(far)})},
      {"largest opcode", msg(0x7fffffff, {})},
      {"a reply opcode nobody asked for", msg(64, {Item::real(far)})},
      {"time report without items", msg(32, {})},
      {"time report, time as text",
       msg(32, {Item::text("1e9"), Item::integer(1), Item::real(1), Item::real(0), Item::real(0)})},
      {"time report, status as text",
       msg(32, {Item::real(far), Item::text("1"), Item::real(1), Item::real(0), Item::real(0)})},
      {"time report, four items",
       msg(32, {Item::real(far), Item::integer(1), Item::real(1), Item::real(0)})},
      {"time report, a list", msg(32, {Item::textList({"1e9", "1"})})},
      {"multi form, a count and nothing else", msg(32, {Item::integer(2000000000)})},
      {"multi form, negative count", msg(32, {Item::integer(-1), Item::text("OPS")})},
      {"multi form, only a foreign tag",
       msg(32, {Item::integer(1), Item::text("XYZ"), Item::real(far), Item::integer(1),
                Item::real(1), Item::real(0), Item::real(0)})},
      {"multi form, entry cut short",
       msg(32, {Item::integer(2), Item::text("XYZ"), Item::real(far), Item::integer(1),
                Item::text("OPS"), Item::real(far)})},
      {"multi form, our tag with a text time",
       msg(32, {Item::integer(1), Item::text("OPS"), Item::text("1e9"), Item::integer(1),
                Item::real(1), Item::real(0), Item::real(0)})},
  };
  return bad;
}

TEST(Robust, BadMessagesWhileWaitingChangeNothing) {
  // The model pushes its time (every 20 ms), so vrk's clock follows the
  // model's real time whatever reports of its own it has been sent.
  RunOptions o;
  o.modelToml = kModel;
  o.modelArgs = {"--push-time", "20"};
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk(kEveryCount, {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForModel(line(sv("x", "i1")))) << fx.report();
  long long vrk = vrkAddress(fx);
  ASSERT_NE(vrk, 0);

  testsupport::RawClient peer(url(fx));
  ASSERT_TRUE(peer.ok());
  const std::vector<std::string> subjects = {"simrig.run.type.800000",
                                             "simrig.run.addr." + std::to_string(vrk)};
  for (const auto& b : badInput()) {
    for (const auto& s : subjects) {
      if (b.message) {
        peer.publish(s, *b.message);
      } else {
        peer.publishRaw(s, b.bytes);
      }
    }
  }
  // Everything has reached vrk once a marker sent after it has; vrk is
  // still waiting for 10 s of simulation time and has sent nothing more.
  ASSERT_TRUE(fx.fence());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(fx.vrkRunning()) << fx.report();
  EXPECT_EQ(fx.setValues(), sv("x", "i1")) << "a bad report moved vrk's time";

  ASSERT_TRUE(fx.step(10));
  ASSERT_TRUE(fx.waitForModel("48 \"OPS\" s\"x\" i2")) << fx.report();
  ASSERT_TRUE(fx.step(10));
  auto r = fx.finish();
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx.setValues(), sv("x", "i1") + sv("x", "i2") + sv("x", "i3"));
}

// A report counts as the model pushing its time only once it has been
// accepted as a time report from the model process: one empty report from
// any peer must not stop vrk from asking, or a model that does not push
// would freeze vrk's clock for good and the wait below would never end.
TEST(Robust, OneBadTimeReportDoesNotStopTheTimePolling) {
  RunOptions o;
  o.modelToml = kModel;  // step mode, no pushed time
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("{x} = 1\nwait(10)\n{x} = 2\n", {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForModel(line(sv("x", "i1")))) << fx.report();
  testsupport::RawClient peer(url(fx));
  ASSERT_TRUE(peer.ok());
  peer.publish("simrig.run.type.800000", msg(32, {}));
  ASSERT_TRUE(fx.fence());
  ASSERT_TRUE(fx.step(10));
  auto r = fx.finish(20);
  EXPECT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fx.setValues(), sv("x", "i1") + sv("x", "i2"));
}

TEST(Robust, FloodOfTimeReportsKeepsMemoryBounded) {
  // Thousands of unsolicited time reports, all with the model's own time (a
  // chatty or duplicated model): vrk keeps up, its memory does not grow with
  // their number, and the run ends exactly as without them.
  constexpr int kFlood = 20000;
  [[maybe_unused]] constexpr long kBoundKb = 16 * 1024;
  RunOptions o;
  o.modelToml = kModel;
  o.modelArgs = {"--push-time", "20"};
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk(kEveryCount, {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForModel("48 \"OPS\" s\"x\" i1")) << fx.report();
  long long vrk = vrkAddress(fx);
  int pid = vrkPid(fx);
  ASSERT_NE(vrk, 0);
  ASSERT_GT(pid, 0);
  long before = vmRssKb(pid);
  ASSERT_GT(before, 0);

  testsupport::RawClient peer(url(fx));
  ASSERT_TRUE(peer.ok());
  const std::string bytes = platform::encodeMessage(timeReport(0));
  const std::string addr = "simrig.run.addr." + std::to_string(vrk);
  long peak = before;
  for (int k = 0; k < kFlood; ++k) {
    // Published without waiting for the server each time, so that they
    // really arrive faster than one at a time.
    natsConnection_Publish(peer.raw(), k % 2 ? addr.c_str() : "simrig.run.type.800000",
                           bytes.data(), static_cast<int>(bytes.size()));
    if (k % 2000 == 0) peak = std::max(peak, vmRssKb(pid));
  }
  natsConnection_FlushTimeout(peer.raw(), 10000);
  ASSERT_TRUE(fx.fence());
  // vrk has worked through the flood when it reacts to the next step at once.
  ASSERT_TRUE(fx.step(10));
  ASSERT_TRUE(fx.waitForModel("48 \"OPS\" s\"x\" i2", 1, 30)) << fx.report();
  long after = vmRssKb(pid);
  peak = std::max(peak, after);
  // An instrumented build keeps freed memory in quarantine: its resident
  // size says nothing about what vrk holds.
  if (!testsupport::programsSanitized()) {
    EXPECT_LT(peak - before, kBoundKb)
        << "VmRSS " << before << " kB before, peak " << peak << " kB, " << after << " kB after";
  }
  ASSERT_TRUE(fx.step(10));
  auto r = fx.finish();
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fx.setValues(), sv("x", "i1") + sv("x", "i2") + sv("x", "i3"));
  std::cout << "[ info ] VmRSS before " << before << " kB, peak " << peak << " kB, after " << after
            << " kB for " << kFlood << " reports\n";
}

// ======================= a model that leaves a question open =======================

// A model peer that answers log-on, time queries (with the time the test
// sets) and type queries (every name is a real), and value queries (0.0)
// only until the test tells it to fall silent: the start-up check gets its
// answers, a later read does not.
class SilentModel {
 public:
  explicit SilentModel(const RunFixture& fx) : peer_(url(fx), "run", 0x10000, "silent model") {
    peer_.onRequest([this](const WireMessage& m) -> std::optional<WireMessage> {
      if (m.opcode == 32) {
        auto r = timeReport(time_.load());
        r.sender = peer_.address();
        return r;
      }
      if (m.opcode == 64 && !m.items.empty() &&
          std::holds_alternative<std::string>(m.items[0].value) &&
          std::get<std::string>(m.items[0].value).find("@V_type") != std::string::npos) {
        auto r = msg(64, {Item::integer(1)});
        r.sender = peer_.address();
        return r;
      }
      if (m.opcode == 64 && !silent_) {
        auto r = msg(64, {Item::real(0)});
        r.sender = peer_.address();
        return r;
      }
      return std::nullopt;
    });
  }
  bool ok() const { return peer_.ok(); }
  // From now on value queries go unanswered.
  void fallSilent() { silent_ = true; }
  void setTime(double t) { time_ = t; }
  // The set-values received, as "name=value" lines.
  std::vector<std::string> setValues() {
    std::vector<std::string> out;
    for (const auto& m : peer_.received()) {
      if (m.opcode == 48 && m.items.size() == 2 &&
          std::holds_alternative<std::string>(m.items[0].value) &&
          std::holds_alternative<double>(m.items[1].value)) {
        std::ostringstream os;
        os << std::get<std::string>(m.items[0].value) << "=" << std::get<double>(m.items[1].value);
        out.push_back(os.str());
      }
    }
    return out;
  }

 private:
  testsupport::TestPeer peer_;
  std::atomic<double> time_{0.0};
  std::atomic<bool> silent_{false};
};

RunOptions withoutModel() {
  RunOptions o;
  o.startModel = false;
  return o;
}

const std::vector<std::string> kRampSteps = {"r=2", "r=4", "r=6", "r=8", "r=10"};

TEST(Robust, UnansweredValueQueryTimesOutAndTheRunGoesOn) {
  // The read gives up after its time limit and counts as 0, says so on the
  // error stream, and the script goes on to its end. The evaluation asks
  // twice (its prefetch, then the leaf itself), so an unanswered read costs
  // two time limits of 30 s and writes the line twice.
  RunFixture fx(withoutModel());
  ASSERT_TRUE(fx.ok()) << fx.error();
  SilentModel model(fx);
  ASSERT_TRUE(model.ok());
  ASSERT_TRUE(fx.startVrk("wait(1)\ny = {r} + 1\n{x} = y\n", {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForDisplay("508 i1")) << fx.report();
  model.fallSilent();
  model.setTime(1);
  auto started = std::chrono::steady_clock::now();
  auto r = fx.finish(120);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.err, "vrk: failed to get model variable\nvrk: failed to get model variable\n");
  EXPECT_EQ(model.setValues(), std::vector<std::string>{"x=1"});
  EXPECT_GE(took, std::chrono::seconds(50));
}

// ======================= what is served while a statement waits =======================

TEST(Robust, RampStepsAndStopAreServedDuringAnUnansweredRead) {
  // The ramp is set up while the model still answers. While the next read
  // of {r} hangs, the polled time moves, the ramp's alarms fire and send
  // their steps, and the stop message ends the run without waiting for the
  // read's time limit.
  RunFixture fx(withoutModel());
  ASSERT_TRUE(fx.ok()) << fx.error();
  SilentModel model(fx);
  ASSERT_TRUE(model.ok());
  ASSERT_TRUE(fx.startVrk("ramp({r}, 10, 5, 1)\nwait(1)\ny = {r}\n{x} = 99\n", {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForDisplay("508 i2")) << fx.report();
  model.fallSilent();
  model.setTime(1);
  ASSERT_TRUE(fx.waitForDisplay("508 i3")) << fx.report();  // the read has begun
  for (int t = 1; t <= 5; ++t) {
    model.setTime(t);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return model.setValues().size() == static_cast<std::size_t>(t); }, 10000))
        << "step " << t << "\n"
        << fx.report();
  }
  EXPECT_EQ(model.setValues(), kRampSteps);
  ASSERT_TRUE(fx.vrkRunning());  // still inside the read
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(fx.sendStop());
  auto r = fx.finish(20);
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10))
      << "the stop waited for the read's time limit";
  EXPECT_EQ(r.exitCode, 1) << fx.report();
  EXPECT_EQ(r.err, kStopped);
  EXPECT_EQ(model.setValues(), kRampSteps);  // {x} = 99 never ran
}

TEST(Robust, RampStepsArriveDuringAWaitAndStopEndsIt) {
  // The real model in step mode: while the main sequence waits 100 s, each
  // step of the time reaches vrk and the ramp sends its next value; a stop
  // in the middle of the wait ends the run.
  RunOptions o;
  o.modelToml = kModel;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  ASSERT_TRUE(fx.startVrk("ramp({r}, 10, 5, 1)\nwait(100)\n{x} = 1\n", {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForDisplay("508 i2")) << fx.report();
  std::string expected;
  for (int v = 2; v <= 10; v += 2) {
    ASSERT_TRUE(fx.step(1));
    expected += sv("r", "r" + std::to_string(v));
    ASSERT_TRUE(fx.waitForModel(line(sv("r", "r" + std::to_string(v))))) << fx.report();
  }
  EXPECT_EQ(fx.setValues(), expected);
  ASSERT_TRUE(fx.step(10));
  ASSERT_TRUE(fx.waitForTimeQuery());
  ASSERT_TRUE(fx.vrkRunning());  // 15 of 100 s: still waiting
  ASSERT_TRUE(fx.sendStop());
  auto r = fx.finish(20);
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 1) << fx.report();
  EXPECT_EQ(r.out, fx.echoLine());
  EXPECT_EQ(r.err, kStopped);
  EXPECT_EQ(fx.setValues(), expected);  // {x} = 1 never ran
}

// ======================= peers slow to answer at the start =======================

// On a loaded machine a status display may answer vrk's log-on question
// later than a second. It is on the network, so the run must still report
// to it, not run as if there were none.
TEST(Robust, ADisplaySlowToAnswerItsLogOnStillGetsTheRun) {
  RunOptions o;
  o.modelToml = kModel;
  o.statusDisplay = false;
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  testsupport::TestPeer display(url(fx), "run", 0x40000, "slow display");
  ASSERT_TRUE(display.ok());
  display.answerLogOnAfter(1500);
  ASSERT_TRUE(fx.startVrk("{x} = 1\n", {"-mid", "OPS"}));
  auto r = fx.finish(60);
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  std::vector<int> shown;
  for (const auto& m : display.received()) shown.push_back(m.opcode);
  EXPECT_NE(std::find(shown.begin(), shown.end(), 508), shown.end()) << "no line report";
  EXPECT_NE(std::find(shown.begin(), shown.end(), 513), shown.end()) << "no run end";
}

}  // namespace
