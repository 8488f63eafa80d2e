// Expression compiler: reduces a statement's collected tokens to one tree.
//
// It is not grammar-driven. Bracket groups are reduced innermost first, in the
// order of their closing brackets, then the whole list once more; inside each
// group four passes run: function application, unary plus and minus, thirteen
// binary levels (one per operator, tightest first: ^ * / + - == != < <= > >=
// && ||, each left-associative), and the comma list. The unusual groupings
// this gives (a - b + d is a - (b + d)) are the language's own.
#pragma once

#include <memory>
#include <vector>

#include "compiler/expr_tree.h"
#include "compiler/token.h"

namespace compiler {

/// Why an expression did not compile.
enum class ExprError { kNone, kEmpty, kBad };

/// Compiles the collected tokens into `out`. kEmpty when there are none
/// ("Empty expression."), kBad for any other failure ("Bad expression."),
/// including results the evaluator could not run: a bare function name (as
/// left by `rand()`), a command word used as a function, and stray commas or
/// brackets.
ExprError compileTokens(std::vector<Token>& tokens, ExprTree& out);

/// Compiles one expression from its tokens as they are read, with the same
/// verdict and tree as compileTokens. Without a tree to keep it holds two
/// bytes per token, so that even an expression of millions of tokens costs
/// little more than its text.
class ExprBuilder {
 public:
  /// `keepTree` false: finish gives the verdict only.
  explicit ExprBuilder(bool keepTree);
  ~ExprBuilder();
  ExprBuilder(const ExprBuilder&) = delete;
  ExprBuilder& operator=(const ExprBuilder&) = delete;

  /// The next token of the expression.
  void add(Token token);
  /// The verdict on the tokens added since the last finish or clear, and
  /// the tree in `out` (when kept and `out` is not null) on kNone. Starts a
  /// new expression.
  ExprError finish(ExprTree* out);
  /// Forgets the tokens added so far; memory is kept for the next one.
  void clear();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace compiler
