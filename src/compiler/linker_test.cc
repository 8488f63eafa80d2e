// The linear linker against the literal transcription of the passes, over
// many generated scripts.
#include "compiler/linker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <string>

#include "compiler/compile_driver.h"

namespace compiler {
namespace {

// Generates scripts rich in what the linker has to get right: nested blocks
// of every kind, elseif chains, bodies on the opener's line, gotos and
// labels, breaks, stray ends and elses, and now and then a missing end.
class ScriptGenerator {
 public:
  explicit ScriptGenerator(unsigned seed) : rng_(seed) {}

  std::string script() {
    out_.clear();
    labels_ = 0;
    int n = 1 + pick(12);
    for (int i = 0; i < n; ++i) statement(0);
    return out_;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  void line(const std::string& s) { out_ += s + "\n"; }

  std::string simple() {
    switch (pick(6)) {
      case 0: return "x = x + 1";
      case 1: return "{m} = 2";
      case 2: return "wait(1)";
      case 3: return "break";
      case 4: return "stop";
      default: return "message(\"m\")";
    }
  }

  std::string opener() {
    static const char* kOpeners[] = {"if (a)",    "while (b)",    "for (3)", "forlist ({l}, i)",
                                     "every (5)", "at ([10])",    "after (2)", "when ({w} > 1)"};
    return kOpeners[pick(8)];
  }

  void body(int depth) {
    int n = pick(3);
    for (int i = 0; i < n; ++i) statement(depth + 1);
  }

  void statement(int depth) {
    int kind = depth > 3 ? pick(3) : pick(12);
    switch (kind) {
      case 0:
      case 1:
        line(simple());
        return;
      case 2:
        if (chance(50)) {
          line("label L" + std::to_string(labels_++));
        } else {
          // Mostly a label already written or written later; now and then
          // one that never comes.
          line("goto l" + std::to_string(chance(85) ? pick(labels_ + 2) : 1000));
        }
        return;
      case 3:  // a body on the opener's own line
        line(opener() + " " + simple());
        return;
      case 4: {  // an if chain
        line("if (a)");
        body(depth);
        int elseifs = pick(3);
        for (int i = 0; i < elseifs; ++i) {
          line(chance(30) ? "elseif (c) " + simple() : "elseif (c)");
          body(depth);
        }
        if (chance(60)) {
          line(chance(30) ? "else " + simple() : "else");
          body(depth);
        }
        if (!chance(3)) line("end");
        return;
      }
      case 5:  // one-line if followed by an else chain on later lines
        line("if (a) " + simple());
        if (chance(50)) {
          line("else " + simple());
        } else {
          line("elseif (d) " + simple());
        }
        if (chance(50)) line("end");
        return;
      case 6:
        if (chance(8)) {
          static const char* kStray[] = {"end", "else", "end " , "break "};
          int k = pick(4);
          // A stray end or else, or a statement that cannot take a body on
          // its line followed by one.
          line(k < 2 ? kStray[k] : std::string(kStray[k]) + simple());
          return;
        }
        [[fallthrough]];
      default:
        line(opener());
        body(depth);
        if (!chance(3)) line("end");
        return;
    }
  }

  std::mt19937 rng_;
  std::string out_;
  int labels_ = 0;
};

std::string link(const std::string& source, bool reference) {
  Diagnostics diag(nullptr);
  CompileContext ctx{diag};
  ctx.referenceLinker = reference;
  auto p = compileSource(source, ctx);
  if (!p) {
    return "error " + std::to_string(diag.lastErrorCode()) + " at " +
           std::to_string(diag.lastErrorLine());
  }
  return dumpProgram(*p);
}

TEST(LinkerTest, LinearLinkerMatchesTheLiteralPasses) {
  ScriptGenerator gen(20261215);
  int compiled = 0, failed = 0;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 4000; ++i) {
    std::string script = gen.script();
    std::string fast = link(script, false);
    std::string reference = link(script, true);
    ASSERT_EQ(fast, reference) << "script:\n" << script;
    bool error = fast.rfind("error", 0) == 0;
    (error ? failed : compiled)++;
    if (error) outcomes[fast.substr(0, fast.find(" at"))]++;
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(compiled, 800);
  for (const char* e : {"error 7", "error 16", "error 18", "error 20", "error 21"}) {
    EXPECT_GT(outcomes[e], 20) << e;
  }
}

std::string verdict(const std::string& source, bool checkOnly) {
  Diagnostics diag(nullptr);
  CompileContext ctx{diag};
  ctx.checkOnly = checkOnly;
  auto p = compileSource(source, ctx);
  if (!p) {
    return "error " + std::to_string(diag.lastErrorCode()) + " at " +
           std::to_string(diag.lastErrorLine());
  }
  return "compiled";
}

// Expressions of random tokens, most of them wrong: brackets, lists,
// functions, command words, signs and operators of every level.
std::string randomExpressions(std::mt19937& rng) {
  static const char* kPieces[] = {"a",       "1",  "2.5", "\"t\"", "{m}", "sin", "atan2", "rand",
                                  "message", "+",  "-",   "*",     "/",   "^",   "==",    "<",
                                  "&&",      "||", "(",   "(",     ")",   ")",   ",",     ","};
  std::string out;
  const int lines = 1 + static_cast<int>(rng() % 6);
  for (int l = 0; l < lines; ++l) {
    const bool command = rng() % 2 == 0;
    out += command ? "message(" : "x = ";
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      out += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      out += ' ';
    }
    out += command ? ")\n" : "\n";
  }
  return out;
}

// The check-only compile (`vrk -parse`) keeps an outline of the statements
// and marks instead of expression trees; its verdict, error and line must
// be those of the full compile.
TEST(LinkerTest, CheckOnlyGivesTheFullVerdict) {
  ScriptGenerator gen(20261216);
  std::mt19937 rng(20261216);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 4000; ++i) {
    std::string script = gen.script();
    std::string full = verdict(script, false);
    ASSERT_EQ(verdict(script, true), full) << "script:\n" << script;
    std::string expressions = randomExpressions(rng);
    std::string fullExpr = verdict(expressions, false);
    ASSERT_EQ(verdict(expressions, true), fullExpr) << "script:\n" << expressions;
    outcomes[full.substr(0, full.find(" at"))]++;
    outcomes[fullExpr.substr(0, fullExpr.find(" at"))]++;
  }
  for (const char* e : {"compiled", "error 7", "error 16", "error 18", "error 20", "error 21",
                        "error 11", "error 12", "error 13"}) {
    EXPECT_GT(outcomes[e], 20) << e;
  }
}

// Blocks with breaks, elses and gotos, `n` times over.
std::string blocks(int n) {
  std::string script;
  for (int i = 0; i < n; ++i) {
    script += "label L" + std::to_string(i) + "\nwhile (a)\nif (b)\nbreak\nelse\nx = 1\nend\n";
    script += "goto L" + std::to_string(i) + "\nend\n";
  }
  return script;
}

// The CPU time of this thread: time the machine gives to other work while
// the compile waits for a core does not count, so a busy machine cannot make
// the larger script look quadratic.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double bestCompileSeconds(const std::string& script) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    Diagnostics diag(nullptr);
    CompileContext ctx{diag};
    const double start = threadSeconds();
    auto p = compileSource(script, ctx);
    const double elapsed = threadSeconds() - start;
    EXPECT_NE(p, nullptr);
    best = std::min(best, elapsed);
  }
  return best;
}

TEST(LinkerTest, CompileTimeGrowsLinearly) {
  // Four times the script must take about four times as long; the literal
  // passes would take sixteen. The bound leaves room for a busy machine.
  double small = bestCompileSeconds(blocks(4000));
  double large = bestCompileSeconds(blocks(16000));
  EXPECT_LT(large, small * 9) << small << " s against " << large << " s";
}

}  // namespace
}  // namespace compiler
