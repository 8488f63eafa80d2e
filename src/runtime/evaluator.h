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

#include "compiler/expr_tree.h"
#include "runtime/value.h"

namespace runtime {

class RunContext;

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
