// Writes that must not lose data, black box: the real vrk against
// simrig-model in step mode.
//
// LosslessWrites.NumbersIntoTextVariables  a number sent to a string model
//     variable arrives as its printed text, not as an empty text.
// LosslessWrites.NamesWithAngleBrackets    mramp and forlist on names built
//     with <...> use the expanded name for the start value and the tag.
// LosslessLog.*                            the log file of -log keeps the
//     lines of every interpreter that writes it, and a full disk is said once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execute_run.h"
#include "run_fixture.h"
#include "run_table.h"

namespace {

using namespace testsupport;

const char* kModel = R"(name = "lossless"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "mode"
type = "string"
value = "auto"
[[variable]]
name = "tag1"
type = "string"
value = "none"
[[variable]]
name = "pump3.speed"
type = "real"
value = 6.0
[[variable]]
name = "units"
type = "list"
value = ["T-101", "P-101"]
)";

RunOptions modelOptions() {
  RunOptions o;
  o.modelToml = kModel;
  return o;
}

std::string query(const std::string& name, const std::string& tag = "   ") {
  return "64 \"" + tag + "\" s\"" + name + "\"\n";
}

TEST(LosslessWrites, NumbersIntoTextVariables) {
  runCases(
      {
          {.name = "assignment: an integer and a real as the digits message prints; "
                   "the model then holds them",
           .script = "{mode} = 5\nmessage({mode})\nn = 2.5\n{mode} = n\nmessage({mode})\n",
           .model = sv("mode", "s\"5\"") + sv("mode", "s\"2.5\""),
           .out = "5\n2.5\n"},
          {.name = "the digits follow SIMRIG_PREC as message's do",
           .script = "{mode} = 3.14159\nmessage(3.14159, {mode})\n{mode} = -7\n",
           .model = sv("mode", "s\"3.14\"") + sv("mode", "s\"-7\""),
           .out = "3.14 3.14\n",
           .env = {{"SIMRIG_PREC", "3"}}},
          {.name = "a name the table does not hold: the type query answers 12 (string)",
           .script = "i = 1\n{tag<i>} = 12\n{tag<i>} = 0.5\nmessage({tag<i>})\n",
           .model = sv("tag1", "s\"12\"") + sv("tag1", "s\"0.5\""),
           .out = "0.5\n"},
          {.name = "get into a text variable and through a script variable",
           .script = "get({mode})\nget(v)\n{mode} = v + 1\nmessage({mode})\n",
           .model = sv("mode", "s\"4.25\"") + sv("mode", "s\"8\""),
           .out = "8\n",
           .input = "4.25\n7\n"},
      },
      modelOptions());
}

TEST(LosslessWrites, NamesWithAngleBrackets) {
  runCases(
      {
          {.name = "mramp on {pump<i>.speed} starts from the model's 6: 8, then 10 "
                   "(one value query for the start, none per step)",
           .script = "i = 3\ny = {pump<i>.speed}\nmessage(y)\nmramp({pump<i>.speed}, 10, 2, 1)\n",
           .actions = {display("510 i4 i1"), step(1), model(sv("pump3.speed", "r8")), step(1)},
           .model = query("pump3.speed") + query("pump3.speed") + st("1") +
                    sv("pump3.speed", "r8") + st("1") + sv("pump3.speed", "r10"),
           .out = "6\n",
           .modelOpcodes = {48, 64, 1006}},
          {.name = "forlist on {<t>|units} asks with the tag t holds and the expanded name",
           .script = "t = \"ABC\"\nforlist ({<t>|units}, u)\n{mode} = u\nend\n",
           .model = query("mode") + "64 \"ABC\" s\"ABC|units\" i-1\n" + sv("mode", "s\"T-101\"") +
                    sv("mode", "s\"P-101\""),
           .modelOpcodes = {48, 64}},
      },
      modelOptions());
}

TEST(LosslessLog, ParentAndChildKeepEachOthersLines) {
  // The parent writes, starts a child with the same -log, waits until the
  // child has written both its lines, and writes again. The file held lines
  // of an earlier run: the parent replaces them, the child must not replace
  // the parent's.
  ExecuteRun er(modelOptions());
  RunFixture& fx = er.fx();
  ASSERT_TRUE(fx.ok()) << fx.error();
  fx.writeFile("run.log", "a line of an earlier run\n");
  fx.writeFile("child.vrk", "message(\"child 1\")\nmessage(\"child 2\", 2.5)\n{x} = 2\n");
  VrkStart start;
  start.script = "message(\"parent 1\")\nexecute(\"child.vrk\")\nwait(1)\nmessage(\"parent 2\")\n";
  start.options = {"-log", "run.log"};
  ASSERT_TRUE(fx.startVrk(start));
  ASSERT_TRUE(fx.waitForModel(withoutLineEnd(sv("x", "i2")))) << fx.report();
  // Line 3 of both: the child's set-value, and the parent's wait, which must
  // have started before the time moves on.
  ASSERT_TRUE(fx.waitForDisplay("508 i3", 2)) << fx.report();
  ASSERT_TRUE(fx.step(1));
  auto r = fx.finish();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(er.reap(), std::vector<int>{0}) << "the child must end by itself";
  const std::string log = fx.readFile("run.log");
  EXPECT_EQ(log.find('\0'), std::string::npos) << "no gap of NUL bytes";
  EXPECT_EQ(log, "parent 1\nchild 1\nchild 2 2.5\nparent 2\n");
}

TEST(LosslessLog, AFullDiskIsSaidOnceAndTheRunGoesOn) {
  runCases({{.name = "-log /dev/full",
             .script = "message(\"a\")\n{x} = 1\nmessage(\"b\")\n",
             .options = {"-log", "/dev/full"},
             .model = sv("x", "i1"),
             .out = "a\nb\n",
             .err = "vrk: cannot write the log file /dev/full: No space left on device\n"}},
           modelOptions());
}

}  // namespace
