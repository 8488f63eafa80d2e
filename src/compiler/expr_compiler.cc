// Expression compiler: bracket sweeps and the four reduction passes.
#include "compiler/expr_compiler.h"

#include <memory>

namespace compiler {

namespace {

using NodePtr = std::unique_ptr<ExprNode>;
using Items = std::vector<NodePtr>;

bool isOperand(const ExprNode& n) {
  switch (n.token.kind) {
    case kIdentifier:
    case kModelName:
    case kIntegerConstant:
    case kRealConstant:
    case kTextConstant:
    case kCompiled:
      return true;
    default:
      return false;
  }
}

bool isNumericOperand(const ExprNode& n) { return isOperand(n) && n.token.kind != kTextConstant; }
bool isArgument(const ExprNode& n) { return isOperand(n) || n.token.kind == kCallWord; }

// The binary levels, tightest first; each runs as a pass of its own.
constexpr int kBinaryLevels[] = {kOpPow, kOpMul, kOpDiv, kOpAdd, kOpSub, kOpEq,  kOpNe,
                                 kOpLt,  kOpLe,  kOpGt,  kOpGe,  kOpAnd, kOpOr};
static_assert(sizeof kBinaryLevels / sizeof kBinaryLevels[0] == 13, "thirteen binary levels");

// Each pass compacts the range [begin, end) of `items` in place in one
// left-to-right sweep and answers the new end; "the item before" is the last
// item already kept, exactly as in a reduction on a linked list. No pass
// allocates: expressions are compiled once per statement of scripts that may
// have a million lines.

// function-application: CallWord argument
bool applyFunctions(Items& items, std::size_t begin, std::size_t& end) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (items[i]->token.kind != kCallWord) {
      items[out++] = std::move(items[i]);
      continue;
    }
    if (i + 1 >= end || !isArgument(*items[i + 1])) return false;
    // A command word would be applied like a function but has no value, and
    // its operator code would make it run as a unary plus: reject it here.
    if (items[i]->token.opCode != kOpFunction) return false;
    NodePtr fn = std::move(items[i]);
    fn->right = std::move(items[i + 1]);
    fn->token.kind = kCompiled;
    items[out++] = std::move(fn);
    ++i;  // a function binds only the one item after it
  }
  end = out;
  return true;
}

// unary: ("+" | "-") numeric-operand, where nothing, an operator, "(" or ","
// stands before the sign. Never fails: other signs are left for the binary pass.
void applyUnary(Items& items, std::size_t begin, std::size_t& end) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    ExprNode& n = *items[i];
    bool sign = n.token.kind == kOperator && (n.token.opCode == kOpAdd || n.token.opCode == kOpSub);
    if (sign && i + 1 < end && isNumericOperand(*items[i + 1])) {
      bool prevOk = true;  // at the start of the range (after "(" or at the list start)
      if (out > begin) {
        int k = items[out - 1]->token.kind;
        prevOk = k == kOperator || k == kOpenBracket || k == kComma;
      }
      if (prevOk) {
        NodePtr op = std::move(items[i]);
        op->right = std::move(items[i + 1]);
        op->token.kind = kCompiled;
        items[out++] = std::move(op);
        ++i;
        continue;
      }
    }
    items[out++] = std::move(items[i]);
  }
  end = out;
}

// binary: operand op operand, for one operator code, left to right
bool applyBinary(Items& items, std::size_t begin, std::size_t& end, int code) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    ExprNode& n = *items[i];
    if (n.token.kind != kOperator || n.token.opCode != code) {
      items[out++] = std::move(items[i]);
      continue;
    }
    if (out == begin || !isOperand(*items[out - 1])) return false;
    if (i + 1 >= end || !isOperand(*items[i + 1])) return false;
    NodePtr op = std::move(items[i]);
    op->left = std::move(items[out - 1]);
    op->right = std::move(items[i + 1]);
    op->token.kind = kCompiled;
    items[out - 1] = std::move(op);
    ++i;
  }
  end = out;
  return true;
}

// list: element { "," element }
bool applyList(Items& items, std::size_t begin, std::size_t& end) {
  if (end == begin) return true;  // "()" leaves nothing
  ExprNode* prev = items[begin].get();
  for (std::size_t i = begin + 1; i < end; i += 2) {
    if (items[i]->token.kind != kComma) return false;
    // A comma must be followed by an element; a bracket or nothing is not one.
    if (i + 1 >= end || !isOperand(*items[i + 1])) return false;
    if (prev->nextArg) {
      // The previous element was itself a bracketed list: the new element is
      // dropped, as the language has always done.
      items[i + 1].reset();
      continue;
    }
    prev->nextArg = std::move(items[i + 1]);
    prev = prev->nextArg.get();
  }
  end = begin + 1;
  return true;
}

// Reduces one range (the inside of a bracket pair, or the whole list) to at
// most one item; answers false on a bad expression.
bool compileRange(Items& items, std::size_t begin, std::size_t& end) {
  // Most ranges are a single operand: nothing to do.
  if (end - begin == 1 && isOperand(*items[begin])) return true;
  if (!applyFunctions(items, begin, end)) return false;
  applyUnary(items, begin, end);
  for (int code : kBinaryLevels) {
    if (!applyBinary(items, begin, end, code)) return false;
  }
  return applyList(items, begin, end);
}

// Everything the evaluator can run: leaves of the five operand kinds,
// operator nodes with their operands, and built-in function calls.
bool evaluable(const ExprNode* root) {
  std::vector<const ExprNode*> stack{root};
  while (!stack.empty()) {
    const ExprNode* n = stack.back();
    stack.pop_back();
    const Token& t = n->token;
    if (t.kind == kCompiled) {
      if (!n->right) return false;
      if (t.opCode == kOpFunction && n->left) return false;
    } else if (!isOperand(*n)) {
      return false;
    }
    for (const ExprNode* c : {n->left.get(), n->right.get(), n->nextArg.get()}) {
      if (c) stack.push_back(c);
    }
  }
  return true;
}

}  // namespace

ExprError compileTokens(std::vector<Token>& tokens, ExprTree& out) {
  if (tokens.empty()) return ExprError::kEmpty;
  // Scratch space kept between calls: compiling allocates only the nodes.
  static thread_local Items list;
  static thread_local std::vector<std::size_t> opens;  // "(" still open in `list`
  list.clear();
  opens.clear();
  bool bracketSweeps = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    if (t.kind == kCloseBracket && !opens.empty()) {
      std::size_t open = opens.back();
      opens.pop_back();
      std::size_t end = list.size();
      if (!compileRange(list, open + 1, end)) return ExprError::kBad;
      // Drop the "(" and close the gap; the ")" is never stored.
      std::size_t kept = end - (open + 1);
      for (std::size_t k = 0; k < kept; ++k) list[open + k] = std::move(list[open + 1 + k]);
      list.resize(open + kept);
      bracketSweeps = true;
      // Once a bracket sweep leaves a single item, no further sweep runs.
      if (list.size() + (tokens.size() - i - 1) <= 1) {
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
          list.push_back(std::make_unique<ExprNode>(std::move(tokens[k])));
        }
        break;
      }
      continue;
    }
    if (t.kind == kOpenBracket) opens.push_back(list.size());
    list.push_back(std::make_unique<ExprNode>(std::move(t)));
  }
  if (!bracketSweeps || list.size() > 1) {
    std::size_t end = list.size();
    if (!compileRange(list, 0, end)) {
      list.clear();
      return ExprError::kBad;
    }
    list.resize(end);
  }
  if (list.size() != 1 || !evaluable(list[0].get())) {
    list.clear();
    return ExprError::kBad;
  }
  out = ExprTree(std::move(list[0]));
  list.clear();
  return ExprError::kNone;
}

}  // namespace compiler
