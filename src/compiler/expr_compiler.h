// Expression compiler: reduces a statement's collected tokens to one tree.
//
// It is not grammar-driven. Bracket groups are reduced innermost first, in the
// order of their closing brackets, then the whole list once more; inside each
// group four passes run: function application, unary plus and minus, thirteen
// binary levels (one per operator, tightest first: ^ * / + - == != < <= > >=
// && ||, each left-associative), and the comma list. The unusual groupings
// this gives (a - b + d is a - (b + d)) are the language's own.
#pragma once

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

}  // namespace compiler
