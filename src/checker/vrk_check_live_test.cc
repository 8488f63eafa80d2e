// vrk-check --live against a real nats-server and simrig-model in step mode:
// the names it reports, that it asks with type queries and nothing else, and
// that it fails, in bounded time, whenever there is no model to ask.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nats_server.h"
#include "platform/network_settings.h"
#include "process.h"
#include "programs.h"
#include "raw_peer.h"
#include "run_fixture.h"

namespace {

using testsupport::RunFixture;
using testsupport::RunOptions;
using testsupport::RunResult;

const char* kInstance = "chk";

// A small model: one variable of each scalar type and one list.
const char* kModelToml = R"(name = "chk"
[[variable]]
name = "level"
type = "real"
value = 1.0
[[variable]]
name = "pump.speed"
type = "real"
[[variable]]
name = "count"
type = "integer"
value = 3
[[variable]]
name = "mode"
type = "string"
value = "auto"
[[variable]]
name = "units"
type = "list"
value = ["a", "b"]
)";

const std::string kHint = "\n  hint: check the spelling; unknown names read as 0 and writes to them are lost\n";

// The environment of the test machine must not steer vrk-check elsewhere.
std::map<std::string, std::string> cleanEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"SIMRIG_NATS_URL", ""},   {"SIMRIG_INSTANCE", ""},
                                            {"SIMRIG_NATS_CREDS", ""}, {"SIMRIG_NATS_TOKEN", ""},
                                            {"SIMRIG_NATS_USER", ""},  {"SIMRIG_NATS_PASSWORD", ""},
                                            {"SIMRIG_NATS_CA", ""}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// vrk-check --live on `args`, file paths in `dir` shown relative to it.
RunResult check(const std::string& host, const std::string& dir, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}) {
  // A loaded machine may be slow; cases that test the limit give their own.
  std::vector<std::string> argv = {testsupport::program("vrk-check"), "--live", "--timeout=60000", "-host",
                                   host, "-instance", std::string("sim:") + kInstance};
  for (std::string& a : args) argv.push_back(a.ends_with(".vrk") || a.ends_with(".vrf") ? dir + "/" + a : a);
  RunResult r = testsupport::runProcess(argv, cleanEnv(std::move(env)), "", 120);
  r.out = replaceAll(r.out, dir + "/", "");
  return r;
}

TEST(VrkCheckLive, ReportsTheNamesTheRunningModelDoesNotKnow) {
  RunOptions options;
  options.modelToml = kModelToml;
  options.statusDisplay = false;
  options.instance = kInstance;
  RunFixture fx(options);
  ASSERT_TRUE(fx.ok()) << fx.error();
  fx.writeFile("clean.vrk",
               "{pump.speed} = 1450\n"
               "x = {Level} + {ABC|count}\n"
               "y = {level@V_unscaled}\n"
               "z = {mode}\n"
               "forlist ({units}, u)\n"
               "end\n");
  fx.writeFile("missing.vrk",
               "{level} = 2\n"
               "{levle} = 1\n"
               "y = {nosuch.tag} * 2\n");
  fx.writeFile("built.vrk", "i = 1\n{pump<i>.speed} = 5\n{XYZ|valve<i>} = 1\n");
  fx.writeFile("broken.vrk", "{levle} = 1\nx = (1\n{gone} = 1\n");
  fx.writeFile("plan.vrf", "now 0 {levle} set 1\n");
  fx.writeFile("types.vrk", "{mode} = 3\n{count} = \"7\"\n{level} = {mode}\n{mode} = \"hand\"\n");

  const std::string missing =
      "missing.vrk:2:1: warning: model variable {levle} is not in the running model" + kHint +
      "missing.vrk:3:5: warning: model variable {nosuch.tag} is not in the running model" + kHint;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"clean.vrk"}, 0, ""},
      {{"missing.vrk"}, 0, missing},
      {{"--werror", "missing.vrk"}, 2, missing},
      {{"clean.vrk", "--werror", "built.vrk"}, 0,
       "built.vrk:2:1: note: {pump<i>.speed} is built at run time and not checked against the model\n"
       "built.vrk:3:1: note: {XYZ|valve<i>} is built at run time and not checked against the model\n"},
      // The compiler reads no further than its error: {gone} is not reported.
      {{"broken.vrk"}, 1,
       "broken.vrk:1:1: warning: model variable {levle} is not in the running model" + kHint +
           "broken.vrk:2:5: error: Unmatched brackets in statement.\n"},
      {{"plan.vrf"}, 0,
       "plan.vrf:1:1: warning: model variable {levle} is not in the running model" + kHint},
      // The types come from the type queries' answers.
      {{"types.vrk"}, 0,
       "types.vrk:1:10: warning: a number written to {mode}, a text variable in the running model, "
       "arrives as the text of its printed digits\n"
       "  hint: write the text in quotes: {mode} = \"3\"\n"
       "types.vrk:2:11: warning: the text \"7\" written to {count}, an integer variable in the running "
       "model, arrives as 7\n"
       "  hint: write the number without quotes: {count} = 7\n"
       "types.vrk:3:11: warning: the text of {mode} written to {level}, a real variable in the running "
       "model, arrives as the number it begins with (0 when none)\n"
       "  hint: write a number, or check that the right variable is named\n"},
      {{"--format=json", "missing.vrk"}, 0,
       "{\"file\":\"missing.vrk\",\"line\":2,\"col\":1,\"severity\":\"warning\",\"message\":\"model "
       "variable {levle} is not in the running model\",\"hint\":\"check the spelling; unknown names read "
       "as 0 and writes to them are lost\"}\n"
       "{\"file\":\"missing.vrk\",\"line\":3,\"col\":5,\"severity\":\"warning\",\"message\":\"model "
       "variable {nosuch.tag} is not in the running model\",\"hint\":\"check the spelling; unknown names "
       "read as 0 and writes to them are lost\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = check(fx.hostOption(), fx.dir(), c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, c.code);
  }

  // Asking ran nothing: the model got type queries only (and log-ons), and
  // its values are as the file set them.
  ASSERT_TRUE(fx.fence());
  bool askedForLevle = false;
  for (const testsupport::RecordedMessage& m : fx.modelMessages()) {
    const std::string line = testsupport::renderModelLine(m);
    if (m.opcode == 0) continue;
    ASSERT_EQ(m.opcode, 64) << line;
    ASSERT_EQ(m.items.size(), 1u) << line;
    EXPECT_EQ(m.items[0].kind, 's') << line;
    EXPECT_TRUE(m.items[0].text.ends_with("@V_type")) << line;
    askedForLevle |= m.items[0].text == "levle@V_type";
  }
  EXPECT_TRUE(askedForLevle) << fx.report();
  const RunResult level = fx.pmxctl({"request", "0x10000", "64", "s:level"});
  EXPECT_NE(level.out.find("[r1]"), std::string::npos) << level.out << level.err;
}

TEST(VrkCheckLive, FailsInBoundedTimeWithoutAModelToAsk) {
  RunOptions options;
  options.startModel = false;
  options.statusDisplay = false;
  options.instance = kInstance;
  RunFixture fx(options);
  ASSERT_TRUE(fx.ok()) << fx.error();
  fx.writeFile("clean.vrk", "{level} = 1\n");
  const std::string url = "nats://" + fx.hostOption();

  // Nobody on the instance.
  RunResult r = check(fx.hostOption(), fx.dir(), {"clean.vrk"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vrk-check: no model is running on instance chk at " + url + "\n");
  EXPECT_EQ(r.exitCode, 1);
  // A script without model names still needs the model: a check that asked
  // nobody must not pass.
  fx.writeFile("plain.vrk", "x = 1\n");
  r = check(fx.hostOption(), fx.dir(), {"plain.vrk"});
  EXPECT_EQ(r.err, "vrk-check: no model is running on instance chk at " + url + "\n");
  EXPECT_EQ(r.exitCode, 1);

  // Something takes the model's log-on but never answers a query: the time
  // limit ends the check.
  testsupport::BackgroundProcess mute(
      {testsupport::program("pmxctl"), "-host", fx.hostOption(), "-instance", std::string("sim:") + kInstance,
       "listen", "0x10000", "--logon"},
      cleanEnv());
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return mute.errorOutput().find("pmxctl: listening to") != std::string::npos; }, 60000))
      << mute.errorOutput();
  r = check(fx.hostOption(), fx.dir(), {"--timeout", "1500", "clean.vrk"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vrk-check: the model did not answer every type query within 1500 ms (--timeout sets the "
            "limit) (0 of 1 names answered)\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.timedOut);
  mute.stop();

  // No server at all.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  r = check(nowhere, fx.dir(), {"--timeout=5000", "clean.vrk"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("vrk-check: cannot connect to the NATS server at nats://" + nowhere))
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.exitCode, 1);
}

// A log-on answer from an address no peer can have is said as such, not as
// a model that left or does not answer.
TEST(VrkCheckLive, SaysALogOnAddressBeyondTheRange) {
  RunOptions options;
  options.startModel = false;
  options.statusDisplay = false;
  options.instance = kInstance;
  RunFixture fx(options);
  ASSERT_TRUE(fx.ok()) << fx.error();
  fx.writeFile("clean.vrk", "{level} = 1\n");
  const std::string url = "nats://" + fx.hostOption();
  testsupport::TestPeer model(url, kInstance, platform::kTypeModel, "odd");
  ASSERT_TRUE(model.ok());
  const std::string at = "vrk-check: the model on instance chk at " + url;
  struct Case {
    std::int64_t address;
    std::string says;
  };
  const Case cases[] = {
      {std::int64_t{1} << 40,
       at + " gave the address 1099511627776 at log-on, beyond the valid range 1 to 2147483647\n"},
      {2147483648, at + " gave the address 2147483648 at log-on, beyond the valid range 1 to 2147483647\n"},
      {-5, at + " gave the address -5 at log-on, beyond the valid range 1 to 2147483647\n"},
      {0, at + " gave no address at log-on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    model.answerLogOnAs(c.address);
    const RunResult r = check(fx.hostOption(), fx.dir(), {"--timeout", "5000", "clean.vrk"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(VrkCheckLive, NeverShowsCredentials) {
  const std::string token = "tok-Secret-4711";
  testsupport::NatsServer server({"--auth", token});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string dir = testsupport::makeTempDir("vrk-check-live");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(testsupport::writeFile(dir + "/a.vrk", "{level} = 1\n"));
  struct Case {
    std::string host;
    std::map<std::string, std::string> env;
    std::string errStart;
  };
  const std::string url = server.url();
  const std::vector<Case> cases = {
      // The token is taken from the environment: the server lets it in, and
      // only then does it find no model.
      {server.hostOption(), {{"SIMRIG_NATS_TOKEN", token}},
       "vrk-check: no model is running on instance chk at " + url + "\n"},
      {server.hostOption(), {{"SIMRIG_NATS_TOKEN", token + "x"}},
       "vrk-check: cannot connect to the NATS server at " + url},
      {"nats://user:" + token + "@" + server.hostOption(), {},
       "vrk-check: cannot connect to the NATS server at nats://***@" + server.hostOption()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const RunResult r = check(c.host, dir, {"a.vrk"}, c.env);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
