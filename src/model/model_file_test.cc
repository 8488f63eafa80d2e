/*
 * Exercises parseModelText and loadModelFile from the outside: type inference and explicit types,
 * dynamics with references resolved after all variables are read, and a table of broken inputs,
 * each checked for no model, a "file:line:" prefix and a piece of the message. The last two tests
 * cover a file with no variables, an unreadable path and the example model kept with the sources.
 */
#include "model/model_file.h"

#include <gtest/gtest.h>

#include <string>

namespace model {
namespace {

// Six variables cover every type: four are inferred from the TOML value, one has an explicit type
// that overrides its value's, and one list has a type but no value.
TEST(ModelFile, ReadsEveryTypeAndInfersItFromTheValue) {
  LoadResult r = parseModelText(R"(
name = "demo"
[[variable]]
name = "n"
value = 3
[[variable]]
name = "x"
value = 2.5
[[variable]]
name = "forced"
type = "real"
value = 7
[[variable]]
name = "s"
value = "on"
[[variable]]
name = "l"
value = ["a", "b"]
[[variable]]
name = "empty"
type = "list"
)", "demo.toml");
  // Streaming r.error makes a failed load show the loader's own message instead of just "false".
  ASSERT_TRUE(r.model) << r.error;
  const auto& v = r.model->variables;
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(r.model->name, "demo");
  EXPECT_EQ(v[0].type, VarType::Integer);
  EXPECT_EQ(std::get<std::int64_t>(v[0].initial), 3);
  EXPECT_EQ(v[1].type, VarType::Real);
  EXPECT_EQ(std::get<double>(v[1].initial), 2.5);
  // An explicit type wins: 7 written without a point is still a real.
  EXPECT_EQ(v[2].type, VarType::Real);
  EXPECT_EQ(std::get<double>(v[2].initial), 7.0);
  EXPECT_EQ(std::get<std::string>(v[3].initial), "on");
  EXPECT_EQ(std::get<std::vector<std::string>>(v[4].initial), (std::vector<std::string>{"a", "b"}));
  // With type "list" and no value, initialValue gives an empty list rather than failing.
  EXPECT_TRUE(std::get<std::vector<std::string>>(v[5].initial).empty());
}

// "level" refers to "Flow" before "flow" is declared, with different case, so this also shows that
// references are resolved case-insensitively after every variable is known.
TEST(ModelFile, ReadsDynamicsAndAllowsForwardReferences) {
  LoadResult r = parseModelText(R"(
[[variable]]
name = "level"
value = 1.0
[variable.dynamics]
kind = "rate"
rate = 0.5
inputs = { "Flow" = -2.0 }
[[variable]]
name = "temp"
value = 20.0
dynamics = { kind = "sine", amplitude = 2.0, period = 60.0, phase = 90.0 }
[[variable]]
name = "flow"
value = 0.0
dynamics = { kind = "lag", target = 4.0, tau = 3.0 }
)", "d.toml");
  ASSERT_TRUE(r.model) << r.error;
  const auto& v = r.model->variables;
  EXPECT_EQ(v[0].dynamics.kind, Dynamics::Kind::Rate);
  EXPECT_EQ(v[0].dynamics.rate, 0.5);
  ASSERT_EQ(v[0].dynamics.inputs.size(), 1u);
  EXPECT_EQ(v[0].dynamics.inputs[0].second, -2.0);
  EXPECT_EQ(v[1].dynamics.kind, Dynamics::Kind::Sine);
  // No offset key is given, so the loader copies the initial value 20.0 into the offset.
  EXPECT_EQ(v[1].dynamics.offset, 20.0) << "the offset defaults to the initial value";
  EXPECT_EQ(v[1].dynamics.phaseDegrees, 90.0);
  EXPECT_EQ(v[2].dynamics.kind, Dynamics::Kind::Lag);
  // A numeric target leaves the variable name empty, which is how a constant target is told from a
  // variable one.
  EXPECT_TRUE(v[2].dynamics.target.variable.empty());
  EXPECT_EQ(v[2].dynamics.target.constant, 4.0);
}

// Every error names the file and the line where the mistake is, so that an
// author can go straight to it.
TEST(ModelFile, ReportsMistakesWithFileAndLine) {
  // One broken file per entry; an empty `says` matches any message, since find("") is 0.
  struct Case {
    const char* text;
    const char* where;   // expected "file:line" prefix
    const char* says;    // part of the message
  };
  const Case cases[] = {
      {"[[variable]]\nname = \"a\"\nvalue = \n", "m.toml:3", ""},  // TOML syntax
      {"[[variable]]\nname = \"a\"\nvlaue = 1\n", "m.toml:3", "unknown key \"vlaue\""},
      {"speed = 2\n", "m.toml:1", "unknown key \"speed\""},
      {"[[variable]]\nvalue = 1\n", "m.toml:1", "has no name"},
      {"[[variable]]\nname = \"a b\"\nvalue = 1\n", "m.toml:2", "invalid variable name"},
      {"[[variable]]\nname = \"x@V_type\"\nvalue = 1\n", "m.toml:2", "invalid variable name"},
      {"[[variable]]\nname = \"a\"\ntype = \"flaot\"\n", "m.toml:3", "unknown type \"flaot\""},
      {"[[variable]]\nname = \"a\"\n", "m.toml:1", "needs a type or a value"},
      {"[[variable]]\nname = \"a\"\ntype = \"integer\"\nvalue = 2.5\n", "m.toml:4", "must be an integer"},
      {"[[variable]]\nname = \"a\"\ntype = \"list\"\nvalue = [\"x\", 2]\n", "m.toml:4", "must be a string"},
      {"[[variable]]\nname = \"a\"\nvalue = inf\n", "m.toml:3", "finite"},
      {"[[variable]]\nname = \"a\"\nvalue = 1\n[[variable]]\nname = \"A\"\nvalue = 2\n", "m.toml:4",
       "declared twice"},
      {"[[variable]]\nname = \"a\"\nvalue = 5.0\nmin = 0.0\nmax = 1.0\n", "m.toml:3", "outside min..max"},
      {"[[variable]]\nname = \"a\"\nvalue = \"s\"\nmin = 0\n", "m.toml:4", "only to integer and real"},
      {"[[variable]]\nname = \"a\"\nvalue = 1\ndynamics = { kind = \"lag\", target = 1.0, tau = 1.0 }\n",
       "m.toml:4", "need a real variable"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"wobble\" }\n", "m.toml:4",
       "unknown dynamics kind"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"lag\", target = 1.0, tau = 0.0 }\n",
       "m.toml:4", "tau must be above 0"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"lag\", tau = 1.0 }\n", "m.toml:4",
       "need target"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"lag\", target = \"nope\", tau = 1.0 }\n",
       "m.toml:4", "unknown variable \"nope\""},
      {"[[variable]]\nname = \"s\"\nvalue = \"x\"\n[[variable]]\nname = \"a\"\nvalue = 1.0\n"
       "dynamics = { kind = \"rate\", inputs = { s = 1.0 } }\n",
       "m.toml:7", "not a number"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"sine\", amplitude = 1.0, period = -1.0 }\n",
       "m.toml:4", "period must be above 0"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"rate\", tau = 1.0 }\n", "m.toml:4",
       "unknown key \"tau\""},
      // An empty target name used to give a lag towards 0.
      {"[[variable]]\nname = \"a\"\nvalue = 1.0\ndynamics = { kind = \"lag\", target = \"\", tau = 1.0 }\n",
       "m.toml:4", "target must be a number or a variable name"},
      // Found by fuzzing: characters from U+00A1 to U+0499 where the TOML
      // parser checks for a blank take a path toml++ 3.3 marks unreachable;
      // they must still end in a located syntax error.
      {"[[variable]]\nname = \"a\"\nvalue = \xce\xa3\n", "m.toml:3", "could not determine value type"},
      {"[[variable]]\nname = \"a\"\nvalue = 1.0 \xc2\xa1\n", "m.toml:3", "expected a comment or whitespace"},
      {"[[variable]]\nname = \"a\" \xd2\x99\nvalue = 1.0\n", "m.toml:2", "expected a comment or whitespace"},
      {"\xc2\xa0[[variable]]\nname = \"a\"\nvalue = 1.0\n", "m.toml:1", ""},
  };
  for (const Case& c : cases) {
    LoadResult r = parseModelText(c.text, "m.toml");
    EXPECT_FALSE(r.model) << c.text;
    EXPECT_EQ(r.error.rfind(std::string(c.where) + ":", 0), 0u) << c.text << "\n-> " << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << "\n-> " << r.error;
  }
}

TEST(ModelFile, RejectsAFileWithoutVariablesAndAnUnreadableFile) {
  // A name key without any [[variable]] table fails with a message that carries only the file
  // name, since there is no node to locate it at.
  LoadResult empty = parseModelText("name = \"x\"\n", "e.toml");
  EXPECT_FALSE(empty.model);
  EXPECT_NE(empty.error.find("no variables"), std::string::npos) << empty.error;

  LoadResult missing = loadModelFile("/nonexistent/model.toml");
  EXPECT_FALSE(missing.model);
  // A path that cannot be opened gets the generic text, without any system error detail.
  EXPECT_EQ(missing.error, "/nonexistent/model.toml: cannot read the model file");
}

TEST(ModelFile, LoadsTheBundledExample) {
  // VRK_SOURCE_DIR must be defined when this test is compiled; the example file's own name key is
  // what is expected to be read.
  LoadResult r = loadModelFile(std::string(VRK_SOURCE_DIR) + "/examples/plant.toml");
  ASSERT_TRUE(r.model) << r.error;
  EXPECT_EQ(r.model->name, "plant");
}

}  // namespace
}  // namespace model
