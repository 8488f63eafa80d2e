#include "checker/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "checker/report.h"
#include "checker/source_scan.h"
#include "compiler/lexer.h"

namespace checker {
namespace {

std::string check(const std::string& source, const CheckOptions& options = {}) {
  std::string out;
  for (const Diagnostic& d : checkSource(source, "t.vrk", options)) {
    out += formatText(d) + "\n";
  }
  return out;
}

struct Case {
  const char* what;
  const char* source;
  const char* expected;
};

void runTable(const std::vector<Case>& cases, const CheckOptions& options = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.source, options), c.expected) << c.source;
  }
}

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
      {"a command after a tag is found at its word",
       "$t wait(1, 2, 3)\n",
       "t.vrk:1:4: warning: 'wait' with 3 arguments waits in simulation time: the wall-clock flag "
       "counts only with exactly two\n"
       "  hint: write wait(seconds) or wait(seconds, 1)\n"},
  });
}

TEST(CheckerTest, CompileErrorsCarryTheCompilersMessageLineAndColumn) {
  runTable({
      {"bad character", "x = 1\ny = 2 # 3\n", "t.vrk:2:7: error: Bad character in statement token.\n"},
      {"unterminated text", "message(\"abc)\n", "t.vrk:1:8: error: Unterminated variable name or text constant.\n"},
      {"bad time constant", "wait([1:2:3:4])\n", "t.vrk:1:6: error: Bad time constant.\n"},
      {"unmatched brackets", "x = (1\n", "t.vrk:1:5: error: Unmatched brackets in statement.\n"},
      {"open bracket expected", "  wait 5\n", "t.vrk:1:8: error: Open bracket expected.\n"},
      {"unterminated block", "x = 1\n  while (1)\n", "t.vrk:2:3: error: Unterminated block.\n  hint: this block has no 'end'\n"},
      {"unmatched goto", "goto there\n", "t.vrk:1:1: error: Unmatched GOTO.\n  hint: no 'label' of this name (names ignore case)\n"},
      {"warnings before the error stay, those after go",
       "x = a / b * c\ny = (\nz = a - b + c\n",
       "t.vrk:1:7: warning: 'a / b * c' is read as 'a / (b * c)'\n"
       "  hint: the language applies + before - and * before /; write brackets to say which is meant\n"
       "t.vrk:2:5: error: Unmatched brackets in statement.\n"},
  });
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

TEST(CheckerTest, ModelNamesAreCheckedAgainstTheModel) {
  const std::unordered_set<std::string> names = {"tank.level", "pump.speed"};
  CheckOptions options;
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

// The scanner must see the tokens the compiler's lexer sees, or columns and
// statement spans would point at the wrong place.
TEST(SourceScanTest, TokensMatchTheLexer) {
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
    for (const ScanItem& it : scanSource(src).items) {
      if (!scanned.empty()) scanned += ' ';
      if (it.lineEnd) {
        scanned += "EOL";
        continue;
      }
      std::string lexed = compiler::describeTokens(src.substr(it.begin, it.end - it.begin));
      // A token cut out of its source reads back as one token of the same kind.
      const std::string kind = lexed.substr(0, lexed.find(':'));
      scanned += kind;
    }
    std::string expected;
    const std::string all = compiler::describeTokens(src);
    std::size_t i = 0;
    while (i < all.size()) {
      std::size_t sp = all.find(' ', i);
      if (sp == std::string::npos) sp = all.size();
      std::string tok = all.substr(i, sp - i);
      // describe() forms: "kw:if", "op:+", "(", "EOL" ...; compare the part before ':'.
      if (!expected.empty()) expected += ' ';
      expected += tok.substr(0, tok.find(':'));
      i = sp + 1;
    }
    EXPECT_EQ(scanned, expected);
  }
}

}  // namespace
}  // namespace checker
