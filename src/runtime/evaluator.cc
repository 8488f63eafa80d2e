// Expression evaluation with the prefetch of model variables.
#include "runtime/evaluator.h"

#include <cmath>
#include <optional>

#include "runtime/run_context.h"
#include "runtime/variable_access.h"
#include "simlink/variable_table.h"

namespace runtime {

using compiler::ExprNode;
using compiler::Token;

namespace {

// Out of line: inlined into prefetch, its frame (a Value on the stack) would
// cost every node of every expression, model variable or not.
[[gnu::noinline]] void prefetchModelVariable(RunContext& run, const Token& token) {
  simlink::VariableTable& table = run.variables;
  simlink::ModelVariable* entry = table.findVariable(token.text);
  if (entry == nullptr) return;
  std::optional<Value> v = queryModelVariable(run, token.text, entry);
  if (!v) {
    run.modelFetchFailed = true;
    return;
  }
  storeValue(*entry, *v);
  table.markFetched(*entry);
}

// Post-order over left and right (list elements behind nextArg are not
// visited: a function's second argument is read at its leaf).
void prefetch(RunContext& run, const ExprNode* n) {
  if (n == nullptr) return;
  prefetch(run, n->left.get());
  prefetch(run, n->right.get());
  if (n->token.kind == compiler::kModelName) prefetchModelVariable(run, n->token);
}

Value compare(bool result) {
  return result ? Value::truth() : Value::zero();
}

}  // namespace

bool modelFetchOk(const RunContext& run) {
  return !run.modelFetchFailed;
}

Value evaluate(RunContext& run, const ExprNode* node) {
  run.modelFetchFailed = false;
  // The subtree being evaluated: the whole expression for a statement, one
  // element for a command's argument. Starting from the list's first element
  // every time would ask the model again for a model variable there (mramp's
  // target, which must not be asked for at all) and leave the variables of
  // the other elements to their leaves.
  prefetch(run, node);
  Value v = evaluateNode(run, node);
  run.variables.clearFetched();
  return v;
}

Value evaluateNode(RunContext& run, const ExprNode* n) {
  if (n == nullptr) return Value::zero();
  const Token& t = n->token;
  if (t.kind == compiler::kIdentifier) return readVariableBound(run, t, run.bindingOf(*n));
  if (t.kind != compiler::kCompiled) return readVariable(run, t);
  const int op = t.opCode;
  if (op == compiler::kOpFunction) return callBuiltin(run, t.index, n->right.get());

  const bool binary = n->left != nullptr;
  Value L = binary ? evaluateNode(run, n->left.get()) : Value();
  Value R = evaluateNode(run, n->right.get());
  if (binary && L.isString() && R.isString() && (op == compiler::kOpEq || op == compiler::kOpNe)) {
    const bool same = L.text == R.text;
    return compare(op == compiler::kOpEq ? same : !same);
  }
  const double l = L.realValue;
  const double r = R.realValue;
  if (!binary) {
    switch (op) {
      case compiler::kOpAdd:
        return R.kind == ValueKind::kInteger ? Value::integer(R.intValue) : Value::real(r);
      case compiler::kOpSub:
        if (R.kind == ValueKind::kInteger) {
          // Two's complement wrap for the most negative integer.
          return Value::integer(
              static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(R.intValue)));
        }
        return Value::real(-r);
      default:
        return Value::zero();
    }
  }
  switch (op) {
    case compiler::kOpAdd:
      return Value::real(l + r);
    case compiler::kOpSub:
      return Value::real(l - r);
    case compiler::kOpDiv:
      return r == 0.0 ? Value::zero() : Value::real(l / r);
    case compiler::kOpMul:
      return Value::real(l * r);
    case compiler::kOpPow:
      return Value::real(std::pow(l, r));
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
      return Value::zero();
  }
}

}  // namespace runtime
