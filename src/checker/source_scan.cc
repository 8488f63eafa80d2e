// The position-keeping scan: the compiler's lexer reads the tokens, with
// their offsets and the comments it skips; this file adds statement spans.
#include "checker/source_scan.h"

#include <algorithm>
#include <string>

#include "compiler/diagnostics.h"
#include "compiler/lexer.h"

namespace checker {

namespace {

// Keywords whose statement must go on with an opening bracket holding the condition or arguments.
bool takesCondition(int k) {
  using namespace compiler;
  return k == kAt || k == kElseif || k == kEvery || k == kIf || k == kWhen || k == kWhile ||
         k == kFor || k == kAfter || k == kForlist;
}
// Keywords that make a whole statement by themselves and close it at once.
bool standsAlone(int k) {
  using namespace compiler;
  return k == kBreak || k == kElse || k == kEnd || k == kStop || k == kAbort;
}

// Statement boundaries by the parser's rules; the scan stops at anything the
// parser would reject.
void delimitStatements(SourceScan& s) {
  // kNone lies between statements, kStart is at the first token, kWantBracket and kWantEquals wait
  // for the next required token, kCollecting takes arguments, and kWantName takes the rest of a
  // goto or label line.
  enum State { kNone, kStart, kWantBracket, kWantEquals, kCollecting, kWantName };
  State state = kNone;
  ScanStatement cur;
  int depth = 0;
  // Records the statement begun so far, if any, as ending at `at`, and marks the scan incomplete;
  // each caller returns right after, so no statement follows a broken one.
  auto broken = [&](std::size_t at) {
    if (state != kNone) {
      cur.last = at;
      cur.argsEnd = at;
      cur.broken = true;
      s.statements.push_back(cur);
    }
    s.complete = false;
  };
  // argsEnd is exclusive. For `if (a)`, the '(' is item 1 and the ')' item 3, so close(3, 3)
  // leaves the arguments as [2, 3).
  auto close = [&](std::size_t last, std::size_t argsEnd) {
    cur.last = last;
    cur.argsEnd = argsEnd;
    s.statements.push_back(cur);
    state = kNone;
  };
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const ScanItem& it = s.items[i];
    if (it.lineEnd) {
      if (state == kNone) continue;
      // A line end while a bracket or '=' is still due, or inside open brackets, breaks the scan.
      if (state == kWantBracket || state == kWantEquals || depth != 0) {
        broken(i - 1);
        return;
      }
      close(i - 1, i);
      continue;
    }
    const compiler::Token& t = it.token;
    // A new statement can start on the same line as the last one, after the bracket that closed
    // it.
    if (state == kNone) {
      cur = ScanStatement();
      cur.first = i;
      state = kStart;
    }
    switch (state) {
      case kNone:
      case kStart:
        cur.head = i;
        cur.argsBegin = cur.argsEnd = i + 1;
        depth = 0;
        // The tag stays as `first` while head, argsBegin and argsEnd move on to the next token.
        if (t.kind == compiler::kDollarName) continue;  // a tag; the next token is the head
        if (t.kind == compiler::kCallWord) {
          state = kWantBracket;
        } else if (t.kind == compiler::kIdentifier || t.kind == compiler::kModelName) {
          state = kWantEquals;
        } else if (t.kind == compiler::kKeyword && takesCondition(t.keyword)) {
          state = kWantBracket;
        } else if (t.kind == compiler::kKeyword && standsAlone(t.keyword)) {
          close(i, i + 1);
        } else if (t.kind == compiler::kKeyword &&
                   (t.keyword == compiler::kGoto || t.keyword == compiler::kLabel)) {
          state = kWantName;
        } else {
          broken(i);
          return;
        }
        continue;
      case kWantBracket:
        if (t.kind != compiler::kOpenBracket) {
          broken(i);
          return;
        }
        depth = 1;
        cur.argsBegin = i + 1;
        state = kCollecting;
        continue;
      case kWantEquals:
        if (t.kind != compiler::kEquals) {
          broken(i);
          return;
        }
        cur.assignment = true;
        cur.argsBegin = i + 1;
        state = kCollecting;
        continue;
      case kCollecting:
        if (t.kind == compiler::kKeyword || t.kind == compiler::kDollarName ||
            t.kind == compiler::kEquals) {
          broken(i);
          return;
        }
        if (t.kind == compiler::kOpenBracket) ++depth;
        if (t.kind == compiler::kCloseBracket) {
          if (--depth < 0) {
            broken(i);
            return;
          }
          // Bracketed heads close at their matching bracket; an assignment keeps collecting until
          // the line end, where close gives it the line-end item as argsEnd.
          if (depth == 0 && !cur.assignment) close(i, i);
        }
        continue;
      case kWantName:
        continue;
    }
  }
  // Input that stops without a line end closes the last statement as a line end would, with
  // argsEnd one past the last item.
  if (state != kNone) {
    if (state == kWantBracket || state == kWantEquals || depth != 0) {
      broken(s.items.size() - 1);
      return;
    }
    close(s.items.size() - 1, s.items.size());
  }
}

}  // namespace

SourceScan scanSource(std::string_view source) {
  SourceScan s;
  compiler::Diagnostics quiet(nullptr);  // the compiler's own run reports errors
  compiler::Lexer lex(source, quiet);
  std::vector<compiler::LexComment> comments;
  lex.keepComments(&comments);
  // The checker judges time constants itself, one by one, and needs their text.
  lex.keepTimeConstantText(true);
  // This loop runs before the end-of-file check, so comments after the last item are kept too,
  // with an index equal to items.size().
  for (;;) {
    ScanItem item;
    const bool token = lex.readTokenWithOffsets(item.token);
    // Comments skipped on the way to this item come before it.
    for (std::size_t k = s.comments.size(); k < comments.size(); ++k) {
      s.comments.push_back(
          {comments[k].begin, comments[k].bang, comments[k].endsLine, s.items.size()});
    }
    const compiler::LexStatus status = lex.status();
    if (status == compiler::kLexEndOfFile) break;
    item.begin = lex.tokenBegin();
    // The items before the bad token are kept and still delimited; failOffset is where the bad
    // token starts.
    if (status == compiler::kLexError) {
      s.complete = false;
      s.failOffset = item.begin;
      break;
    }
    if (token) {
      item.end = lex.tokenEnd();
    } else {
      item.lineEnd = true;
      item.end = item.begin + 1;
    }
    s.items.push_back(std::move(item));
  }
  const bool lexed = s.complete;
  delimitStatements(s);
  if (!lexed) s.complete = false;
  return s;
}

// starts_ holds the offset of each line's first byte. For "ab\ncd" it is {0, 3}.
LineMap::LineMap(std::string_view source) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') starts_.push_back(i + 1);
  }
}

int LineMap::line(std::size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<int>(it - starts_.begin());
}

// A 1-based byte column: in "ab\ncd", offset 4 gives 4 - 3 + 1 = 2.
int LineMap::column(std::size_t offset) const {
  return static_cast<int>(offset - starts_[static_cast<std::size_t>(line(offset) - 1)]) + 1;
}

// A line below 1 maps to offset 0, and one past the last line maps to the start of the last line.
std::size_t LineMap::lineStart(int line) const {
  if (line < 1) return 0;
  if (static_cast<std::size_t>(line) > starts_.size()) return starts_.back();
  return starts_[static_cast<std::size_t>(line) - 1];
}

}  // namespace checker
