// Statement parser: fills one Statement from its tokens, one token at a time.
#pragma once

#include "compiler/diagnostics.h"
#include "compiler/expr_compiler.h"
#include "compiler/program.h"
#include "compiler/token.h"

#include <vector>

namespace compiler {

/// Receives every model-variable name the parser meets, in source order, so
/// that the variable table knows them all before the run starts.
class ModelNameSink {
 public:
  virtual ~ModelNameSink() = default;
  virtual void registerModelVariable(const Token& modelName) = 0;
};

/// Parse states kept in `Statement::parseState`.
enum ParseState : int {
  kStart = 0,        // the statement's first token
  kCollecting = 1,   // expression tokens
  kWantBracket = 2,  // "(" after a keyword or command word
  kWantEquals = 3,   // "=" after an assignment target
  kWantName = 4,     // the name after goto or label
};

class StatementParser {
 public:
  /// Errors go to `diag`; model names to `names` (may be null).
  StatementParser(Diagnostics& diag, ModelNameSink* names, bool keepTrees = true)
      : diag_(diag), names_(names), expression_(keepTrees) {}

  /// Feeds one token. True when it was taken and the statement goes on;
  /// false when the statement has ended, with status StatementStatus::kComplete, or StatementStatus::kFailed
  /// after an error has been reported on the statement's first token.
  bool parseToken(Statement& s, Token token);

  /// Closes the statement at a line end or the end of the file (also called
  /// by parseToken where a form ends by itself). True when it is complete;
  /// false after reporting "Incomplete statement.", "Parse error in line
  /// ...", "Unmatched brackets in statement." or an expression error.
  bool finishStatement(Statement& s);

 private:
  bool fail(Statement& s, int code);
  void collect(Statement& s, Token token);

  Diagnostics& diag_;
  ModelNameSink* names_;
  // The expression of the statement being parsed, compiled as its tokens
  // come. Only one statement is parsed at a time, so one builder, kept with
  // its capacity, serves them all. Without trees to keep, expressions are
  // checked and then dropped.
  ExprBuilder expression_;
};

}  // namespace compiler
