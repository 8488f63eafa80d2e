// A position-keeping reading of script source for the checker.
//
// The compiler keeps only line numbers and throws comments away; the checker
// needs columns, comments and the spans of statements. The scan runs the
// compiler's own lexer with its offsets and comments switched on, so its
// tokens are the compiler's tokens, and adds the statement spans. It never
// reports errors: where the lexer fails it stops, and the compiler's verdict
// is the one that counts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "compiler/token.h"

namespace checker {

/// One token, or a line end that the compiler sees (a comment's swallowed line
/// end is not one).
struct ScanItem {
  bool lineEnd = false;
  compiler::Token token;  // as the lexer gives it; a time constant keeps its text
                          // (value 0: the checker reads it itself)
  std::size_t begin = 0;  // byte offsets of the token in the source, [begin, end)
  std::size_t end = 0;
};

/// A `//` or `!` comment.
struct ScanComment {
  std::size_t begin = 0;     // offset of its first character
  bool bang = false;         // started by "!"
  bool endsLine = false;     // it swallowed a line end (not the end of the file)
  std::size_t nextItem = 0;  // index of the item after it
};

/// A statement as the compiler's parser delimits it.
struct ScanStatement {
  std::size_t head = 0;   // item of the head token (after a leading $tag)
  std::size_t first = 0;  // first item (the $tag when there is one)
  std::size_t last = 0;   // last token item
  std::size_t argsBegin = 0;  // items of the expression: after "(" or "=" ...
  std::size_t argsEnd = 0;    // ... up to the closing ")" or the statement end
  bool assignment = false;
  bool broken = false;  // the statement the parser rejects; `last` is the item it fails on
};

struct SourceScan {
  std::vector<ScanItem> items;
  std::vector<ScanComment> comments;
  std::vector<ScanStatement> statements;
  bool complete = true;  // false when the scan stopped where the compiler fails
  std::size_t failOffset = 0;  // where a character or token could not be read, when !complete
                               // (the "[" of a time constant that is never closed)
};

/// Scans `source`. Never fails; see SourceScan::complete.
SourceScan scanSource(std::string_view source);

/// Physical positions: 1-based line and column (in bytes) of an offset.
class LineMap {
 public:
  explicit LineMap(std::string_view source);
  int line(std::size_t offset) const;
  int column(std::size_t offset) const;
  /// Offset of the first character of a 1-based physical line (clamped).
  std::size_t lineStart(int line) const;

 private:
  std::vector<std::size_t> starts_;
};

}  // namespace checker
