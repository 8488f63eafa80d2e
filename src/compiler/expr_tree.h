// Compiled expressions: trees of tokens, with comma lists chained by nextArg.
#pragma once

#include <memory>
#include <string>

#include "compiler/token.h"

namespace compiler {

/// One node of a compiled expression. Leaves keep their lexical kind;
/// operator and function nodes have kind Compiled. Binary nodes use left and
/// right, unary and function nodes right only; nextArg chains list elements.
struct ExprNode {
  std::unique_ptr<ExprNode> left;
  std::unique_ptr<ExprNode> right;
  std::unique_ptr<ExprNode> nextArg;
  Token token;
  // Run time only: the variable-table entry a plain-name leaf reads, once the
  // interpreter has found it (entries are never removed). The compiler never
  // sets it.
  void* binding = nullptr;

  explicit ExprNode(Token t) : token(std::move(t)) {}
  ~ExprNode();
};

/// One compiled expression with the evaluator's cursors.
struct ExprTree {
  std::unique_ptr<ExprNode> root;
  ExprNode* cursor = nullptr;   // node the evaluator works on next
  ExprNode* argMark = nullptr;  // start of the list element being evaluated

  ExprTree() = default;
  explicit ExprTree(std::unique_ptr<ExprNode> r) : root(std::move(r)), cursor(root.get()) {}
};

/// Compact prefix form: leaves as `a`, `{m}`, `5`, `2.5`, `"t"`; operators as
/// `(+ a b)` or `(- a)` for unary; functions as `(sin x)` or `(atan2 y, x)`;
/// a list as `a, b, d`.
std::string describeExpr(const ExprNode* node);

}  // namespace compiler
