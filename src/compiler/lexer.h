// Lexer: turns script source into Tokens, one call at a time, and reports the
// ends of lines and of the file (a line end closes a statement).
#pragma once

#include <string>
#include <string_view>

#include "compiler/diagnostics.h"
#include "compiler/token.h"

namespace compiler {

class TimeConstantReader;

/// Outcome of the last `readToken` call.
enum LexStatus : int { kLexToken = 0, kLexEndOfLine = 1, kLexEndOfFile = 2, kLexError = 3 };

class Lexer {
 public:
  /// Longest token, counting an opening delimiter.
  static constexpr int kMaxTokenLength = 512;

  /// Reads `source` (which must outlive the lexer). Errors go to `diag`.
  /// `times` reads bracketed time constants; null means the process-wide
  /// reader (CLOCK_PRIORITY, the system clock).
  Lexer(std::string_view source, Diagnostics& diag, const TimeConstantReader* times = nullptr);

  /// Reads the next token into `out`. Answers true with status kLexToken, or
  /// false with kLexEndOfLine, kLexEndOfFile or kLexError (already reported,
  /// with the current line).
  bool readToken(Token& out);

  LexStatus status() const { return status_; }
  int currentLine() const { return currentLine_; }

 private:
  static constexpr int kEof = -1;

  int get();
  void unget(int c);
  bool fail(int code);
  bool finish(Token& out);

  bool readName(int first, Token& out);
  bool readNumber(int first, Token& out);
  bool readText(Token& out);
  bool readModelName(Token& out);
  bool readDollarName(Token& out);
  bool readTimeConstant(Token& out);
  void skipComment(bool firstCharRead, int first);

  std::string_view src_;
  std::size_t pos_ = 0;
  int pushedBack_ = kEof;
  bool hasPushedBack_ = false;
  int currentLine_ = 1;
  LexStatus status_ = kLexToken;
  Diagnostics& diag_;
  const TimeConstantReader* times_;
  std::string buf_;
};

/// Splits a whole source into a printable token list for tests and tools:
/// tokens by `Token::describe`, "EOL" for line ends, and "ERR<code>@<line>"
/// for an error (which ends the list). Errors are not printed.
std::string describeTokens(std::string_view source, const TimeConstantReader* times = nullptr);

}  // namespace compiler
