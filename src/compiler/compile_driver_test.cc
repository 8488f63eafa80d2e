/*
 * Compiles script text end to end and compares the result with an expected string. The expected
 * string is the linked program's one-line form or the first recorded error as "error C at L". In
 * that form each arrow gives the index, counted from 0, of the statement a jump lands on. The
 * table tests read errors back from the Diagnostics, while separate tests check printed error
 * text, compiling from a stream and the detailed dump.
 */
#include "compiler/compile_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compiler/linker.h"

namespace compiler {
namespace {

// Records each model name the compiler reports, in call order; the later test shows the text
// arrives without its braces.
struct Names : ModelNameSink {
  std::vector<std::string> seen;
  void registerModelVariable(const Token& t) override { seen.push_back(t.text); }
};

// The linked program in the one-line form, or "error C at L".
std::string compile(const std::string& source, Names* names = nullptr) {
  // A null stream records the first error without printing it, so the table cases write nothing.
  Diagnostics diag(nullptr);
  CompileContext ctx{diag, names};
  auto p = compileSource(source, ctx);
  if (!p) {
    // Only the first error is available, because Diagnostics keeps the first (line, code) pair; "x
    // =" gives "error 12 at 1".
    return "error " + std::to_string(diag.lastErrorCode()) + " at " +
           std::to_string(diag.lastErrorLine());
  }
  EXPECT_FALSE(diag.failed());
  return describeProgram(*p);
}

struct ProgramCase {
  const char* source;
  const char* linked;
};

void expectPrograms(const std::vector<ProgramCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(compile(c.source), c.linked) << "script:\n" << c.source;
}

TEST(CompileTest, BlockFormsLinkAsTheTableShows) {
  // In "while (c)\nA = 1\nend" the while at 0 jumps to the end at 3 when its test fails and the
  // goto at 2 returns to 0; at, after and when close with stop instead.
  expectPrograms({
      {"if (c)\nA = 1\nend", "if →2, A, end"},
      {"if (c1)\nA = 1\nelseif (c2)\nB = 1\nelse\nD = 1\nend",
       "if →3, A, goto →5, elseif →6, B, goto →8, else →8, D, end"},
      {"while (c)\nA = 1\nend", "while →3, A, goto →0, end"},
      {"for (3)\nA = 1\nend", "for →3, A, goto →0, end"},
      {"forlist ({l}, i)\nA = 1\nend", "forlist →3, A, goto →0, end"},
      {"every (10)\nA = 1\nend", "every →3, A, goto →0, end"},
      {"at ([10])\nA = 1\nend", "at →3, A, stop, end"},
      {"after (5)\nA = 1\nend", "after →3, A, stop, end"},
      {"when ({x} > 1)\nA = 1\nend", "when →3, A, stop, end"},
      {"while (c) A = 1", "while →3, A, goto →0, end"},
      {"if (c) A = 1\nelse\nB = 1\nend", "if →3, A, goto →5, else →5, B, end"},
      {"if (c)\nA = 1\nelse B = 1", "if →3, A, goto →5, else →5, B, end"},
  });
}

TEST(CompileTest, OneLineBodies) {
  // A one-line body closes its block on that line, so in "if (x > 1) y = 2\nz = 3" the end comes
  // before z.
  expectPrograms({
      {"if (x > 1) y = 2", "if →2, y, end"},
      {"if (x > 1) y = 2\nz = 3", "if →2, y, end, z"},
      {"while (a) if (b) x = 1", "while →5, if →2, end, x, goto →0, end"},
      {"x = 1\ny = 2", "x, y"},
      {"if (a) b = 1\nelseif (c) d = 1\nelse e = 1", "if →3, b, goto →5, elseif →6, d, goto →8, else →8, e, end"},
      {"else x = 1", "else, x, end"},
      {"end\nx = 1", "end, x"},
      {"at ([5]) stop", "at →3, stop, stop, end"},
  });
}

TEST(CompileTest, GotoLabelAndBreak) {
  // Labels match regardless of case and the first match wins: goto a lands on label A at 1, not
  // label a at 2. A break jumps past the end of its loop, even one that follows it.
  expectPrograms({
      {"label l\nx = 1\ngoto L", "label l, x, goto L →0"},
      {"goto a\nlabel A\nlabel a", "goto a →1, label A, label a"},
      {"while (1)\nif (x)\nbreak\nend\nend", "while →5, if →3, break →5, end, goto →0, end"},
      {"break\nwhile (1)\nend", "break →3, while →3, goto →1, end"},
      {"for (2)\nbreak\nend\nwhile (1)\nbreak\nend", "for →3, break →3, goto →0, end, while →7, break →7, goto →4, end"},
  });
}

TEST(CompileTest, ErrorsWithTheirLines) {
  expectPrograms({
      {"x = 1 y = 2", "error 7 at 1"},
      {"stop if (x)", "error 7 at 1"},
      {"x = 1\n\nstop if (x)", "error 7 at 3"},
      {"if (c)\nx = 1", "error 18 at 1"},
      {"if (c)\nx = 1\nelse\ny = 2", "error 18 at 3"},
      {"while (c)\nelse\nend", "error 16 at 2"},
      {"goto M", "error 21 at 1"},
      {"x = 1\nbreak", "error 20 at 2"},
      {"if x > 1", "error 8 at 1"},
      {"wait 5", "error 8 at 1"},
      {"x 5", "error 9 at 1"},
      {"if (x > 1", "error 11 at 1"},
      {"x = a)", "error 13 at 1"},
      {"x =", "error 12 at 1"},
      {"if ()", "error 12 at 1"},
      {"integer i", "error 7 at 1"},
      {"real r", "error 7 at 1"},
      {"goto", "error 7 at 1"},
      {"goto 5", "error 7 at 1"},
      {"goto a b", "error 7 at 1"},
      {"end if", "error 10 at 1"},
      {"x = (a + b", "error 11 at 1"},
      {"x = if", "error 7 at 1"},
      {"x = $a", "error 7 at 1"},
      {"x = a = b", "error 7 at 1"},
      {"5 = x", "error 7 at 1"},
      {"sin(x)", "error 7 at 1"},
      {"x = rand()", "error 13 at 1"},
      {"wait", "error 10 at 1"},
      {"x", "error 10 at 1"},
      {"\n\nx = 1 +\n\n", "error 13 at 3"},
      {"x = 1 + \\\n\\\n &", "error 1 at 3"},
      {"// c\nx = 1 // c\ny = 2", "error 7 at 2"},
      {"x = 1\ny = (2", "error 11 at 2"},
      {"x = [bad]", "error 22 at 1"},
  });
}

TEST(CompileTest, AcceptedOddities) {
  expectPrograms({
      {"", ""},
      {"// only comments\n\n! and more\n", ""},
      {"x = 1", "x"},
      {"$tag y = 1", "y"},
      {"$tag", "$"},
      {"x = (a + b) * 2", "x"},
      {"x = 1 + // comment\n2", "x"},
      {"if (a > (b + 1)) y = 1", "if →2, y, end"},
      {"message(\"a\", 1)", "message"},
      {"wait(10)\nramp({a}, 1, [0:30], [1:00])", "wait, ramp"},
      {"end", "end"},
      {"elseif (x)", "elseif"},
  });
}

TEST(CompileTest, ModelNamesAreRegisteredInSourceOrder) {
  Names names;
  ASSERT_EQ(compile("{a} = {b} + 1\nif ({c} > x) {A} = {pump<i>}", &names),
            "{a}, if →3, {A}, end");
  // Names come in the order the parser meets them, including those in conditions and assignment
  // targets.
  EXPECT_EQ(names.seen, (std::vector<std::string>{"a", "b", "c", "A", "pump<i>"}));
}

TEST(CompileTest, ErrorIsPrintedAsTwoLines) {
  // Errors go to a temporary file that is rewound and read back; the read leaves one byte of the
  // buffer for the terminating zero.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Diagnostics diag(out);
  CompileContext ctx{diag};
  EXPECT_EQ(compileSource("x = 1\n\nif (x\n", ctx), nullptr);
  std::rewind(out);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "Error: Unmatched brackets in statement.\nAt line: 3\n");
  EXPECT_EQ(diag.lastErrorMessage(), "Unmatched brackets in statement.");
}

TEST(CompileTest, StreamIsRewindableAfterCompiling) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("x = 1\n", f);
  std::rewind(f);
  Diagnostics diag(nullptr);
  CompileContext ctx{diag};
  // After compileProgram reads the open stream, it must not be at end of file, and rewinding must
  // give its first line again.
  auto p = compileProgram(f, ctx);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(std::feof(f));
  std::rewind(f);
  char line[16] = {};
  EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "x = 1\n");
  std::fclose(f);
}

TEST(CompileTest, DumpShowsExpressionsAndLinks) {
  Diagnostics diag(nullptr);
  CompileContext ctx{diag};
  auto p = compileSource("while ({t} < 10)\n  {t} = {t} + 1\nend\n", ctx);
  ASSERT_NE(p, nullptr);
  // Each dump line holds index, source line and statement; the goto added to close the loop has
  // line -1, and the end names its opener's index.
  EXPECT_EQ(dumpProgram(*p),
            "0 L1 while ((< {t} 10)) →3\n"
            "1 L2 {t} ((+ {t} 1))\n"
            "2 L-1 goto →0\n"
            "3 L3 end opener=0 loop\n");
}

}  // namespace
}  // namespace compiler
