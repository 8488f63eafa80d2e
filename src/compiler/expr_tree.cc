/*
 * Frees expression trees without deep recursion and renders them in the compact prefix form used
 * by tests. The destructor and the two describe functions follow the same three links: left, right
 * and the nextArg list chain.
 */
#include "compiler/expr_tree.h"

#include <vector>

namespace compiler {

// Lists and deep trees can be long: unlink children iteratively so that a
// generated expression of many thousand terms cannot exhaust the stack.
ExprNode::~ExprNode() {
  // Each popped node has its children moved out before it is destroyed at the end of the
  // iteration, so its own destructor finds them empty and recursion stays one level deep.
  std::vector<std::unique_ptr<ExprNode>> pending;
  auto take = [&](std::unique_ptr<ExprNode>& p) {
    if (p) pending.push_back(std::move(p));
  };
  take(left);
  take(right);
  take(nextArg);
  while (!pending.empty()) {
    std::unique_ptr<ExprNode> n = std::move(pending.back());
    pending.pop_back();
    take(n->left);
    take(n->right);
    take(n->nextArg);
  }
}

namespace {

void describeOne(const ExprNode* n, std::string& out);

void describeList(const ExprNode* n, std::string& out) {
  for (bool first = true; n; n = n->nextArg.get(), first = false) {
    if (!first) out += ", ";
    describeOne(n, out);
  }
}

void describeOne(const ExprNode* n, std::string& out) {
  const Token& t = n->token;
  switch (t.kind) {
    case kIdentifier:
      out += t.text;
      return;
    case kModelName:
      out += "{" + t.text + "}";
      return;
    case kIntegerConstant:
      out += std::to_string(t.intValue);
      return;
    case kRealConstant:
      out += formatReal(t.realValue);
      return;
    case kTextConstant:
      out.append("\"").append(t.text).append("\"");
      return;
    case kCompiled:
      break;
    // Tokens that are neither operands nor compiled nodes show in angle brackets.
    default:
      out.append("<").append(t.describe()).append(">");
      return;
  }
  out += '(';
  if (t.opCode == kOpFunction) {
    out += functionNames[t.index];
  } else {
    out += operatorSymbol(t.opCode);
  }
  if (n->left) {
    out += ' ';
    describeOne(n->left.get(), out);
  }
  if (n->right) {
    out += ' ';
    // Only a function's argument is printed as a whole comma list; an operator's right side prints
    // one node, without its nextArg chain.
    if (t.opCode == kOpFunction)
      describeList(n->right.get(), out);
    else
      describeOne(n->right.get(), out);
  }
  out += ')';
}

}  // namespace

std::string describeExpr(const ExprNode* node) {
  std::string out;
  // A null node gives "".
  if (node) describeList(node, out);
  return out;
}

}  // namespace compiler
