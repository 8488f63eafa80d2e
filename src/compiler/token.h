// Tokens of the VRK language and the word tables that give them their numbers.
//
// The numbers in these tables are part of the language's contract: command
// dispatch, the evaluator and status messages index by them, so the order of
// every table is fixed and guarded with static_asserts in token.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace compiler {

enum TokenKind : int {
  kCallWord = 0,
  kIdentifier = 1,
  kKeyword = 2,
  kModelName = 3,
  kOpenBracket = 4,
  kCloseBracket = 5,
  kOperator = 6,
  kIntegerConstant = 7,
  kRealConstant = 8,
  kTextConstant = 9,
  kDollarName = 10,
  kComma = 11,
  kEquals = 12,
  // 13 is never produced.
  kCompiled = 14,  // set by the expression compiler on operator and function nodes
};

/// Statement words by keyword number.
enum Keyword : int {
  kAt = 0, kBreak, kElse, kElseif, kEnd, kEvery, kIf, kInteger, kReal, kString,
  kStop, kAbort, kWhen, kWhile, kFor, kGoto, kLabel, kAfter, kForlist,
  kKeywordCount
};

/// Operator codes as the lexer sets them.
enum OpCode : int {
  kOpAdd = 0, kOpSub = 1, kOpDiv = 2, kOpMul = 3, kOpPow = 4,
  kOpEq = 100, kOpNe = 101, kOpLt = 102, kOpLe = 103, kOpGt = 104, kOpGe = 105,
  kOpAnd = 106, kOpOr = 107,
  kOpFunction = 200,  // a CallWord that names a built-in function
};

/// Command numbers.
enum Command : int {
  kMessage = 0, kGet, kWait, kRamp, kSend, kConsole, kExecute, kObtain, kKill,
  kMramp, kAction, kSync, kCommandCount
};

inline constexpr int kFunctionCount = 21;

extern const char* const statementWords[kKeywordCount];
extern const char* const operatorWords[8];
extern const char* const commandWords[kCommandCount];
extern const char* const functionNames[kFunctionCount];

/// One lexical token. Plain value type; whoever holds it owns it.
struct Token {
  // Ordered and sized for packing: a large script holds millions of tokens.
  std::string text;       // Identifier, ModelName, TextConstant, DollarName
  double realValue = 0.0; // RealConstant; for an IntegerConstant the same as intValue
  std::int32_t intValue = 0;
  std::int32_t line = -1;      // source line the token ended on; -1 for made tokens
  std::int16_t opCode = 0;     // Operator; 200 for a function CallWord, 0 for a command
  std::int8_t kind = kIdentifier;
  std::int8_t keyword = 0;     // Keyword
  std::int8_t index = 0;       // command or function number of a CallWord
  bool hasText = false;        // distinguishes "no text" from "" (an empty $ name)

  /// A compact form for tests and dumps: `id:x`, `kw:if`, `op:==`, `int:5`, ...
  std::string describe() const;
};

/// A Keyword token with no text and line -1, as the linker inserts them.
Token makeKeywordToken(int keyword);

/// The token's keyword number, or -1 when it is not a Keyword token.
inline int keywordOf(const Token& t) { return t.kind == kKeyword ? t.keyword : -1; }

/// The built-in function number of a name (case ignored), or -1.
int lookupFunction(std::string_view name);

/// Looks a name up in the command, function, statement and operator tables,
/// in that order, and fills the token accordingly; otherwise it becomes an
/// Identifier with the name as written.
void classifyName(std::string_view name, Token& out);

/// Shortest text that reads back as the same double, always with a decimal
/// mark or an exponent so that a real never looks like an integer.
std::string formatReal(double v);

/// The leading decimal number of a text: optional white space, an optional
/// sign, digits with an optional decimal point, an optional exponent;
/// reading stops at the first character that does not fit. 0.0 when the
/// text does not begin with a number. Hexadecimal, "inf" and "nan" are not
/// numbers here.
double numericReading(std::string_view text);

/// Turns ASCII upper-case letters into lower case, in place: the language's
/// names compare this way (other bytes are left alone).
inline void lowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

/// The spelling of an operator code ("+", "==", ...), "?" for unknown codes.
const char* operatorSymbol(int opCode);

}  // namespace compiler
