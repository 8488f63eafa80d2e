// Expression evaluation with the prefetch of model variables.
#include "runtime/evaluator.h"

#include <cmath>
#include <optional>
#include <vector>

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

// Trees deeper than this are walked with a stack of their own instead of
// the call stack: a line of 300,000 terms compiles to a tree that deep, and
// recursing over it overflowed the process's stack. Shallower trees, nearly
// all of them, keep the plain recursion and pay one counter for the limit.
constexpr int kRecursionMax = 2000;

void prefetchDeep(RunContext& run, const ExprNode* root);

// Post-order over left and right (list elements behind nextArg are not
// visited: a function's second argument is read at its leaf).
void prefetch(RunContext& run, const ExprNode* n, int depth) {
  if (n == nullptr) return;
  if (depth >= kRecursionMax) return prefetchDeep(run, n);
  prefetch(run, n->left.get(), depth + 1);
  prefetch(run, n->right.get(), depth + 1);
  if (n->token.kind == compiler::kModelName) prefetchModelVariable(run, n->token);
}

// The same post-order as prefetch(), on a heap stack.
void prefetchDeep(RunContext& run, const ExprNode* root) {
  struct Frame {
    const ExprNode* node;
    int stage;  // 0: left next, 1: right next, 2: the node itself
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ExprNode* n = f.node;
    if (f.stage < 2) {
      const ExprNode* child = f.stage == 0 ? n->left.get() : n->right.get();
      ++f.stage;  // before the push, which may move the frame
      if (child != nullptr) stack.push_back({child, 0});
      continue;
    }
    stack.pop_back();
    if (n->token.kind == compiler::kModelName) prefetchModelVariable(run, n->token);
  }
}

// An operator node of one or two operands (not a function call, not a leaf).
bool isOperatorNode(const ExprNode& n) {
  return n.token.kind == compiler::kCompiled && n.token.opCode != compiler::kOpFunction;
}

// A leaf, a function call or no node at all: what evaluateNode() computes
// without evaluating operands itself.
Value evaluateLeaf(RunContext& run, const ExprNode* n) {
  if (n == nullptr) return Value::zero();
  const Token& t = n->token;
  if (t.kind == compiler::kIdentifier) return readVariableBound(run, t, run.bindingOf(*n));
  if (t.kind != compiler::kCompiled) return readVariable(run, t);
  return callBuiltin(run, t.index, n->right.get());
}

// An operator applied to its operands' values (L unused when unary).
Value combine(int op, bool binary, const Value& L, const Value& R) {
  if (binary && L.isString() && R.isString() && (op == compiler::kOpEq || op == compiler::kOpNe)) {
    const bool same = L.text == R.text;
    return (op == compiler::kOpEq ? same : !same) ? Value::truth() : Value::zero();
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
  return applyBinary(op, l, r).toValue();
}

// evaluateNode() on a heap stack: operands in the same order (left, then
// right), so model reads and function calls happen as they would.
Value evaluateDeep(RunContext& run, const ExprNode* root) {
  struct Frame {
    const ExprNode* node;
    int stage;  // 0: start, 1: left done, 2: right done
    Value left;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, Value()});
  Value result;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ExprNode* n = f.node;
    if (f.stage == 0) {
      if (n == nullptr || !isOperatorNode(*n)) {
        result = evaluateLeaf(run, n);
        stack.pop_back();
        continue;
      }
      f.stage = 1;
      if (n->left != nullptr) {
        stack.push_back({n->left.get(), 0, Value()});
        continue;
      }
    }
    if (f.stage == 1) {
      if (n->left != nullptr) f.left = std::move(result);
      f.stage = 2;
      stack.push_back({n->right.get(), 0, Value()});
      continue;
    }
    result = combine(n->token.opCode, n->left != nullptr, f.left, result);
    stack.pop_back();
  }
  return result;
}

Value evaluateNode(RunContext& run, const ExprNode* n, int depth) {
  if (n == nullptr || !isOperatorNode(*n)) return evaluateLeaf(run, n);
  if (depth >= kRecursionMax) return evaluateDeep(run, n);
  const bool binary = n->left != nullptr;
  Value L = binary ? evaluateNode(run, n->left.get(), depth + 1) : Value();
  Value R = evaluateNode(run, n->right.get(), depth + 1);
  return combine(n->token.opCode, binary, L, R);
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
  prefetch(run, node, 0);
  Value v = evaluateNode(run, node);
  run.variables.clearFetched();
  return v;
}

Value evaluateNode(RunContext& run, const ExprNode* n) {
  return evaluateNode(run, n, 0);
}

namespace {

bool isBinaryOperator(int op) {
  switch (op) {
    case compiler::kOpAdd:
    case compiler::kOpSub:
    case compiler::kOpDiv:
    case compiler::kOpMul:
    case compiler::kOpPow:
    case compiler::kOpEq:
    case compiler::kOpNe:
    case compiler::kOpLt:
    case compiler::kOpLe:
    case compiler::kOpGt:
    case compiler::kOpGe:
    case compiler::kOpAnd:
    case compiler::kOpOr:
      return true;
    default:
      return false;
  }
}

bool isNumberConstant(const ExprNode& n) {
  return n.token.kind == compiler::kIntegerConstant || n.token.kind == compiler::kRealConstant;
}

// A leaf that reads a script variable through its binding slot: it may hold
// a string, whose numeric view is all a binary operator takes from it.
bool isPlainName(const ExprNode& n) {
  return n.token.kind == compiler::kIdentifier && n.slot != compiler::kNoSlot &&
         !isClockName(n.token.text);
}

bool isNumericBinary(const ExprNode& n) {
  return n.token.kind == compiler::kCompiled && n.left != nullptr && n.right != nullptr &&
         isBinaryOperator(n.token.opCode);
}

// Bounded recursion: a tree deeper than the bound is left to evaluate().
bool numericSubtree(const ExprNode& n, int depth) {
  if (isNumberConstant(n) || isPlainName(n)) return true;
  if (depth >= kNumericDepthMax || !isNumericBinary(n)) return false;
  const int op = n.token.opCode;
  if ((op == compiler::kOpEq || op == compiler::kOpNe) && isPlainName(*n.left) &&
      isPlainName(*n.right)) {
    return false;
  }
  return numericSubtree(*n.left, depth + 1) && numericSubtree(*n.right, depth + 1);
}

double numericView(RunContext& run, const ExprNode* n);

// A leaf's numeric view in place, an operator node by the recursive call:
// most numeric expressions are one operator over two leaves.
[[gnu::always_inline]] inline double operandView(RunContext& run, const ExprNode* n) {
  const Token& t = n->token;
  switch (t.kind) {
    case compiler::kIntegerConstant:
      return static_cast<double>(t.intValue);
    case compiler::kRealConstant:
      return t.realValue;
    case compiler::kIdentifier: {
      simlink::ModelVariable** binding = run.bindingOf(*n);
      const simlink::ModelVariable* v = binding != nullptr ? *binding : nullptr;
      if (v == nullptr) return readVariableBound(run, t, binding).realValue;
      return v->valueKind ? v->realValue : 0.0;
    }
    default:
      return numericView(run, n);
  }
}

[[gnu::always_inline]] inline Number applyOperator(RunContext& run, const ExprNode* n) {
  return applyBinary(n->token.opCode, operandView(run, n->left.get()),
                     operandView(run, n->right.get()));
}

// An operator node (the only kind operandView hands on).
double numericView(RunContext& run, const ExprNode* n) {
  return applyOperator(run, n).real;
}

}  // namespace

ExprShape classifyExpression(const ExprNode* root) {
  if (root == nullptr || root->nextArg != nullptr) return ExprShape::kGeneral;
  if (isNumberConstant(*root)) return ExprShape::kNumeric;
  return isNumericBinary(*root) && numericSubtree(*root, 0) ? ExprShape::kNumeric
                                                            : ExprShape::kGeneral;
}

Number evaluateNumeric(RunContext& run, const ExprNode* root) {
  // What evaluate() does around the tree, kept so that the effects on the
  // run are the same: no model variable to fetch, but the marks' generation
  // steps and the fetch counts as done.
  run.modelFetchFailed = false;
  Number result;
  const Token& t = root->token;
  if (t.kind == compiler::kIntegerConstant) {
    result = {static_cast<double>(t.intValue), true};
  } else if (t.kind == compiler::kRealConstant) {
    result = {t.realValue, false};
  } else {
    result = applyOperator(run, root);
  }
  run.variables.clearFetched();
  return result;
}

}  // namespace runtime
