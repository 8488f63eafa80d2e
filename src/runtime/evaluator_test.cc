// Evaluation of expressions without a model: constants, script variables,
// operators and built-ins.
#include "runtime/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "compiler/compile_driver.h"
#include "runtime/run_context.h"
#include "runtime/variable_access.h"
#include "simlink/variable_table.h"

namespace runtime {
namespace {

// One run as the tests of this file see it: every expression is compiled
// into a program of its own and evaluated by a run of that program, and the
// state a run carries from one evaluation to the next (variables, rand, the
// warnings given) goes on from the previous expression's run.
struct TestRun {
  simlink::Session session;
  simlink::VariableTable table;
  simlink::SimClock clock{session};
  std::vector<std::unique_ptr<compiler::Program>> programs;
  std::unique_ptr<RunContext> run;

  RunContext& start(std::unique_ptr<compiler::Program> program) {
    auto next = std::make_unique<RunContext>(*program, session, table, clock);
    if (run) {
      next->randState = run->randState;
      next->secretsWarned = run->secretsWarned;
    }
    programs.push_back(std::move(program));
    run = std::move(next);
    return *run;
  }
  RunContext& current() {
    if (!run) start(std::make_unique<compiler::Program>());
    return *run;
  }
};

TestRun& testRun() {
  static TestRun* r = new TestRun();
  return *r;
}

// The value of `expr`, compiled as the right side of an assignment.
std::string eval(const std::string& expr) {
  std::ostringstream sink;
  compiler::Diagnostics diag(stdout);
  compiler::CompileContext ctx{diag, &testRun().table};
  auto program = compiler::compileSource("zz = " + expr + "\n", ctx);
  if (!program || program->head() == nullptr) return "compile error";
  const compiler::ExprTree* tree = program->head()->statement.at(0);
  RunContext& run = testRun().start(std::move(program));
  return evaluate(run, tree->root.get()).describe();
}

void assign(const char* name, const Value& v) {
  compiler::Token t;
  t.kind = compiler::kIdentifier;
  t.text = name;
  setVariable(testRun().current(), t, v);
}

std::optional<std::string> expandName(std::string_view name) {
  return runtime::expandName(testRun().current(), name);
}

TEST(EvaluatorTest, Arithmetic) {
  const std::pair<const char*, const char*> cases[] = {
      {"1 + 2", "real:3 (3)"},
      {"7 / 2", "real:3.5 (3)"},
      {"-5", "int:-5"},
      {"-(2.5)", "real:-2.5 (-2)"},
      {"+4", "int:4"},
      {"5 / 0", "int:0"},
      {"5 / 0.0", "int:0"},
      {"2 ^ 10", "real:1024 (1024)"},
      {"0.5 and 1", "int:1"},
      {"0 or 0", "int:0"},
      {"\"abc\" == \"abc\"", "int:1"},
      {"\"abc\" == \"ABC\"", "int:0"},
      {"\"abc\" != \"ABC\"", "int:1"},
      {"\"10\" == 10", "int:1"},
      {"\"x\" == 0", "int:1"},
      {"\"a\" < \"b\"", "int:0"},
      {"\"1\" + \"2\"", "real:3 (3)"},
      {"3 >= 3", "int:1"},
      {"3 > 3", "int:0"},
  };
  for (auto& [expr, want] : cases) EXPECT_EQ(eval(expr), want) << expr;
}

TEST(EvaluatorTest, Builtins) {
  setenv("VRK_TEST_GETENV", "42abc", 1);
  unsetenv("VRK_TEST_UNSET");
  const std::pair<const char*, const char*> cases[] = {
      {"int(2.7)", "real:2 (2)"},
      {"int(-2.7)", "real:-2 (-2)"},
      {"int(3000000000)", "real:-1294967296 (-1294967296)"},
      {"mod(-7, 3)", "real:-1 (-1)"},
      {"mod(7, -3)", "real:1 (1)"},
      {"atan2(1, 0)", "real:1.5707963267948966 (1)"},
      {"atan2(1)", "real:1.5707963267948966 (1)"},
      {"pow(3)", "real:1 (1)"},
      {"pow(2, 3)", "real:8 (8)"},
      {"hypot(3, 4)", "real:5 (5)"},
      {"abs(-2)", "real:2 (2)"},
      {"sqrt(-1) == sqrt(-1)", "int:0"},
      {"sqrt(-1) != 0", "int:1"},
      {"int(sqrt(-1))", "real:0 (0)"},
      {"getenv(\"VRK_TEST_GETENV\")", "str:\"42abc\" (42, 42)"},
      {"getenv(\"VRK_TEST_UNSET\")", "str:\"\" (0, 0)"},
      {"getenv(5)", "str:\"\" (0, 0)"},
      {"getenv(1, \"VRK_TEST_GETENV\")", "str:\"42abc\" (42, 42)"},
  };
  for (auto& [expr, want] : cases) EXPECT_EQ(eval(expr), want) << expr;
  EXPECT_EQ(eval("sin(1 + 2)"), eval("sin(3)"));
}

// The network's secret settings never reach a script: each reads as an
// empty text, with one warning per name however often it is read.
TEST(EvaluatorTest, GetenvKeepsTheNetworkSecrets) {
  const char* secrets[] = {"SIMRIG_NATS_TOKEN", "SIMRIG_NATS_PASSWORD", "SIMRIG_NATS_CREDS"};
  for (const char* name : secrets) setenv(name, "s3cret", 1);
  setenv("SIMRIG_NATS_USER", "alice", 1);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    for (const char* name : secrets) {
      EXPECT_EQ(eval("getenv(\"" + std::string(name) + "\")"), "str:\"\" (0, 0)") << name;
      EXPECT_EQ(eval("getenv(1, \"" + std::string(name) + "\")"), "str:\"\" (0, 0)") << name;
    }
  }
  // Not a secret, and not the same name in another case.
  EXPECT_EQ(eval("getenv(\"SIMRIG_NATS_USER\")"), "str:\"alice\" (0, 0)");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "vrk: getenv(\"SIMRIG_NATS_TOKEN\") is a secret setting and reads as an empty text\n"
            "vrk: getenv(\"SIMRIG_NATS_PASSWORD\") is a secret setting and reads as an empty text\n"
            "vrk: getenv(\"SIMRIG_NATS_CREDS\") is a secret setting and reads as an empty text\n");
  // Still in the environment, for the peers this process starts.
  for (const char* name : secrets) {
    EXPECT_STREQ(std::getenv(name), "s3cret");
    unsetenv(name);
  }
  unsetenv("SIMRIG_NATS_USER");
}

TEST(EvaluatorTest, RandIsTheSameSequenceInEveryRun) {
  testRun().current().randState = 1;  // a fresh run's
  EXPECT_EQ(eval("rand(0)"), "real:41 (41)");
  EXPECT_EQ(eval("rand(0)"), "real:18467 (18467)");
  EXPECT_EQ(eval("rand(0)"), "real:6334 (6334)");
}

TEST(EvaluatorTest, ScriptVariablesAndNames) {
  assign("y", Value::integer(2));
  EXPECT_EQ(eval("y + 1"), "real:3 (3)");
  assign("y", Value::string("abc"));
  EXPECT_EQ(eval("y"), "str:\"abc\" (0, 0)");
  EXPECT_EQ(eval("nosuchvariable"), "int:0");
  EXPECT_EQ(eval("TIME"), "real:0 (0)");

  assign("i", Value::integer(3));
  assign("x", Value::real(0.5));
  assign("s", Value::string("<s>"));
  EXPECT_EQ(expandName("pump<i>.speed").value_or("?"), "pump3.speed");
  EXPECT_EQ(expandName("a<x>").value_or("?"), "a0.5");
  EXPECT_EQ(expandName("a<b").value_or("?"), "a<b");
  EXPECT_EQ(expandName("a<unknownvar>").value_or("?"), "a0");
  assign("n", Value::string("<i>"));
  EXPECT_EQ(expandName("v<n>").value_or("?"), "v3");     // a value holding a reference
  EXPECT_EQ(expandName("v<<n>>").value_or("?"), "v0>");  // the first ">" closes the first "<"
  EXPECT_EQ(expandName("<i><i>").value_or("?"), "33");
  EXPECT_FALSE(expandName("a<s>").has_value());  // refers to itself: refused
  EXPECT_FALSE(expandName(std::string(256, 'a')).has_value());
  EXPECT_TRUE(expandName(std::string(255, 'a')).has_value());
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// The numeric path must give what the general evaluator gives, to the last
// bit and in the same kind, for every expression it accepts; and it must
// refuse every expression whose value could depend on more than numeric
// views (strings compared as texts, unary operators keeping an integer,
// names read from the model or the clock, functions).
TEST(EvaluatorTest, NumericPathGivesWhatEvaluateGives) {
  assign("na", Value::integer(7));
  assign("nr", Value::real(2.5));
  assign("nbig", Value::real(3e9));
  assign("ns", Value::string("12abc"));
  assign("nt", Value::string("12abc"));
  assign("nnan", Value::real(std::nan("")));
  assign("nmin", Value::integer(INT32_MIN));
  struct Case {
    const char* expr;
    ExprShape shape;
  };
  const Case cases[] = {
      {"na + 1", ExprShape::kNumeric},
      {"1 + na", ExprShape::kNumeric},
      {"nr * na - 3", ExprShape::kNumeric},
      {"na / 0", ExprShape::kNumeric},
      {"na / nunset", ExprShape::kNumeric},
      {"nunset + 1", ExprShape::kNumeric},
      {"nbig + 0", ExprShape::kNumeric},
      {"nbig * nbig * nbig * nbig * nbig * nbig * nbig * nbig * nbig * nbig * nbig",
       ExprShape::kNumeric},
      {"nmin - 1", ExprShape::kNumeric},
      {"na == 7", ExprShape::kNumeric},
      {"ns == 12", ExprShape::kNumeric},
      {"ns + 1", ExprShape::kNumeric},
      {"ns < nt", ExprShape::kNumeric},
      {"na < nr and nr < 3", ExprShape::kNumeric},
      {"na > nr or 0", ExprShape::kNumeric},
      {"(na + nr) ^ 2", ExprShape::kNumeric},
      {"nnan == nnan + 0", ExprShape::kNumeric},
      {"nnan == nnan", ExprShape::kGeneral},
      {"nnan != 1", ExprShape::kNumeric},
      {"nnan and 1", ExprShape::kNumeric},
      {"nnan + 1", ExprShape::kNumeric},
      {"na >= 7 + nr - nr", ExprShape::kNumeric},
      {"5", ExprShape::kNumeric},
      {"2.5", ExprShape::kNumeric},
      {"ns == nt", ExprShape::kGeneral},
      {"ns != nt", ExprShape::kGeneral},
      {"na", ExprShape::kGeneral},
      {"ns", ExprShape::kGeneral},
      {"-na + 1", ExprShape::kGeneral},
      {"sin(na) + 1", ExprShape::kGeneral},
      {"time + 1", ExprShape::kGeneral},
      {"\"3\" + 1", ExprShape::kGeneral},
  };
  for (const Case& c : cases) {
    compiler::Diagnostics diag(stdout);
    compiler::CompileContext ctx{diag, &testRun().table};
    auto program = compiler::compileSource(std::string("zz = ") + c.expr + "\n", ctx);
    ASSERT_TRUE(program && program->head() != nullptr) << c.expr;
    const compiler::ExprNode* root = program->head()->statement.at(0)->root.get();
    RunContext& run = testRun().start(std::move(program));
    EXPECT_EQ(classifyExpression(root), c.shape) << c.expr;
    if (c.shape != ExprShape::kNumeric) continue;
    // Twice: the first pass binds the names, the second reads the bindings.
    for (int pass = 0; pass < 2; ++pass) {
      const Value want = evaluate(run, root);
      const Number got = evaluateNumeric(run, root);
      EXPECT_EQ(got.toValue().describe(), want.describe()) << c.expr;
      EXPECT_EQ(got.intView(), want.intValue) << c.expr;  // what an assignment stores
      EXPECT_TRUE(modelFetchOk(run)) << c.expr;
    }
  }
}

// A tree deeper than the numeric path's bound is left to evaluate(), so the
// path's own recursion stays bounded whatever the script holds.
TEST(EvaluatorTest, NumericPathLeavesDeepTreesAlone) {
  auto shapeOf = [](int terms) {
    std::string expr = "1";
    for (int i = 0; i < terms; ++i) expr += " + 1";
    compiler::Diagnostics diag(stdout);
    compiler::CompileContext ctx{diag, &testRun().table};
    auto program = compiler::compileSource("zz = " + expr + "\n", ctx);
    return classifyExpression(program->head()->statement.at(0)->root.get());
  };
  EXPECT_EQ(shapeOf(kNumericDepthMax), ExprShape::kNumeric);
  EXPECT_EQ(shapeOf(kNumericDepthMax + 1), ExprShape::kGeneral);
  EXPECT_EQ(shapeOf(100000), ExprShape::kGeneral);
}

}  // namespace
}  // namespace runtime
