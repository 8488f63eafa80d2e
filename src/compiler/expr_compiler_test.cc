/*
 * Lexes short expression texts, compiles their tokens with compileTokens and compares the tree's
 * prefix form with what is expected, or the word EMPTY or BAD. The cases pin down the unusual
 * operator levels, how signs and function calls bind, comma lists, and inputs that must be
 * rejected because the evaluator could not run them.
 */
#include "compiler/expr_compiler.h"

#include <gtest/gtest.h>

#include "compiler/lexer.h"

namespace compiler {
namespace {

// Compiles an expression written as script text; answers its tree, or
// "EMPTY" / "BAD".
std::string compileExpression(const std::string& text) {
  Diagnostics diag(nullptr);
  Lexer lex(text, diag);
  std::vector<Token> tokens;
  Token t;
  while (lex.readToken(t)) tokens.push_back(t);
  EXPECT_NE(lex.status(), kLexError) << text;
  ExprTree tree;
  switch (compileTokens(tokens, tree)) {
    case ExprError::kEmpty: return "EMPTY";
    case ExprError::kBad: return "BAD";
    case ExprError::kNone: break;
  }
  return describeExpr(tree.root.get());
}

struct ExprCase {
  const char* text;
  const char* tree;
};

void expectTrees(const std::vector<ExprCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(compileExpression(c.text), c.tree) << "expression: " << c.text;
}

TEST(ExprCompilerTest, EachOperatorHasItsOwnLevel) {
  // Each operator is its own pass, tightest first, with + before -: "a - b + d" groups b + d
  // first, giving (- a (+ b d)), while "a - b - c" stays left-associative.
  expectTrees({
      {"a - b + d", "(- a (+ b d))"},
      {"a / b * d", "(/ a (* b d))"},
      {"a * b / d", "(/ (* a b) d)"},
      {"2 ^ 3 ^ 2", "(^ (^ 2 3) 2)"},
      {"a + b * c ^ d", "(+ a (* b (^ c d)))"},
      {"a == b != d", "(!= (== a b) d)"},
      {"a != b == d", "(!= a (== b d))"},
      {"a < b and d or e", "(|| (&& (< a b) d) e)"},
      {"a or b and d", "(|| a (&& b d))"},
      {"a - b - c", "(- (- a b) c)"},
      {"(a - b) + c", "(+ (- a b) c)"},
      {"a >= 1 && {tank.level} le 2.5", "(&& (>= a 1) (<= {tank.level} 2.5))"},
  });
}

TEST(ExprCompilerTest, UnarySigns) {
  // A sign applies only to a numeric operand after nothing, an operator, "(" or ","; in "- - a"
  // the first sign has no operand and the binary pass rejects it.
  expectTrees({
      {"-2 ^ 2", "(^ (- 2) 2)"},
      {"2 * -3", "(* 2 (- 3))"},
      {"2 - -3", "(- 2 (- 3))"},
      {"+a", "(+ a)"},
      {"- - a", "BAD"},
      {"-\"t\"", "BAD"},
      {"3 - \"t\"", "(- 3 \"t\")"},
      {"(-a)", "(- a)"},
      {"f(-1, -2)", "BAD"},  // f is a plain name: two operands side by side
      {"atan2(-1, -2)", "(atan2 (- 1), (- 2))"},
  });
}

TEST(ExprCompilerTest, Functions) {
  // Functions are applied before signs, so "sin -x" gives sin an operator as its argument and
  // fails.
  expectTrees({
      {"sin x", "(sin x)"},
      {"sin(x)", "(sin x)"},
      {"sin(a + b) * 2", "(* (sin (+ a b)) 2)"},
      {"-sin(x)", "(- (sin x))"},
      {"atan2(y + 1, x)", "(atan2 (+ y 1), x)"},
      {"sin -x", "BAD"},
      {"x + rand()", "BAD"},
      {"rand(0)", "(rand 0)"},
      {"getenv(\"HOME\")", "(getenv \"HOME\")"},
      {"sin sin x", "BAD"},
  });
}

TEST(ExprCompilerTest, NothingUnevaluableGetsThrough) {
  expectTrees({
      {"rand()", "BAD"},            // a bare function name has no value
      {"sin cos", "BAD"},           // nor does a function applied to one
      {"wait(5)", "BAD"},           // a command word is no function
      {"1 + ramp(2)", "BAD"},
      {"()", "BAD"},
      {"(,)", "BAD"},
      {"(a,)", "BAD"},
      {"a,", "BAD"},
      {", a", "BAD"},
  });
}

TEST(ExprCompilerTest, BracketsAndLists) {
  // In "(a, b), c" the bracketed list already chains b, so c is dropped.
  expectTrees({
      {"((a))", "a"},
      {"(a)(b)", "BAD"},
      {"a b", "BAD"},
      {"a, b, d", "a, b, d"},
      {"{plant.list}, item", "{plant.list}, item"},
      {"(a, b), c", "a, b"},  // the bracketed list keeps its chain; c is dropped
      {"() a", "a"},
      {"x", "x"},
      {"{m}", "{m}"},
      {"5", "5"},
      {"2.5", "2.5"},
      {"\"t\"", "\"t\""},
      {"a + (b", "BAD"},
      {"", "EMPTY"},
      {"+", "BAD"},
      {"a +", "BAD"},
      {"* a", "BAD"},
  });
}

}  // namespace
}  // namespace compiler
