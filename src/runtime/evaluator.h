// The expression evaluator: computes a compiled expression into a Value
// each time a statement runs.
//
// Before it evaluates, it fetches fresh values for the model variables that
// the expression names, one blocking value query per occurrence (the
// prefetch), and marks their table entries as fetched for this evaluation;
// the leaves then read from the marks. All marks are cleared when the
// evaluation ends, by one step of the table's generation count, so the end
// of an evaluation costs the same whatever the size of the table. A blocking
// query dispatches events, so an evaluation may run inside another (a timer
// callback evaluating a timed block's condition): the inner one clears the
// outer one's marks, and the outer one then asks again at its leaves.
//
// The language's own arithmetic: binary arithmetic always yields a real;
// only unary plus and minus keep an integer; division by zero yields 0; two
// strings compare as texts (exact) for == and != only, numerically
// otherwise; "and" and "or" test the real views, both operands evaluated.
// NaN follows IEEE comparisons (every comparison false except !=) and counts
// as true in "and" and "or", since it is not equal to 0.
#pragma once

#include <cmath>
#include <cstdint>

#include "compiler/expr_tree.h"
#include "runtime/value.h"

namespace runtime {

class RunContext;

/// The result of a numeric expression: a real, or an integer (a comparison,
/// "and", "or", a division by zero), held in `real` either way.
struct Number {
  double real = 0.0;
  bool integer = true;

  /// The integer view a Value of this number has.
  std::int32_t intView() const {
    return integer ? static_cast<std::int32_t>(real) : truncateToInt32(real);
  }
  Value toValue() const {
    return integer ? Value::integer(static_cast<std::int32_t>(real)) : Value::real(real);
  }
};

/// The result of binary operator `op` on two numeric views: what every
/// binary node gives unless both operands are strings under == or !=.
/// Inline: the numeric path evaluates one per operator node.
[[gnu::always_inline]] inline Number applyBinary(int op, double l, double r) {
  const auto compare = [](bool result) { return Number{result ? 1.0 : 0.0, true}; };
  switch (op) {
    case compiler::kOpAdd:
      return {l + r, false};
    case compiler::kOpSub:
      return {l - r, false};
    case compiler::kOpDiv:
      return r == 0.0 ? Number{} : Number{l / r, false};
    case compiler::kOpMul:
      return {l * r, false};
    case compiler::kOpPow:
      return {std::pow(l, r), false};
    case compiler::kOpEq:
      return compare(l == r);
    case compiler::kOpNe:
      return compare(l != r);
    case compiler::kOpLt:
      return compare(l < r);
    case compiler::kOpLe:
      return compare(l <= r);
    case compiler::kOpGt:
      return compare(l > r);
    case compiler::kOpGe:
      return compare(l >= r);
    case compiler::kOpAnd:
      return compare(l != 0.0 && r != 0.0);
    case compiler::kOpOr:
      return compare(l != 0.0 || r != 0.0);
    default:
      return {};
  }
}

/// How a statement's expression is evaluated. kNumeric: the root is a
/// number constant or a binary operator, and the tree holds only number
/// constants, plain script names (not "time" or "status") and binary
/// operators, with == and != never between two names (two strings compare
/// as texts) and no deeper than kNumericDepthMax. Such an expression names
/// no model variable, calls nothing, never dispatches events and never
/// makes a string, so evaluateNumeric gives exactly what evaluate gives,
/// without Values in between. kUnknown: not looked at yet.
enum class ExprShape : std::uint8_t { kUnknown = 0, kNumeric, kGeneral };
inline constexpr int kNumericDepthMax = 32;

/// The shape of the expression rooted at `root` (null: kGeneral).
ExprShape classifyExpression(const compiler::ExprNode* root);

/// Evaluates an expression that classifyExpression found kNumeric; the same
/// result and the same effects on the run as evaluate().
Number evaluateNumeric(RunContext& run, const compiler::ExprNode* root);

/// Evaluates `node` after prefetching the model variables of its subtree
/// (for a statement the whole expression, for a command one argument).
/// Never fails: a model variable that cannot be read counts as 0 and
/// clears modelFetchOk.
Value evaluate(RunContext& run, const compiler::ExprNode* node);

/// The recursive step: the value of one node, without a prefetch.
Value evaluateNode(RunContext& run, const compiler::ExprNode* node);

/// Built-in function `number` (0..20) with its first-argument node.
Value callBuiltin(RunContext& run, int number, const compiler::ExprNode* firstArg);

/// True when no prefetch of the run's last evaluation failed.
bool modelFetchOk(const RunContext& run);

}  // namespace runtime
