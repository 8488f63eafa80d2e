// The position-keeping scanner. Its reading rules are the lexer's, repeated
// here rather than hooked into the compiler so that the compiler stays as
// fast as it is; the checker's tests compare both token for token.
#include "checker/source_scan.h"

#include <algorithm>
#include <string>

namespace checker {

namespace {

constexpr int kEof = -1;
constexpr int kMaxTokenLength = 512;

bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isNameChar(int c) { return isLetter(c) || isDigit(c); }

class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // Characters as the lexer's get() delivers them; `at_` is where the last
  // one started.
  int get() {
    if (hasPushedBack_) {
      hasPushedBack_ = false;
      at_ = pushedAt_;
      return pushedBack_;
    }
    for (;;) {
      if (pos_ >= src_.size()) {
        at_ = src_.size();
        return kEof;
      }
      at_ = pos_;
      unsigned char c = static_cast<unsigned char>(src_[pos_++]);
      if (c == '\r' && pos_ < src_.size() && src_[pos_] == '\n') {
        ++pos_;
        return '\n';
      }
      if (c == '\\' && pos_ < src_.size()) {
        std::size_t next = pos_;
        if (src_[next] == '\r' && next + 1 < src_.size() && src_[next + 1] == '\n') ++next;
        if (src_[next] == '\n') {
          pos_ = next + 1;
          continue;
        }
      }
      return c;
    }
  }
  void unget(int c) {
    if (c == kEof) return;
    pushedBack_ = c;
    pushedAt_ = at_;
    hasPushedBack_ = true;
  }
  // Offset just past the last character read (and not pushed back).
  std::size_t endOfLast() const { return hasPushedBack_ ? pushedAt_ : pos_; }
  std::size_t at() const { return at_; }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t at_ = 0;
  int pushedBack_ = kEof;
  std::size_t pushedAt_ = 0;
  bool hasPushedBack_ = false;
};

enum class Read { kToken, kLineEnd, kEnd, kFail };

class ItemReader {
 public:
  ItemReader(std::string_view src, SourceScan& out) : sc_(src), out_(out) {}

  Read next(ScanItem& item) {
    item = ScanItem();
    compiler::Token& t = item.token;
    for (;;) {
      int c = sc_.get();
      item.begin = sc_.at();
      switch (c) {
        case ' ':
        case '\t':
          continue;
        case kEof:
          return Read::kEnd;
        case '\n':
          item.lineEnd = true;
          item.end = item.begin + 1;
          return Read::kLineEnd;
        case '(': t.kind = compiler::kOpenBracket; return done(item);
        case ')': t.kind = compiler::kCloseBracket; return done(item);
        case ',': t.kind = compiler::kComma; return done(item);
        case '+': return op(item, compiler::kOpAdd);
        case '-': return op(item, compiler::kOpSub);
        case '*': return op(item, compiler::kOpMul);
        case '^': return op(item, compiler::kOpPow);
        case '/': {
          int d = sc_.get();
          if (d == '/') {
            comment(item.begin, false, sc_.get());
            continue;
          }
          sc_.unget(d);
          return op(item, compiler::kOpDiv);
        }
        case '!': {
          int d = sc_.get();
          if (d == '=') return op(item, compiler::kOpNe);
          comment(item.begin, true, d);
          continue;
        }
        case '<':
        case '>':
        case '=': {
          int d = sc_.get();
          if (d == '=') return op(item, c == '<' ? compiler::kOpLe : c == '>' ? compiler::kOpGe : compiler::kOpEq);
          sc_.unget(d);
          if (c == '=') {
            t.kind = compiler::kEquals;
            return done(item);
          }
          return op(item, c == '<' ? compiler::kOpLt : compiler::kOpGt);
        }
        case '&':
        case '|': {
          int d = sc_.get();
          if (d != c) return Read::kFail;
          return op(item, c == '&' ? compiler::kOpAnd : compiler::kOpOr);
        }
        case '"': return delimited(item, '"', compiler::kTextConstant);
        case '{': return delimited(item, '}', compiler::kModelName);
        case '[': return timeConstant(item);
        case '$': return dollar(item);
        default:
          if (isLetter(c)) return name(item, c);
          if (isDigit(c) || c == '.') return number(item, c);
          return Read::kFail;
      }
    }
  }

 private:
  Read done(ScanItem& item) {
    item.end = sc_.endOfLast();
    return Read::kToken;
  }
  Read op(ScanItem& item, int code) {
    item.token.kind = compiler::kOperator;
    item.token.opCode = static_cast<std::int16_t>(code);
    return done(item);
  }

  void comment(std::size_t begin, bool bang, int c) {
    while (c != '\n' && c != kEof) c = sc_.get();
    ScanComment k;
    k.begin = begin;
    k.bang = bang;
    k.endsLine = c == '\n';
    k.nextItem = out_.items.size();
    out_.comments.push_back(k);
  }

  Read name(ScanItem& item, int first) {
    std::string buf(1, static_cast<char>(first));
    for (;;) {
      int c = sc_.get();
      if (static_cast<int>(buf.size()) == kMaxTokenLength) return Read::kFail;
      if (!isNameChar(c)) {
        sc_.unget(c);
        break;
      }
      buf.push_back(static_cast<char>(c));
    }
    compiler::classifyName(buf, item.token);
    return done(item);
  }

  // Only the extent matters here: the compiler has the value.
  Read number(ScanItem& item, int first) {
    bool seenDot = first == '.', seenExp = false;
    int prev = first;
    for (;;) {
      int c = sc_.get();
      if (isDigit(c)) {
      } else if (c == '.') {
        if (seenDot || seenExp) return Read::kFail;
        seenDot = true;
      } else if (c == 'e' || c == 'E') {
        if (seenExp) return Read::kFail;
        seenExp = true;
      } else if ((c == '+' || c == '-') && seenExp && (prev == 'e' || prev == 'E')) {
      } else {
        sc_.unget(c);
        break;
      }
      prev = c;
    }
    item.token.kind = compiler::kIntegerConstant;
    return done(item);
  }

  Read delimited(ScanItem& item, char close, compiler::TokenKind kind) {
    std::string buf;
    for (;;) {
      int c = sc_.get();
      if (c == '\n' || c == kEof) return Read::kFail;
      if (c == close) break;
      buf.push_back(static_cast<char>(c));
    }
    item.token.kind = kind;
    item.token.text = buf;
    item.token.hasText = true;
    return done(item);
  }

  // An unclosed "[" fails as the lexer's does: at the end of the file or
  // when the buffer is full, whichever comes first.
  Read timeConstant(ScanItem& item) {
    std::string buf;
    int collected = 1;
    for (;;) {
      int c = sc_.get();
      if (collected == kMaxTokenLength || c == kEof) return Read::kFail;
      ++collected;
      if (c == ']') break;
      buf.push_back(static_cast<char>(c));
    }
    item.token.kind = compiler::kRealConstant;
    item.token.text = buf;
    item.token.hasText = true;
    return done(item);
  }

  Read dollar(ScanItem& item) {
    std::string buf;
    for (;;) {
      int c = sc_.get();
      if (!isNameChar(c)) {
        sc_.unget(c);
        break;
      }
      buf.push_back(static_cast<char>(c));
    }
    item.token.kind = compiler::kDollarName;
    item.token.text = buf;
    item.token.hasText = true;
    return done(item);
  }

  Scanner sc_;
  SourceScan& out_;
};

bool takesCondition(int k) {
  using namespace compiler;
  return k == kAt || k == kElseif || k == kEvery || k == kIf || k == kWhen || k == kWhile ||
         k == kFor || k == kAfter || k == kForlist;
}
bool standsAlone(int k) {
  using namespace compiler;
  return k == kBreak || k == kElse || k == kEnd || k == kStop || k == kAbort;
}

// Statement boundaries by the parser's rules; the scan stops at anything the
// parser would reject.
void delimitStatements(SourceScan& s) {
  enum State { kNone, kStart, kWantBracket, kWantEquals, kCollecting, kWantName };
  State state = kNone;
  ScanStatement cur;
  int depth = 0;
  auto broken = [&](std::size_t at) {
    if (state != kNone) {
      cur.last = at;
      cur.argsEnd = at;
      cur.broken = true;
      s.statements.push_back(cur);
    }
    s.complete = false;
  };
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
      if (state == kWantBracket || state == kWantEquals || depth != 0) {
        broken(i - 1);
        return;
      }
      close(i - 1, i);
      continue;
    }
    const compiler::Token& t = it.token;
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
          if (depth == 0 && !cur.assignment) close(i, i);
        }
        continue;
      case kWantName:
        continue;
    }
  }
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
  ItemReader reader(source, s);
  for (;;) {
    ScanItem item;
    Read r = reader.next(item);
    if (r == Read::kEnd) break;
    if (r == Read::kFail) {
      s.complete = false;
      s.failOffset = item.begin;
      break;
    }
    s.items.push_back(std::move(item));
  }
  const bool lexed = s.complete;
  delimitStatements(s);
  if (!lexed) s.complete = false;
  return s;
}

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

int LineMap::column(std::size_t offset) const {
  return static_cast<int>(offset - starts_[static_cast<std::size_t>(line(offset) - 1)]) + 1;
}

std::size_t LineMap::lineStart(int line) const {
  if (line < 1) return 0;
  if (static_cast<std::size_t>(line) > starts_.size()) return starts_.back();
  return starts_[static_cast<std::size_t>(line) - 1];
}

}  // namespace checker
