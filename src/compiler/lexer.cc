// Lexer: characters to tokens, with backslash continuation and comments.
#include "compiler/lexer.h"

#include <charconv>
#include <cstdio>

#include "compiler/time_constant.h"

namespace compiler {

namespace {

bool isLetter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(int c) {
  return c >= '0' && c <= '9';
}
bool isNameChar(int c) {
  return isLetter(c) || isDigit(c);
}

}  // namespace

Lexer::Lexer(std::string_view source, Diagnostics& diag, const TimeConstantReader* times)
    : src_(source), diag_(diag), times_(times) {
  buf_.reserve(kMaxTokenLength);
}

// One character with one character of push-back. A backslash directly before
// a line end vanishes with it wherever it stands, so statements and tokens
// continue on the next line; CR LF reads as one line end so that scripts
// saved on Windows read as they did there.
int Lexer::get() {
  if (hasPushedBack_) {
    hasPushedBack_ = false;
    return pushedBack_;
  }
  for (;;) {
    if (pos_ >= src_.size()) return kEof;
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
        ++currentLine_;
        continue;
      }
    }
    return c;
  }
}

void Lexer::unget(int c) {
  // End of file is never pushed back: reading again yields it anyway.
  if (c == kEof) return;
  pushedBack_ = c;
  hasPushedBack_ = true;
}

// Only the character just read is ever pushed back, so it ends at pos_; a
// line end that was CR LF starts one byte earlier (a CR before an LF is
// always read as part of the pair). Worked out only when asked, so that the
// compiler's reading pays nothing per character for positions.
std::size_t Lexer::pushedBackStart() const {
  return pushedBack_ == '\n' && pos_ >= 2 && src_[pos_ - 2] == '\r' ? pos_ - 2 : pos_ - 1;
}

// The mark taken before a token's first character may stand on continuations
// that get() steps over; the token starts after them. Done only when asked,
// so that the compiler does not pay for positions per character.
std::size_t Lexer::skipContinuations(std::size_t at) const {
  while (at + 1 < src_.size() && src_[at] == '\\') {
    std::size_t next = at + 1;
    if (src_[next] == '\r' && next + 1 < src_.size() && src_[next + 1] == '\n') ++next;
    if (src_[next] != '\n') break;
    at = next + 1;
  }
  return at;
}

bool Lexer::fail(int code) {
  diag_.reportError(currentLine_, code);
  status_ = kLexError;
  return false;
}

bool Lexer::finish(Token& out) {
  out.line = currentLine_;
  status_ = kLexToken;
  return true;
}

bool Lexer::readToken(Token& out) {
  return read<false>(out);
}

bool Lexer::readTokenWithOffsets(Token& out) {
  return read<true>(out);
}

template <bool kOffsets>
bool Lexer::read(Token& out) {
  out = Token();
  for (;;) {
    if constexpr (kOffsets) begin_ = hasPushedBack_ ? pushedBackStart() : pos_;
    int c = get();
    switch (c) {
      case ' ':
      case '\t':
        continue;
      case kEof:
        status_ = kLexEndOfFile;
        return false;
      case '\n':
        ++currentLine_;
        status_ = kLexEndOfLine;
        return false;
      case '(':
        out.kind = kOpenBracket;
        return finish(out);
      case ')':
        out.kind = kCloseBracket;
        return finish(out);
      case ',':
        out.kind = kComma;
        return finish(out);
      case '+':
        out.kind = kOperator;
        out.opCode = kOpAdd;
        return finish(out);
      case '-':
        out.kind = kOperator;
        out.opCode = kOpSub;
        return finish(out);
      case '*':
        out.kind = kOperator;
        out.opCode = kOpMul;
        return finish(out);
      case '^':
        out.kind = kOperator;
        out.opCode = kOpPow;
        return finish(out);
      case '/': {
        int d = get();
        if (d == '/') {
          skipComment(false, 0);
          continue;
        }
        unget(d);
        out.kind = kOperator;
        out.opCode = kOpDiv;
        return finish(out);
      }
      case '!': {
        int d = get();
        if (d == '=') {
          out.kind = kOperator;
          out.opCode = kOpNe;
          return finish(out);
        }
        // "!" starts a comment and the character after it already belongs to
        // the comment; when that is the line end, the comment is over.
        skipComment(true, d);
        continue;
      }
      case '<':
      case '>':
      case '=': {
        int d = get();
        out.kind = kOperator;
        if (d == '=') {
          out.opCode = c == '<' ? kOpLe : c == '>' ? kOpGe : kOpEq;
        } else {
          unget(d);
          if (c == '=')
            out.kind = kEquals;
          else
            out.opCode = c == '<' ? kOpLt : kOpGt;
        }
        return finish(out);
      }
      case '&':
      case '|': {
        int d = get();
        if (d != c) {
          unget(d);
          return fail(kBadCharacter);
        }
        out.kind = kOperator;
        out.opCode = c == '&' ? kOpAnd : kOpOr;
        return finish(out);
      }
      case '"':
        return readText(out);
      case '{':
        return readModelName(out);
      case '$':
        return readDollarName(out);
      case '[':
        return readTimeConstant(out);
      default:
        if (isLetter(c)) return readName(c, out);
        if (isDigit(c) || c == '.') return readNumber(c, out);
        return fail(kBadCharacter);
    }
  }
}

// A comment runs to the end of its line, and that line end belongs to it: the
// line is counted but no end of line is reported, so a comment never closes a
// statement.
void Lexer::skipComment(bool firstCharRead, int first) {
  const std::size_t begin = begin_;
  int c = firstCharRead ? first : get();
  while (c != '\n' && c != kEof) c = get();
  if (c == '\n') ++currentLine_;
  if (comments_) {
    comments_->push_back(LexComment{skipContinuations(begin), firstCharRead, c == '\n'});
  }
}

bool Lexer::readName(int first, Token& out) {
  buf_.assign(1, static_cast<char>(first));
  for (;;) {
    int c = get();
    if (static_cast<int>(buf_.size()) == kMaxTokenLength) return fail(kTokenTooLong);
    if (!isNameChar(c)) {
      unget(c);
      break;
    }
    buf_.push_back(static_cast<char>(c));
  }
  classifyName(buf_, out);
  return finish(out);
}

bool Lexer::readNumber(int first, Token& out) {
  buf_.assign(1, static_cast<char>(first));
  bool real = first == '.';
  bool seenDot = first == '.';
  bool seenExp = false;
  for (;;) {
    int c = get();
    if (static_cast<int>(buf_.size()) == kMaxTokenLength) return fail(kTokenTooLong);
    if (isDigit(c)) {
      buf_.push_back(static_cast<char>(c));
    } else if (c == '.') {
      if (seenDot || seenExp) return fail(kBadReal);
      seenDot = real = true;
      buf_.push_back('.');
    } else if (c == 'e' || c == 'E') {
      if (seenExp) return fail(kBadReal);
      seenExp = real = true;
      buf_.push_back(static_cast<char>(c));
    } else if ((c == '+' || c == '-') && seenExp && (buf_.back() == 'e' || buf_.back() == 'E')) {
      buf_.push_back(static_cast<char>(c));
    } else {
      unget(c);
      break;
    }
  }
  if (real) {
    // Read the longest valid prefix, as the C library's decimal reading does:
    // "1e" is 1, "2." is 2, "1e+" is 1. from_chars ignores the locale, which a
    // toolkit may have changed.
    std::string_view s = buf_;
    double v = 0.0;
    std::size_t cut = s.size();
    while (cut > 0) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + cut, v);
      if (ec == std::errc() && p == s.data() + cut) break;
      if (ec == std::errc::result_out_of_range) {
        v = std::strtod(std::string(s.substr(0, cut)).c_str(), nullptr);
        break;
      }
      --cut;
    }
    if (cut == 0) v = 0.0;  // "." alone reads as 0
    out.kind = kRealConstant;
    out.realValue = v;
  } else {
    // Digits beyond 32 bits keep the low 32 bits of the exact decimal value;
    // write a "." to get a real instead. Arithmetic modulo 2^32 gives those
    // bits exactly, however long the number.
    std::uint32_t v = 0;
    for (char ch : buf_) v = v * 10u + static_cast<std::uint32_t>(ch - '0');
    out.kind = kIntegerConstant;
    out.intValue = static_cast<std::int32_t>(v);
    out.realValue = out.intValue;
  }
  return finish(out);
}

bool Lexer::readText(Token& out) {
  buf_.clear();
  int collected = 1;  // the opening quote counts
  for (;;) {
    int c = get();
    if (c == '\n' || c == kEof) return fail(kUnterminatedText);
    if (collected == kMaxTokenLength) return fail(kTokenTooLong);
    ++collected;
    if (c == '"') break;
    buf_.push_back(static_cast<char>(c));
  }
  out.kind = kTextConstant;
  out.text = buf_;
  out.hasText = true;
  return finish(out);
}

bool Lexer::readModelName(Token& out) {
  buf_.clear();
  int collected = 1;
  for (;;) {
    int c = get();
    if (c == '\n' || c == kEof) return fail(kUnterminatedText);
    if (collected == kMaxTokenLength) return fail(kTokenTooLong);
    ++collected;
    if (c == '}') break;
    buf_.push_back(static_cast<char>(c));
  }
  if (buf_.empty()) return fail(kEmptyModelName);
  out.kind = kModelName;
  out.text = buf_;
  out.hasText = true;
  return finish(out);
}

bool Lexer::readDollarName(Token& out) {
  buf_.clear();
  int collected = 1;
  for (;;) {
    int c = get();
    if (collected == kMaxTokenLength) return fail(kTokenTooLong);
    if (!isNameChar(c)) {
      unget(c);
      break;
    }
    ++collected;
    buf_.push_back(static_cast<char>(c));
  }
  out.kind = kDollarName;
  out.text = buf_;
  out.hasText = true;
  return finish(out);
}

bool Lexer::readTimeConstant(Token& out) {
  buf_.clear();
  int collected = 1;
  for (;;) {
    int c = get();
    // An unclosed "[" at the end of the file keeps filling the buffer and so
    // ends as an over-long token.
    if (collected == kMaxTokenLength || c == kEof) return fail(kTokenTooLong);
    ++collected;
    if (c == ']') break;
    buf_.push_back(static_cast<char>(c));  // line ends are kept and not counted
  }
  if (keepTimeText_) {
    out.kind = kRealConstant;
    out.text = buf_;
    out.hasText = true;
    return finish(out);
  }
  if (buf_.empty()) return fail(kBadTimeConstant);
  TimeConstant t = times_ ? times_->read(buf_) : compiler::readTimeConstant(buf_);
  if (t.kind == TimeConstantKind::Invalid) return fail(kBadTimeConstant);
  out.kind = kRealConstant;
  out.realValue = t.value;
  return finish(out);
}

std::string describeTokens(std::string_view source, const TimeConstantReader* times) {
  Diagnostics diag(nullptr);
  Lexer lex(source, diag, times);
  std::string out;
  Token t;
  for (;;) {
    if (!out.empty()) out += ' ';
    if (lex.readToken(t)) {
      out += t.describe();
      continue;
    }
    if (lex.status() == kLexEndOfLine) {
      out += "EOL";
      continue;
    }
    if (lex.status() == kLexError) {
      out +=
          "ERR" + std::to_string(diag.lastErrorCode()) + "@" + std::to_string(diag.lastErrorLine());
    } else if (!out.empty()) {
      out.pop_back();
    }
    break;
  }
  return out;
}

}  // namespace compiler
