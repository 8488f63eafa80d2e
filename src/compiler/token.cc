// Word tables and token helpers.
#include "compiler/token.h"

#include <strings.h>

#include <charconv>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

namespace compiler {

// Statement words are numbered by their place in this table, so a keyword token's number indexes
// straight back into it; for example "if" sits at index 6.
const char* const statementWords[kKeywordCount] = {
    "at",   "break", "else",  "elseif", "end",  "every", "if",    "integer", "real",   "string",
    "stop", "abort", "when",  "while",  "for",  "goto",  "label", "after",   "forlist"};
// These asserts pin the table order to the enum numbers, so that moving a word in the table cannot
// quietly change the codes.
static_assert(kForlist == 18 && kKeywordCount == 19, "statement word numbers are fixed");
static_assert(kIf == 6 && kGoto == 15 && kLabel == 16, "statement word numbers are fixed");

const char* const operatorWords[8] = {"eq", "ne", "lt", "le", "gt", "ge", "and", "or"};
// Operator codes are consecutive, so operator word i gets code kOpEq + i; for example "and" at
// index 6 becomes kOpAnd.
static_assert(kOpEq + 7 == kOpOr, "operator word p gives code 100 + p");

const char* const commandWords[kCommandCount] = {"message", "get",     "wait", "ramp",
                                                 "send",    "console", "execute", "obtain",
                                                 "kill",    "mramp",   "action", "sync"};
static_assert(kSync == 11 && kCommandCount == 12, "command numbers are fixed");

const char* const functionNames[kFunctionCount] = {
    "abs", "acos", "asin", "atan", "atan2", "cos", "cosh", "exp",  "hypot", "int",   "log",
    "log10", "mod", "pow",  "rand", "sin",   "sinh", "sqrt", "tan", "tanh",  "getenv"};
static_assert(kFunctionCount == 21, "function numbers are fixed");

namespace {

// Compares the whole word, ignoring case. The length check comes first, so "atan" does not match
// "atan2".
bool sameWord(std::string_view a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

}  // namespace

// Linear scan of functionNames. It returns the table index, for example 4 for "ATAN2", or -1 when
// the name is not a function.
int lookupFunction(std::string_view name) {
  for (int i = 0; i < kFunctionCount; ++i) {
    if (sameWord(name, functionNames[i])) return i;
  }
  return -1;
}

namespace {

// Every word of the four tables, lower case, with what it makes; looked up
// by length and then by bytes. Built once from the tables above, in their
// lookup order, so that a word in two tables resolves as before.
struct WordEntry {
  // Every table word has at most seven characters ("message", "integer", "forlist"), so it fits
  // here with zero padding after it.
  char text[8];
  std::int8_t kind;
  std::int8_t number;
  std::int16_t opCode;
};

struct WordIndex {
  std::vector<WordEntry> byLength[8];
  WordIndex() {
    // Entries are grouped by word length, so a lookup only compares words of the name's own
    // length.
    auto add = [&](const char* w, int kind, int number, int opCode) {
      WordEntry e{};
      std::size_t n = std::char_traits<char>::length(w);
      std::memcpy(e.text, w, n);
      e.kind = static_cast<std::int8_t>(kind);
      e.number = static_cast<std::int8_t>(number);
      e.opCode = static_cast<std::int16_t>(opCode);
      for (const WordEntry& other : byLength[n]) {
        // Only the first entry for a word is kept. Commands therefore win over functions,
        // functions over keywords, and keywords over operators.
        if (std::memcmp(other.text, e.text, n) == 0) return;  // the earlier table wins
      }
      byLength[n].push_back(e);
    };
    for (int i = 0; i < kCommandCount; ++i) add(commandWords[i], kCallWord, i, 0);
    // Functions share kCallWord with commands and are told apart only by opCode kOpFunction;
    // commands carry opCode 0.
    for (int i = 0; i < kFunctionCount; ++i) add(functionNames[i], kCallWord, i, kOpFunction);
    for (int i = 0; i < kKeywordCount; ++i) add(statementWords[i], kKeyword, i, 0);
    for (int i = 0; i < 8; ++i) add(operatorWords[i], kOperator, 0, kOpEq + i);
  }
};

}  // namespace

void classifyName(std::string_view name, Token& out) {
  // The index is built once, on the first call, and is shared by all later calls.
  static const WordIndex index;
  // A name longer than seven characters can never be a table word, so it goes straight to the
  // identifier case.
  if (name.size() <= 7) {
    char lower[8] = {};
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // Only ASCII A–Z is folded, to match the lower-case table entries. An identifier still keeps
      // its original spelling in text.
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const WordEntry& e : index.byLength[name.size()]) {
      if (std::memcmp(e.text, lower, name.size()) != 0) continue;
      out.kind = e.kind;
      if (e.kind == kCallWord) {
        out.index = e.number;
        out.opCode = e.opCode;
      } else if (e.kind == kKeyword) {
        out.keyword = e.number;
      } else {
        out.opCode = e.opCode;
      }
      return;
    }
  }
  out.kind = kIdentifier;
  out.text.assign(name);
  out.hasText = true;
}

Token makeKeywordToken(int keyword) {
  Token t;
  t.kind = kKeyword;
  t.keyword = keyword;
  t.line = -1;
  return t;
}

const char* operatorSymbol(int op) {
  switch (op) {
    case kOpAdd: return "+";
    case kOpSub: return "-";
    case kOpDiv: return "/";
    case kOpMul: return "*";
    case kOpPow: return "^";
    case kOpEq: return "==";
    case kOpNe: return "!=";
    case kOpLt: return "<";
    case kOpLe: return "<=";
    case kOpGt: return ">";
    case kOpGe: return ">=";
    case kOpAnd: return "&&";
    case kOpOr: return "||";
    default: return "?";
  }
}

std::string Token::describe() const {
  switch (kind) {
    case kCallWord:
      return std::string(opCode == kOpFunction ? "fn:" : "cmd:") +
             (opCode == kOpFunction ? functionNames[index] : commandWords[index]);
    case kIdentifier: return "id:" + text;
    case kKeyword: return std::string("kw:") + statementWords[keyword];
    case kModelName: return "{" + text + "}";
    case kOpenBracket: return "(";
    case kCloseBracket: return ")";
    case kOperator: return std::string("op:") + operatorSymbol(opCode);
    case kIntegerConstant: return "int:" + std::to_string(intValue);
    case kRealConstant: return "real:" + formatReal(realValue);
    case kTextConstant: return "text:\"" + text + "\"";
    case kDollarName: return "$" + text;
    case kComma: return ",";
    case kEquals: return "=";
    case kCompiled: return "compiled";
    default: return "kind" + std::to_string(kind);
  }
}

std::string formatReal(double v) {
  char b[40];
  // Whole values within ±1e15 print with one decimal, so 90 becomes "90.0". The range check keeps
  // the long long cast in range, and NaN fails it.
  if (v > -1e15 && v < 1e15 && v == static_cast<double>(static_cast<long long>(v))) {
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
  }
  std::snprintf(b, sizeof b, "%.17g", v);
  // Tries precisions 1 to 16 and keeps the shortest that reads back as the same double, so 0.1
  // gives "0.1". If none does, the %.17g form stays.
  for (int prec = 1; prec < 17; ++prec) {
    char c[40];
    std::snprintf(c, sizeof c, "%.*g", prec, v);
    if (std::strtod(c, nullptr) == v) {
      std::snprintf(b, sizeof b, "%s", c);
      break;
    }
  }
  std::string s = b;
  // Adds ".0" so the text still reads as a real. Text with a point, an exponent, "inf" or "nan" is
  // left as it is.
  if (s.find_first_of(".ein") == std::string::npos) s += ".0";
  return s;
}

// Reads only a leading decimal number. For example "  -12.5e3x" gives -12500, "1e" gives 1 because
// an exponent without digits is dropped, and "abc" or "inf" give 0.0.
double numericReading(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < n && isSpace(text[i])) ++i;
  bool negative = false;
  // The sign is taken off here and applied at the end, because from_chars does not accept a
  // leading '+'.
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  std::size_t end = i;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && isDigit(text[j])) {
      while (j < n && isDigit(text[j])) ++j;
      end = j;
    }
  }
  double v = 0.0;
  // The span from start to end has already been checked as digits, an optional point and an
  // optional exponent, so from_chars reads all of it.
  auto res = std::from_chars(text.data() + start, text.data() + end, v,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; the C
    // library's reading gives an infinity, a zero or a denormal, as the
    // platform always did. vrk never changes the C locale, so the point is
    // the decimal mark there too.
    std::string copy(text.substr(start, end - start));
    v = std::strtod(copy.c_str(), nullptr);
  }
  return negative ? -v : v;
}

}  // namespace compiler
