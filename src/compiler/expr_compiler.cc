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

// Each pass rebuilds the range in one left-to-right sweep; "the item before"
// is the last item already written, exactly as in an in-place reduction.

// function-application: CallWord argument
bool applyFunctions(Items& items) {
  Items out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]->token.kind != kCallWord) {
      out.push_back(std::move(items[i]));
      continue;
    }
    if (i + 1 >= items.size() || !isArgument(*items[i + 1])) return false;
    // A command word would be applied like a function but has no value, and
    // its operator code would make it run as a unary plus: reject it here.
    if (items[i]->token.opCode != kOpFunction) return false;
    NodePtr fn = std::move(items[i]);
    fn->right = std::move(items[i + 1]);
    fn->token.kind = kCompiled;
    out.push_back(std::move(fn));
    ++i;  // a function binds only the one item after it
  }
  items.swap(out);
  return true;
}

// unary: ("+" | "-") numeric-operand, where nothing, an operator, "(" or ","
// stands before the sign. Never fails: other signs are left for the binary pass.
void applyUnary(Items& items) {
  Items out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ExprNode& n = *items[i];
    bool sign = n.token.kind == kOperator && (n.token.opCode == kOpAdd || n.token.opCode == kOpSub);
    if (sign && i + 1 < items.size() && isNumericOperand(*items[i + 1])) {
      bool prevOk;
      if (out.empty()) {
        prevOk = true;  // at the start of the range (after "(" or at the list start)
      } else {
        int k = out.back()->token.kind;
        prevOk = k == kOperator || k == kOpenBracket || k == kComma;
      }
      if (prevOk) {
        NodePtr op = std::move(items[i]);
        op->right = std::move(items[i + 1]);
        op->token.kind = kCompiled;
        out.push_back(std::move(op));
        ++i;
        continue;
      }
    }
    out.push_back(std::move(items[i]));
  }
  items.swap(out);
}

// binary: operand op operand, for one operator code, left to right
bool applyBinary(Items& items, int code) {
  Items out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ExprNode& n = *items[i];
    if (n.token.kind != kOperator || n.token.opCode != code) {
      out.push_back(std::move(items[i]));
      continue;
    }
    if (out.empty() || !isOperand(*out.back())) return false;
    if (i + 1 >= items.size() || !isOperand(*items[i + 1])) return false;
    NodePtr op = std::move(items[i]);
    op->left = std::move(out.back());
    op->right = std::move(items[i + 1]);
    op->token.kind = kCompiled;
    out.back() = std::move(op);
    ++i;
  }
  items.swap(out);
  return true;
}

// list: element { "," element }
bool applyList(Items& items) {
  if (items.empty()) return true;  // "()" leaves nothing
  Items out;
  out.push_back(std::move(items[0]));
  ExprNode* prev = out.back().get();
  for (std::size_t i = 1; i < items.size(); i += 2) {
    if (items[i]->token.kind != kComma) return false;
    // A comma must be followed by an element; a bracket or nothing is not one.
    if (i + 1 >= items.size() || !isOperand(*items[i + 1])) return false;
    if (prev->nextArg) {
      // The previous element was itself a bracketed list: the new element is
      // dropped, as the language has always done.
      continue;
    }
    prev->nextArg = std::move(items[i + 1]);
    prev = prev->nextArg.get();
  }
  items.swap(out);
  return true;
}

// Reduces one range (the inside of a bracket pair, or the whole list) to at
// most one item.
bool compileRange(Items& items) {
  if (!applyFunctions(items)) return false;
  applyUnary(items);
  for (int code : kBinaryLevels) {
    if (!applyBinary(items, code)) return false;
  }
  return applyList(items);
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
  Items list;
  list.reserve(tokens.size());
  std::vector<std::size_t> opens;  // positions of "(" still open in `list`
  bool bracketSweeps = false;
  std::size_t i = 0;
  for (; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    if (t.kind == kCloseBracket && !opens.empty()) {
      std::size_t open = opens.back();
      opens.pop_back();
      Items inner;
      inner.reserve(list.size() - open - 1);
      for (std::size_t k = open + 1; k < list.size(); ++k) inner.push_back(std::move(list[k]));
      list.resize(open);  // drops the "(" too; the ")" is never stored
      if (!compileRange(inner)) return ExprError::kBad;
      for (auto& n : inner) list.push_back(std::move(n));
      bracketSweeps = true;
      // Once a bracket sweep leaves a single item, no further sweep runs.
      if (list.size() + (tokens.size() - i - 1) <= 1) {
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
          list.push_back(std::make_unique<ExprNode>(std::move(tokens[k])));
        }
        i = tokens.size();
        break;
      }
      continue;
    }
    if (t.kind == kOpenBracket) opens.push_back(list.size());
    list.push_back(std::make_unique<ExprNode>(std::move(t)));
  }
  if (!bracketSweeps || list.size() > 1) {
    if (!compileRange(list)) return ExprError::kBad;
  }
  if (list.size() != 1 || !evaluable(list[0].get())) return ExprError::kBad;
  out = ExprTree(std::move(list[0]));
  return ExprError::kNone;
}

}  // namespace compiler
