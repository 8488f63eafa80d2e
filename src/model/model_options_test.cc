/*
 * Checks parseModelCommandLine through a helper that builds an argv the way a process receives it.
 * One case sets every option at once and checks each resulting field, and a table of malformed
 * command lines checks that each gives no options and an error containing the expected phrase.
 */
#include "model/model_options.h"

#include <gtest/gtest.h>

namespace model {
namespace {

// Puts the program name first because parsing skips argv[0], and ends the array with a null
// pointer as a real argv would be; the char pointers stay valid only while args lives.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "simrig-model");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseModelCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(ModelOptions, ReadsEveryOption) {
  ParsedCommandLine p = parse({"-host", "sim1:4000", "-instance", "SIM:3", "--speed=2.5", "--step", "--status",
                               "0", "--push-time", "100", "--multi", "   ,ABC,", "--log-messages", "log.jsonl",
                               "--name", "rig", "-v", "m.toml"});
  ASSERT_TRUE(p.options) << p.error;
  const ModelOptions& o = *p.options;
  // A host without a scheme is expected to become a nats URL, and "SIM:3" leaves only "3" as the
  // instance.
  EXPECT_EQ(o.network.url, "nats://sim1:4000");
  EXPECT_EQ(o.network.instance, "3");
  EXPECT_EQ(o.speed, 2.5);
  EXPECT_TRUE(o.stepMode);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.pushMs, 100);
  // Tags are kept exactly, blanks and empty ones included.
  EXPECT_EQ(o.multiTags, (std::vector<std::string>{"   ", "ABC", ""}));
  EXPECT_EQ(o.logPath, "log.jsonl");
  EXPECT_EQ(o.name, "rig");
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.modelPath, "m.toml");
}

// Each case only needs its phrase to appear somewhere in the error, so wording around it may
// change.
TEST(ModelOptions, ExplainsUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "no model file"},
      {{"a.toml", "b.toml"}, "only one model file"},
      {{"--speed", "-1", "m.toml"}, "--speed needs a factor above 0"},
      {{"--speed", "inf", "m.toml"}, "--speed needs a factor above 0"},
      {{"--status", "1.5", "m.toml"}, "--status needs an integer"},
      {{"--push-time", "5", "m.toml"}, "at least 10"},
      {{"--step=yes", "m.toml"}, "--step takes no value"},
      {{"m.toml", "--log-messages"}, "--log-messages needs a file"},
      {{"-host"}, "-host needs a value"},
      {{"--frob", "m.toml"}, "unknown option --frob"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine p = parse(c.args);
    EXPECT_FALSE(p.options);
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
  // Help is a separate outcome, not an error, so it is checked on its own flag.
  EXPECT_TRUE(parse({"--help"}).help);
}

}  // namespace
}  // namespace model
