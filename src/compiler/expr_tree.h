// Compiled expressions: trees of tokens, with comma lists chained by nextArg.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compiler/token.h"

namespace compiler {

inline constexpr std::uint32_t kNoSlot = 0xffffffffu;

/// One node of a compiled expression. Leaves keep their lexical kind;
/// operator and function nodes have kind Compiled. Binary nodes use left and
/// right, unary and function nodes right only; nextArg chains list elements.
struct ExprNode {
  std::unique_ptr<ExprNode> left;
  std::unique_ptr<ExprNode> right;
  std::unique_ptr<ExprNode> nextArg;
  Token token;
  // A plain-name leaf's index in the interpreter's table of bound variable
  // entries (Program::numberBindingSlots); kNoSlot for every other node.
  std::uint32_t slot = kNoSlot;

  explicit ExprNode(Token t) : token(std::move(t)) {}
  ~ExprNode();
};

/// One compiled expression.
struct ExprTree {
  std::unique_ptr<ExprNode> root;

  ExprTree() = default;
  explicit ExprTree(std::unique_ptr<ExprNode> r) : root(std::move(r)) {}
};

/// Compact prefix form: leaves as `a`, `{m}`, `5`, `2.5`, `"t"`; operators as
/// `(+ a b)` or `(- a)` for unary; functions as `(sin x)` or `(atan2 y, x)`;
/// a list as `a, b, d`.
std::string describeExpr(const ExprNode* node);

}  // namespace compiler
