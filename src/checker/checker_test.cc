/*
 * Tests the checker end to end: each case runs a script through checkSource under the file name
 * "t.vrk", renders every finding with formatText and compares the joined text with what is
 * expected, so message, hint, line, column and order are all pinned at once. Tables of cases are
 * grouped by the kind of finding, and each group runs with the CheckOptions it needs: model names,
 * model types or the strict flag. A clean script is expected to give the empty string. One test
 * checks how file names and script text are escaped in the text and JSON forms. A last one checks
 * that the scanner splits source into the same token kinds as the compiler's lexer.
 */
#include "checker/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checker/report.h"
#include "checker/source_scan.h"
#include "compiler/lexer.h"

namespace checker {
namespace {

// Renders all findings as one string, with a newline after each finding because formatText ends
// without one; no findings give "", which is what clean cases expect. Options default to none, so
// model names, types and strict checks are off.
std::string check(const std::string& source, const CheckOptions& options = {}) {
  std::string out;
  for (const Diagnostic& d : checkSource(source, "t.vrk", options)) {
    out += formatText(d) + "\n";
  }
  return out;
}

// One table row: `what` labels a failure through SCOPED_TRACE, `source` is the script, and
// `expected` is the whole output of check(), "" when nothing should be found.
struct Case {
  const char* what;
  std::string source;
  std::string expected;
};

// Hints about bad or quoted times end with this list of accepted time forms. Cases append it after
// "hint: " alone or after a suggestion such as "write [2 m]; ", so wording changed in the checker
// must be changed here too.
const std::string kForms =
    "a time is seconds [90], min:s [1:30], h:min:s [1:30:00], or a number and one unit letter, "
    "with "
    "or without a blank: [2 m], [2m], [1.5 h], [120 s] (h hours, m minutes, s seconds); a date or "
    "weekday comes first: [24-12-2005 12:00:00], [Mon 08:00:00]";

// EXPECT_EQ rather than ASSERT_EQ keeps going after a failing row, so one run reports every row
// that differs, each under its label and with its source printed.
void runTable(const std::vector<Case>& cases, const CheckOptions& options = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.source, options), c.expected) << c.source;
  }
}

// Forms close to the mistakes below must stay silent. A comment after an open operator or inside
// open brackets joins a line that is continued anyway, and '!=' does not start a comment. Chains
// that the language groups the same way as a left-to-right reading are not flagged.
TEST(CheckerTest, CleanScriptsSayNothing) {
  runTable({
      {"assignments and a command", "x = 1\nmessage(\"x is\", x)\n", ""},
      {"blocks and a one-line body", "while (x < 3) x = x + 1\nif (x)\n  y = 1\nelseif (y)\n  y = 2\nelse\n  y = 3\nend\n", ""},
      {"a comment that continues an open expression", "x = 1 + // why\n2\n", ""},
      {"a comment inside open brackets", "message(\"a\", // first\n\"b\")\n", ""},
      {"a comment after a closed form", "wait(5) // five seconds\nx = 1\n", ""},
      {"a comment on its own line, with !", "! a note\n// another\nx = 1\n", ""},
      {"!= is an operator", "if (x != 1)\nend\n", ""},
      {"chains that read as written", "x = a + b - c\ny = a * b / c\nz = a - (b + c)\nw = (a / b) * c\nv = a - b - c\n", ""},
      {"chains in different terms", "x = a / b + c * d\ny = a - b < c + d\n", ""},
      {"commands with fitting arguments",
       "ramp({v}, 1, 10, 1)\nmramp({v}, 1, 10, 1)\nwait(1, 1)\nexecute(\"b.vrk\", n, \"TAG\")\n"
       "kill(3)\nkill(-3)\nget(x)\nget({v})\nobtain(x, msg, 1)\nsend(msg, 1, \"a\")\naction(\"go\")\n"
       "execute(getenv(\"S\"))\n", ""},
      {"a tag alone and before a statement", "$a\n$b x = 1\n", ""},
      {"backslash continuation", "x = 1 + \\\n2\n", ""},
  });
}

// Each row holds one mistake and expects exactly one finding. Columns point at the token the
// finding is about: in "x = a - b + c" column 7 is the first '-', and in "x = a + !b" column 9 is
// the '!'. When the mistake breaks compilation, its explanation becomes the error's hint rather
// than a separate warning. An 'end' indented like the loop it closes is taken as meant.
TEST(CheckerTest, EachMistakeGivesItsOneDiagnostic) {
  runTable({
      {"comment joins the next line",
       "x = a // note\n- b\n",
       "t.vrk:1:7: warning: the comment on line 1 swallows its line end: line 2 is joined to the statement\n"
       "  hint: a comment never ends a statement; put it on a line of its own\n"},
      {"comment join that breaks the next statement explains the error",
       "x = 1 // c\ny = 2\n",
       "t.vrk:1:1: error: Parse error in line ...\n"
       "  hint: the comment on line 1 swallows its line end: line 2 is joined to the statement; "
       "a comment never ends a statement; put it on a line of its own\n"},
      {"! as not breaks the statement",
       "if (!done)\n  x = 1\nend\n",
       "t.vrk:1:1: error: Parse error in line ...\n"
       "  hint: '!' starts a comment here, not a negation: the rest of line 1 is ignored and line 2 "
       "is joined to the statement; for 'not x' write (x == 0); '!' is only an operator in '!='\n"},
      {"! as not that still compiles",
       "x = a + !b\n1\n",
       "t.vrk:1:9: warning: '!' starts a comment here, not a negation: the rest of line 1 is ignored "
       "and line 2 is joined to the statement\n"
       "  hint: for 'not x' write (x == 0); '!' is only an operator in '!='\n"},
      {"end that closes nothing",
       "x = 1\nend\n",
       "t.vrk:2:1: warning: 'end' closes nothing: no block is open here\n"
       "  hint: remove it, or look for an opener that lost its bracket\n"},
      {"else that closes nothing",
       "x = 1\nelse\n",
       "t.vrk:2:1: warning: 'else' closes nothing: no block is open here\n"
       "  hint: an 'else' needs an 'if' before it\n"},
      {"elseif that closes nothing",
       "elseif (x)\n",
       "t.vrk:1:1: warning: 'elseif' closes nothing: no block is open here\n"
       "  hint: an 'elseif' needs an 'if' before it\n"},
      {"end after a one-line body closes the outer loop",
       "while (x < 3)\n  if (x) y = 1\n  end\n  x = x + 1\n",
       "t.vrk:3:3: warning: 'end' after a one-line body: 'if' on line 2 already ended with its line, "
       "so this 'end' closes 'while' on line 1\n"
       "  hint: move the body to a line of its own, or drop this 'end'\n"},
      {"an end indented like the loop it closes is meant for the loop",
       "while (x < 3)\n  x = x + 1\n  if (x) break\nend\n", ""},
      {"end after a one-line body at the top",
       "for (3) x = x + 1\nend\n",
       "t.vrk:2:1: warning: 'end' after a one-line body: 'for' on line 1 already ended with its line, "
       "so this 'end' closes nothing\n"
       "  hint: move the body to a line of its own, or drop this 'end'\n"},
      {"a - b + c",
       "x = a - b + c\n",
       "t.vrk:1:7: warning: 'a - b + c' is read as 'a - (b + c)'\n"
       "  hint: the language applies + before - and * before /; write brackets to say which is meant\n"},
      {"a / b * c inside a condition",
       "if (t / 2 * 3 > 1)\nend\n",
       "t.vrk:1:7: warning: 't / 2 * 3' is read as 't / (2 * 3)'\n"
       "  hint: the language applies + before - and * before /; write brackets to say which is meant\n"},
      {"a longer chain inside brackets and an argument list",
       "message(1, (a - b - c + d * e))\n",
       "t.vrk:1:15: warning: 'a - b - c + d * e' is read as 'a - b - (c + d * e)'\n"
       "  hint: the language applies + before - and * before /; write brackets to say which is meant\n"},
      {"else if",
       "if (a)\n  x = 1\nelse if (b)\n  x = 2\nend\n",
       "t.vrk:3:1: warning: 'else if' is 'else' with the one-line body 'if (...)', which ends at the "
       "line end and guards nothing: the lines below it run whenever the else branch runs\n"
       "  hint: write 'elseif (...)'\n"},
      {"ramp with three arguments",
       "ramp({v}, 10, 60)\n",
       "t.vrk:1:1: warning: 'ramp' with 3 arguments does nothing\n"
       "  hint: write ramp({variable}, end, duration, interval)\n"},
      {"mramp on a script variable",
       "mramp(v, 10, 60, 5)\n",
       "t.vrk:1:1: warning: 'mramp' does nothing unless its first argument is a model variable {name}\n"
       "  hint: write mramp({variable}, end, duration, interval)\n"},
      {"ramp with a zero interval",
       "ramp({v}, 10, 60, 0)\n",
       "t.vrk:1:1: warning: 'ramp' with an interval of 0.0 does nothing\n"
       "  hint: the interval (fourth argument) must be more than 0\n"},
      {"wait with three",
       "wait(5, 1, 1)\n",
       "t.vrk:1:1: warning: 'wait' with 3 arguments waits in simulation time: the wall-clock flag "
       "counts only with exactly two\n"
       "  hint: write wait(seconds) or wait(seconds, 1)\n"},
      {"execute with a number",
       "execute(5)\n",
       "t.vrk:1:1: warning: 'execute' does nothing unless the script name is a text\n"
       "  hint: write the name in quotes: execute(\"b.vrk\")\n"},
      {"execute with a quoted name in second place",
       "execute(\"b.vrk\", \"n\")\n",
       "t.vrk:1:1: warning: 'execute' does nothing unless its second argument is a plain name\n"
       "  hint: write execute(\"script.vrk\", name, \"TAG\")\n"},
      {"kill with a real",
       "kill(2.5)\n",
       "t.vrk:1:1: warning: 'kill' does nothing unless given exactly one integer\n"
       "  hint: write kill(n)\n"},
      {"kill with arithmetic, which is real",
       "kill(1 + 1)\n",
       "t.vrk:1:1: warning: 'kill' does nothing unless given exactly one integer\n"
       "  hint: write kill(n)\n"},
      {"get of an expression",
       "get(x + 1)\n",
       "t.vrk:1:1: warning: 'get' does nothing unless its argument is a variable\n"
       "  hint: write get(x) or get({name})\n"},
      {"obtain into a model variable",
       "obtain({v}, msg)\n",
       "t.vrk:1:1: warning: 'obtain' does nothing unless its first argument is a script variable "
       "(a model variable cannot take the answer)\n"
       "  hint: write obtain(x, message, items...) and assign x where it must go\n"},
      {"send with a quoted message name",
       "send(\"msg\", 1)\n",
       "t.vrk:1:1: warning: 'send' does nothing unless its first argument is a message name\n"
       "  hint: write the message name as a plain name, not in quotes\n"},
      // The counts the run refuses, from the same table of shapes.
      {"execute with four",
       "execute(\"b.vrk\", n, \"T\", 1)\n",
       "t.vrk:1:1: warning: 'execute' with 4 arguments does nothing\n"
       "  hint: write execute(\"script.vrk\", name, \"TAG\")\n"},
      {"execute with a numeric tag",
       "execute(\"b.vrk\", n, 7)\n",
       "t.vrk:1:1: warning: 'execute' does nothing unless the tag (third argument) is a text\n"
       "  hint: write the tag in quotes: \"TAG\"\n"},
      {"obtain with one",
       "obtain(x)\n",
       "t.vrk:1:1: warning: 'obtain' with 1 argument does nothing\n"
       "  hint: write obtain(variable, message, items...)\n"},
      {"action with two",
       "action(\"a\", \"b\")\n",
       "t.vrk:1:1: warning: 'action' does nothing unless given exactly one text\n"
       "  hint: write action(\"text\")\n"},
      {"a command after a tag is found at its word",
       "$t wait(1, 2, 3)\n",
       "t.vrk:1:4: warning: 'wait' with 3 arguments waits in simulation time: the wall-clock flag "
       "counts only with exactly two\n"
       "  hint: write wait(seconds) or wait(seconds, 1)\n"},
  });
}

TEST(CheckerTest, CompileErrorsCarryTheCompilersMessageLineAndColumn) {
  runTable({
      {"bad character", "x = 1\ny = 2 # 3\n",
       "t.vrk:2:7: error: Bad character in statement token.\n"},
      {"unterminated text", "message(\"abc)\n",
       "t.vrk:1:8: error: Unterminated variable name or text constant.\n"},
      {"bad time constant", "wait([1:2:3:4])\n",
       "t.vrk:1:6: error: Bad time constant.\n  hint: " + kForms + "\n"},
      {"unmatched brackets", "x = (1\n", "t.vrk:1:5: error: Unmatched brackets in statement.\n"},
      {"open bracket expected", "  wait 5\n", "t.vrk:1:8: error: Open bracket expected.\n"},
      {"unterminated block", "x = 1\n  while (1)\n",
       "t.vrk:2:3: error: Unterminated block.\n  hint: this block has no 'end'\n"},
      {"unmatched goto", "goto there\n",
       "t.vrk:1:1: error: Unmatched GOTO.\n  hint: no 'label' of this name (names ignore case)\n"},
      {"warnings before the error stay, those after go", "x = a / b * c\ny = (\nz = a - b + c\n",
       "t.vrk:1:7: warning: 'a / b * c' is read as 'a / (b * c)'\n"
       "  hint: the language applies + before - and * before /; write brackets to say which is "
       "meant\n"
       "t.vrk:2:5: error: Unmatched brackets in statement.\n"},
  });
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// The set holds lower-case names, yet "{Tank.Level}" matches, so the lookup ignores case. A sender
// tag such as "ABC|" is dropped before the lookup and from the message. The message names the
// list's source through the default modelNamesFrom, "the model file".
TEST(CheckerTest, ModelNamesAreCheckedAgainstTheModel) {
  const std::unordered_set<std::string> names = {"tank.level", "pump.speed"};
  CheckOptions options;
  // The set is borrowed through a pointer, so `names` must outlive every check that uses these
  // options.
  options.modelNames = &names;
  runTable(
      {
          {"known names, any case, with a sender tag", "{Tank.Level} = 1\nx = {ABC|pump.speed}\n", ""},
          {"a misspelt name",
           "x = 1\nx = {tank.levle}\n",
           "t.vrk:2:5: warning: model variable {tank.levle} is not in the model file\n"
           "  hint: check the spelling; unknown names read as 0 and writes to them are lost\n"},
          {"a tagged unknown name is shown without its tag",
           "{XYZ|valve} = 1\n",
           "t.vrk:1:1: warning: model variable {valve} is not in the model file\n"
           "  hint: check the spelling; unknown names read as 0 and writes to them are lost\n"},
          {"a name built at run time is skipped with a note",
           "{pump<i>.speed} = 1\n",
           "t.vrk:1:1: note: {pump<i>.speed} is built at run time and not checked against the model\n"},
      },
      options);
}

// A bare number in brackets changes with the setting: [90] is 90 s under seconds priority and 90 ×
// 60 = 5400 s under minutes priority. [1.5 h] is 1.5 × 3600 = 5400 s, but minutes priority refuses
// its decimal point. Constants with a unit, three fields or a full date are fixed and stay silent.
TEST(CheckerTest, StrictFlagsTimeConstantsThatDependOnTheSetting) {
  CheckOptions options;
  options.strict = true;
  runTable(
      {
          {"units and three fields are fixed", "wait([90 s])\nwait([1:30:00])\nwait([2 h])\nat ([24-12-2005 12:00:00])\nend\n", ""},
          {"a bare number",
           "wait([90])\n",
           "t.vrk:1:6: warning: [90] depends on CLOCK_PRIORITY: 90.0 s with seconds priority, "
           "5400.0 s with minutes priority\n"
           "  hint: write a unit ([90 s], [90 m]) or all three fields ([0:01:30])\n"},
          {"a decimal point that minutes priority rejects",
           "wait([1.5 h])\n",
           "t.vrk:1:6: warning: [1.5 h] depends on CLOCK_PRIORITY: 5400.0 s with seconds priority, "
           "rejected with minutes priority\n"
           "  hint: write a unit ([90 s], [90 m]) or all three fields ([0:01:30])\n"},
          {"a day word",
           "at ([Mon 08:00:00])\nend\n",
           "t.vrk:1:5: warning: [Mon 08:00:00] depends on the day the script is compiled\n"
           "  hint: write the full date when the moment must not move\n"},
      },
      options);
  // Without --strict the same constants say nothing.
  EXPECT_EQ(check("wait([90])\n"), "");
}

TEST(CheckerTest, TimedBlocksBeforeAWaitOrLoopOfTheMainSequence) {
  // The hint that 'when' blocks get: it advises testing the condition in the main sequence
  // instead.
  const std::string when =
      "  hint: to react during it, test the condition in the main sequence (if (...) in a loop "
      "with "
      "wait(1)); if after the main sequence is meant, move the block below its last wait or loop\n";
  // The hint that 'at' and 'after' blocks get, since both name a time: it advises waiting in the
  // main sequence until then.
  const std::string at =
      "  hint: to act at that time during it, wait in the main sequence until then and act there; "
      "if "
      "after the main sequence is meant, move the block below its last wait or loop\n";
  runTable({
      {"when before a wait", "when ({level} > 1)\n  message(\"high\")\nend\nwait(600)\n",
       "t.vrk:1:1: warning: this 'when' block is checked only after the main sequence has ended, "
       "not "
       "during the 'wait' on line 4\n" +
           when},
      {"after before a loop; the at inside it registers only when it runs",
       "x = 1\nafter ([5 m])\n  at (10)\n  end\nend\nwhile (x < 3)\n  x = x + 1\nend\n",
       "t.vrk:2:1: warning: this 'after' block is checked only after the main sequence has ended, "
       "not "
       "during the 'while' loop on line 6\n" +
           at},
      {"a block inside a loop is registered on every pass",
       "for (3)\n  wait(1)\n  when (x)\n  end\nend\n",
       "t.vrk:3:3: warning: this 'when' block is checked only after the main sequence has ended, "
       "not "
       "during the 'for' loop on line 1 around it\n" +
           when},
      {"a goto back to an earlier label is a loop",
       "label top\nwhen (x)\nend\nx = x + 1\nif (x < 3) goto top\n",
       "t.vrk:2:1: warning: this 'when' block is checked only after the main sequence has ended, "
       "not "
       "during the loop that the 'goto' on line 5 makes\n" +
           when},
      {"two blocks, one wait: each is named; the wait inside a block holds nothing",
       "$t at (10)\n  wait(1)\nend\nwhen (x)\nend\nif (x)\n  wait(5)\nend\n",
       "t.vrk:1:4: warning: this 'at' block is checked only after the main sequence has ended, not "
       "during the 'wait' on line 7\n" +
           at +
           "t.vrk:4:1: warning: this 'when' block is checked only after the main sequence has "
           "ended, not "
           "during the 'wait' on line 7\n" +
           when},
      {"blocks after the last wait and loop are as meant",
       "wait(1)\nfor (2)\nend\nwhen (x)\nend\nat (5)\n  wait(1)\nend\nx = 1\n", ""},
  });
}

// These warnings need both names and types. The column points at the value written: in "{ABC|Mode}
// = 3" column 14 is the '3'. The message keeps the script's spelling without its tag. A constant
// gets a corrected form such as {Mode} = "3" as its hint, and an expression or variable gets
// general advice. Values whose type is known only at run time, such as a script variable or
// getenv, are not flagged; the text "7.5" to an integer is reported as arriving as 7.
TEST(CheckerTest, WritesToModelVariablesOfTheOtherType) {
  const std::unordered_set<std::string> names = {"mode", "sp", "count"};
  const std::unordered_map<std::string, ModelType> types = {
      {"mode", ModelType::kText}, {"sp", ModelType::kReal}, {"count", ModelType::kInteger}};
  CheckOptions options;
  options.modelNames = &names;
  // Both pointers are borrowed, so `names` and `types` must outlive the run below.
  options.modelTypes = &types;
  runTable(
      {
          {"writes that fit, and values whose type is known only at run time",
           "{mode} = \"auto\"\n{sp} = 2\n{count} = {sp} * 2\n{mode} = x\n{sp} = getenv(\"SP\")\n"
           "{mode} = {ABC|mode}\n{pump<i>} = \"a\"\n",
           "t.vrk:7:1: note: {pump<i>} is built at run time and not checked against the model\n"},
          {"a number constant to a text variable", "{ABC|Mode} = 3\n",
           "t.vrk:1:14: warning: a number written to {Mode}, a text variable in the model file, "
           "arrives "
           "as the text of its printed digits\n"
           "  hint: write the text in quotes: {Mode} = \"3\"\n"},
          {"arithmetic and a real variable to a text variable",
           "{mode} = {sp} + 1\n{mode} = {sp}\n",
           "t.vrk:1:10: warning: a number written to {mode}, a text variable in the model file, "
           "arrives "
           "as the text of its printed digits\n"
           "  hint: a text variable takes a text in quotes or a variable that holds one\n"
           "t.vrk:2:10: warning: a number written to {mode}, a text variable in the model file, "
           "arrives "
           "as the text of its printed digits\n"
           "  hint: a text variable takes a text in quotes or a variable that holds one\n"},
          {"a word to a real variable", "{sp} = \"open\"\n",
           "t.vrk:1:8: warning: the text \"open\" written to {sp}, a real variable in the model "
           "file, "
           "arrives as 0.0\n"
           "  hint: write a number, or check that the right variable is named\n"},
          {"a number in quotes to an integer variable", "{count} = \"7.5\"\n",
           "t.vrk:1:11: warning: the text \"7.5\" written to {count}, an integer variable in the "
           "model "
           "file, arrives as 7\n"
           "  hint: write the number without quotes: {count} = 7.5\n"},
          {"a text variable to a real one", "{sp} = {mode}\n",
           "t.vrk:1:8: warning: the text of {mode} written to {sp}, a real variable in the model "
           "file, "
           "arrives as the number it begins with (0 when none)\n"
           "  hint: write a number, or check that the right variable is named\n"},
      },
      options);
  // Without types (names only) nothing is said about them.
  CheckOptions namesOnly;
  // With modelTypes left null the name is still known, so a number written to a text variable
  // gives no finding at all.
  namesOnly.modelNames = &names;
  EXPECT_EQ(check("{mode} = 3\n", namesOnly), "");
}

// A quoted value where a time is expected is read by its leading number, as the messages show:
// "1:30" as 1.0 s, "5 min" as 5.0 s and "often" as 0.0 s. When the unquoted text forms a time
// constant, the hint drops the quotes. Digits alone get a plain number, and a spelt-out unit
// becomes its letter ("5 min" to [5 m]); any other text gets kForms. The at/every row also shows
// ordering: the block warning at 2:1 comes before the time warning at 2:5.
TEST(CheckerTest, TextWhereATimeIsExpected) {
  runTable({
      {"wait with a unit in quotes", "wait(\"2 m\")\n",
       "t.vrk:1:6: warning: 'wait' takes seconds, not a text: \"2 m\" is read as 2.0 s\n"
       "  hint: write the time constant without quotes: [2 m]\n"},
      {"ramp's duration and interval", "ramp({v}, 1, \"1:30\", \"5\")\n",
       "t.vrk:1:14: warning: 'ramp' takes its duration in seconds, not a text: \"1:30\" is read as "
       "1.0 s\n"
       "  hint: write the time constant without quotes: [1:30]\n"
       "t.vrk:1:22: warning: 'ramp' takes its interval in seconds, not a text: \"5\" is read as "
       "5.0 s\n"
       "  hint: write the number without quotes: 5\n"},
      {"at with a day, every with a word",
       "x = 1\nat (\"Mon 08:00:00\")\nend\nevery (\"often\")\n  break\nend\n",
       "t.vrk:2:1: warning: this 'at' block is checked only after the main sequence has ended, not "
       "during the 'every' loop on line 4\n"
       "  hint: to act at that time during it, wait in the main sequence until then and act there; "
       "if "
       "after the main sequence is meant, move the block below its last wait or loop\n"
       "t.vrk:2:5: warning: 'at' takes a time in seconds, not a text: \"Mon 08:00:00\" is read as "
       "0.0 s\n"
       "  hint: write the time constant without quotes: [Mon 08:00:00]\n"
       "t.vrk:4:8: warning: 'every' takes a period in seconds, not a text: \"often\" is read as "
       "0.0 s\n"
       "  hint: write the seconds as a number; " +
           kForms + "\n"},
      {"a spelt-out unit gets the constant it means", "after (\"5 min\")\nend\n",
       "t.vrk:1:8: warning: 'after' takes a delay in seconds, not a text: \"5 min\" is read as 5.0 "
       "s\n"
       "  hint: write the time constant without quotes: [5 m]\n"},
      {"texts elsewhere are texts", "message(\"2 m\")\nwait([2 m])\nwait(x)\n", ""},
  });
}

// Spelt-out units are compile errors whose hint gives the one-letter form. An unclosed '[' is
// reported by where it runs to: the end of the file, a later ']', or past the 510-character token
// limit, each quoting the message vrk gives and its line. Fields beyond range compile but carry
// over: [1:75:00] is 3600 + 75 × 60 = 8100 s, and [0:59:60.5] is 59 × 60 + 60.5 = 3600.5 s, which
// the hint writes as [1:00:00.50]. The leading field of a span may be as large as needed.
TEST(CheckerTest, TimeConstantsTheCompilerRefusesOrCarriesOver) {
  runTable({
      {"a spelt-out unit", "wait([2 min])\n",
       "t.vrk:1:6: error: Bad time constant.\n  hint: write [2 m]; " + kForms + "\n"},
      {"seconds spelt out", "wait([120 sec])\n",
       "t.vrk:1:6: error: Bad time constant.\n  hint: write [120 s]; " + kForms + "\n"},
      {"a unit word attached", "x = 1\nwait([1.5hours])\n",
       "t.vrk:2:6: error: Bad time constant.\n  hint: write [1.5 h]; " + kForms + "\n"},
      {"empty brackets", "wait([])\n",
       "t.vrk:1:6: error: Bad time constant.\n  hint: " + kForms + "\n"},
      {"an unclosed [ at the end of the file", "x = 1\nwait([2 m)\ny = 2\n",
       "t.vrk:2:6: error: unclosed '[': the time constant has no ']' on its line and runs on to "
       "the end "
       "of the file; vrk reports \"Token exceeded maximum length.\" at line 2\n"
       "  hint: close it on its line: [2 m]\n"},
      {"an unclosed [ that a later ] closes", "wait([2 min)\nwait([5 s])\n",
       "t.vrk:1:6: error: unclosed '[': the time constant has no ']' on its line and runs on to "
       "the ']' "
       "on line 2; vrk reports \"Bad time constant.\" at line 1\n"
       "  hint: close it on its line: [2 m]\n"},
      {"an unclosed [ before a long line", "wait([1:30\n" + std::string(600, 'x') + "\n",
       "t.vrk:1:6: error: unclosed '[': the time constant has no ']' on its line and runs on past "
       "the "
       "510 characters a token may have; vrk reports \"Token exceeded maximum length.\" at line 1\n"
       "  hint: close it on its line: [1:30]\n"},
      {"a long name is still the compiler's plain error", "x = " + std::string(600, 'a') + "\n",
       "t.vrk:1:5: error: Token exceeded maximum length.\n"},
      {"seconds of 60", "wait([1:60])\n",
       "t.vrk:1:6: warning: [1:60] has 60 in its seconds field, beyond 59: it carries over into "
       "the "
       "minutes, and the constant is 120.0 s\n"
       "  hint: write [2:00]\n"},
      {"minutes of 75, a negative span, a fraction",
       "wait([1:75:00])\nx = [-1:60]\ny = [0:59:60.5]\n",
       "t.vrk:1:6: warning: [1:75:00] has 75 in its minutes field, beyond 59: it carries over into "
       "the "
       "hours, and the constant is 8100.0 s\n"
       "  hint: write [2:15:00]\n"
       "t.vrk:2:5: warning: [-1:60] has 60 in its seconds field, beyond 59: it carries over into "
       "the "
       "minutes, and the constant is -120.0 s\n"
       "  hint: write [-2:00]\n"
       "t.vrk:3:5: warning: [0:59:60.5] has 60 in its seconds field, beyond 59: it carries over "
       "into "
       "the minutes, and the constant is 3600.5 s\n"
       "  hint: write [1:00:00.50]\n"},
      {"hours of a time of day", "at ([Mon 25:00:00])\nend\n",
       "t.vrk:1:5: warning: [Mon 25:00:00] has 25 in its hours field, beyond 23: it carries over "
       "into "
       "the next day\n"
       "  hint: write the time of day with hours below 24 and minutes and seconds below 60\n"},
      {"fields in range and a long leading field",
       "wait([90:00])\nwait([0:59:59])\nwait([999:00:00])\n", ""},
  });
}

TEST(CheckerTest, ElseIfAndWhatItCausesAreOneFinding) {
  // The message is split so each row can put the line of the surplus 'end' between the two parts.
  const std::string elseIf =
      "warning: 'else if' is 'else' with the one-line body 'if (...)', which ends at the line end "
      "and "
      "guards nothing: the lines below it run whenever the else branch runs; so there is one 'end' "
      "too many: the 'end' on line ";
  const std::string dropOne =
      " closes nothing\n  hint: write 'elseif (...)' and drop one 'end', or put the 'if' on a line "
      "of "
      "its own below the 'else'\n";
  runTable({
      {"an end written for the if", "if (a)\n  x = 1\nelse if (b)\n  x = 2\nend\nend\n",
       "t.vrk:3:1: " + elseIf + "6" + dropOne},
      {"inside a loop the last end is left over",
       "while (c)\n  if (a)\n    x = 1\n  else if (b)\n    x = 2\n  end\n  end\nend\n",
       "t.vrk:4:3: " + elseIf + "8" + dropOne},
      {"an else after it", "if (a)\n  x = 1\nelse if (b)\n  x = 2\nelse\n  x = 3\nend\n",
       "t.vrk:5:1: error: ELSE statement out of context.\n"
       "  hint: the 'else if' on line 3 is 'else' with the one-line body 'if (...)', so this "
       "'else' "
       "follows an 'else'; write 'elseif (...)' on line 3\n"},
      {"an elseif after it", "if (a)\n  x = 1\nelse if (b)\n  x = 2\nelseif (c)\n  x = 3\nend\n",
       "t.vrk:5:1: error: ELSE statement out of context.\n"
       "  hint: the 'else if' on line 3 is 'else' with the one-line body 'if (...)', so this "
       "'elseif' "
       "follows an 'else'; write 'elseif (...)' on line 3\n"},
      {"an else of another block is not its doing",
       "if (a)\n  x = 1\nelse if (b)\n  x = 2\nend\nwhile (1)\nelse\nend\n",
       "t.vrk:3:1: warning: 'else if' is 'else' with the one-line body 'if (...)', which ends at "
       "the "
       "line end and guards nothing: the lines below it run whenever the else branch runs\n"
       "  hint: write 'elseif (...)'\n"
       "t.vrk:7:1: error: ELSE statement out of context.\n"
       "  hint: an 'else' or 'elseif' can only continue an 'if' or 'elseif'\n"},
  });
}

TEST(CheckerTest, ScriptTextAndFileNamesAreEscaped) {
  const std::unordered_set<std::string> names = {"level"};
  CheckOptions options;
  options.modelNames = &names;
  std::vector<Diagnostic> found =
      checkSource("{lev\x1b[2Jel} = 1\n{l\xffv} = 2\n", "pl\nan\x9b.vrk", options);
  // Both names are missing from the one-name model, so exactly two warnings come back, in line
  // order.
  ASSERT_EQ(found.size(), 2u);
  // formatText puts the hint on a second line indented by two spaces and adds no final newline.
  EXPECT_EQ(
      formatText(found[0]),
      "pl\\nan\\x9b.vrk:1:1: warning: model variable {lev\\x1b[2Jel} is not in the model file\n"
      "  hint: check the spelling; unknown names read as 0 and writes to them are lost");
  // The JSON fields are file, line, col, severity, message and hint, in that order; endLine and
  // endCol are not written, although found[1] has them.
  EXPECT_EQ(
      formatJson(found[1]),
      "{\"file\":\"pl\\nan\\ufffd.vrk\",\"line\":2,\"col\":1,\"severity\":\"warning\",\"message\":"
      "\"model variable {l\\ufffdv} is not in the model file\",\"hint\":\"check the spelling; "
      "unknown names read as 0 and writes to them are lost\"}");
  // The whole name is the finding's range.
  EXPECT_EQ(found[1].endLine, 2);
  EXPECT_EQ(found[1].endCol, 6);
}

// The scanner must see the tokens the compiler's lexer sees, or columns and
// statement spans would point at the wrong place.
TEST(SourceScanTest, TokensMatchTheLexer) {
  // Each source holds spots where the two could part: exponents and leading points in numbers, a
  // comment after an open operator, a tag, '!=', a tagged model name, time constants, a '!'
  // comment before CRLF, a backslash continuation, and a '!' comment holding a bracket.
  const std::vector<std::string> sources = {
      "x = 1 + 2.5e3 - .5 // c\n- 3\n",
      "$tag if (a != b and {M|x.y} >= [1:30]) message(\"t\", sin x)\nend\n",
      "wait(1) ! note\r\ny = a\\\nb\n",
      "ramp({v}, 1e+3, [1:30], 5)\n",
      "x = 1 ! (\n2)\n",
  };
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    std::string scanned;
    // Each scanned item becomes one kind word, joined by single spaces like the lexer's
    // description; items the scanner marks as line ends become "EOL".
    for (const ScanItem& it : scanSource(src).items) {
      if (!scanned.empty()) scanned += ' ';
      if (it.lineEnd) {
        scanned += "EOL";
        continue;
      }
      // Lexing the item's byte range on its own gives its description, and only the part before
      // ':' is kept, so the kinds are compared, not the token texts.
      std::string lexed = compiler::describeTokens(src.substr(it.begin, it.end - it.begin));
      // A token cut out of its source reads back as one token of the same kind.
      const std::string kind = lexed.substr(0, lexed.find(':'));
      scanned += kind;
    }
    std::string expected;
    // The expected side lexes the whole source once and splits the description at spaces.
    const std::string all = compiler::describeTokens(src);
    std::size_t i = 0;
    while (i < all.size()) {
      std::size_t sp = all.find(' ', i);
      // The last entry has no space after it, so npos is mapped to the end of the string.
      if (sp == std::string::npos) sp = all.size();
      std::string tok = all.substr(i, sp - i);
      // describe() forms: "kw:if", "op:+", "(", "EOL" ...; compare the part before ':'.
      if (!expected.empty()) expected += ' ';
      expected += tok.substr(0, tok.find(':'));
      // Steps past the space; after the last entry `i` passes the size and the loop stops.
      i = sp + 1;
    }
    // The sequences must agree in count and order, so an extra or missing item anywhere, an EOL
    // included, fails that source.
    EXPECT_EQ(scanned, expected);
  }
}

}  // namespace
}  // namespace checker
