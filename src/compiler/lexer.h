// Lexer: turns script source into Tokens, one call at a time, and reports the
// ends of lines and of the file (a line end closes a statement).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/diagnostics.h"
#include "compiler/token.h"

namespace compiler {

class TimeConstantReader;

/// A `//` or `!` comment as the lexer skipped it.
struct LexComment {
  std::size_t begin = 0;  // offset of its "/" or "!"
  bool bang = false;      // started by "!"
  bool endsLine = false;  // it swallowed a line end (not the end of the file)
};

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

  /// As `readToken`, and keeps where the token stands for `tokenBegin`,
  /// `tokenEnd` and the comments' offsets: the reading of tools that keep
  /// positions (the checker). The compiler reads with `readToken` and pays
  /// nothing for positions.
  bool readTokenWithOffsets(Token& out);

  LexStatus status() const { return status_; }
  int currentLine() const { return currentLine_; }

  // What tools that keep positions (the checker) read besides the tokens;
  // the compiler leaves all of it off.

  /// After `readTokenWithOffsets`: the byte offset in the source of the
  /// first character of the token, of the line end, or of the character a
  /// failed token began with. Meaningless after `readToken`.
  std::size_t tokenBegin() const { return skipContinuations(begin_); }
  /// Byte offset just past the last token's final character (a continuation
  /// right after it counts in). Valid until the next read.
  std::size_t tokenEnd() const { return hasPushedBack_ ? pushedBackStart() : pos_; }

  /// Appends every comment skipped from now on to `sink` (null stops it);
  /// their offsets are right when reading with `readTokenWithOffsets`. The
  /// vector must outlive the lexer's use of it.
  void keepComments(std::vector<LexComment>* sink) { comments_ = sink; }

  /// Time constants keep the text between their brackets (`Token::text`, with
  /// `hasText`) and are not read: any text, even an empty one, makes a real
  /// constant of value 0, so that the caller can judge each one itself. Only
  /// an unclosed "[" still fails (kTokenTooLong).
  void keepTimeConstantText(bool keep) { keepTimeText_ = keep; }

 private:
  static constexpr int kEof = -1;

  int get();
  void unget(int c);
  bool fail(int code);
  bool finish(Token& out);
  std::size_t skipContinuations(std::size_t at) const;
  std::size_t pushedBackStart() const;
  template <bool kOffsets>
  bool read(Token& out);

  bool readName(int first, Token& out);
  bool readNumber(int first, Token& out);
  bool readText(Token& out);
  bool readModelName(Token& out);
  bool readDollarName(Token& out);
  bool readTimeConstant(Token& out);
  void skipComment(bool firstCharRead, int first);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t begin_ = 0;  // where the last token started, before continuations
  int pushedBack_ = kEof;
  bool hasPushedBack_ = false;
  bool keepTimeText_ = false;
  std::vector<LexComment>* comments_ = nullptr;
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
