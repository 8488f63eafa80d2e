// Compile errors: the fixed message table and the one place that prints them.
//
// Compilation stops at the first error, so a Diagnostics records exactly one
// (line, code) pair; the parse report sent to a status display reads it back.
#pragma once

#include <cstdio>
#include <string>

namespace compiler {

/// Error codes. Codes that are never raised keep their places so that the
/// numbering of the message table stays fixed.
enum ErrorCode : int {
  kBadCharacter = 1,
  kUnterminatedText = 2,
  kTokenTooLong = 3,
  kEmptyModelName = 4,
  kEmptyBracketedName = 5,
  kBadReal = 6,
  kParseError = 7,
  kOpenBracketExpected = 8,
  kEqualSignExpected = 9,
  kIncompleteStatement = 10,
  kUnmatchedBrackets = 11,
  kEmptyExpression = 12,
  kBadExpression = 13,
  kIntegerExpected = 14,
  kVariableNameExpected = 15,
  kElseOutOfContext = 16,
  kEndOutOfContext = 17,
  kUnterminatedBlock = 18,
  kDeclareError = 19,
  kBreakOutsideLoop = 20,
  kUnmatchedGoto = 21,
  kBadTimeConstant = 22,
};

/// The message of an error code (1 to 22); "" for any other code.
const char* errorMessage(int code);

class Diagnostics {
 public:
  /// Errors are printed to `out` (standard output for the program); a null
  /// stream records them without printing.
  explicit Diagnostics(std::FILE* out = stdout) : out_(out) {}

  /// Prints "Error: <message>" and "At line: <line>", each on its own line,
  /// and remembers (line, code). Later calls print too but do not replace the
  /// first remembered error.
  void reportError(int line, int code);

  /// True once an error has been reported.
  bool failed() const { return code_ != -1; }
  /// Line of the first error, -1 when there is none.
  int lastErrorLine() const { return line_; }
  /// Code of the first error, -1 when there is none.
  int lastErrorCode() const { return code_; }
  /// Message of the first error, "" when there is none.
  std::string lastErrorMessage() const { return code_ == -1 ? "" : errorMessage(code_); }

 private:
  std::FILE* out_;
  int line_ = -1;
  int code_ = -1;
};

}  // namespace compiler
