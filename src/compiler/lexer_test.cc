/*
 * Checks the lexer through describeTokens, which renders each token, line end and error as text,
 * so most tests are tables of source and expected rendering run by expectTokens. The cases cover
 * symbol and word operators, keyword lookup without case, numbers that wrap to 32 bits, delimited
 * tokens, bad characters, comments, continuations, line numbers and length limits.
 * describePositions reads instead with offsets, kept comments and kept time-constant text, as
 * position-keeping tools do, and prints byte ranges so they can be checked against the source.
 */
#include "compiler/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compiler/time_constant.h"

namespace compiler {
namespace {

struct LexCase {
  const char* source;
  const char* tokens;
};

void expectTokens(const std::vector<LexCase>& cases) {
  // A seconds reader with a clock fixed at zero keeps time constants independent of the current
  // time; "[1:30]" then reads as 90.0.
  TimeConstantReader seconds(ClockPriority::Seconds, [] { return std::time_t{0}; });
  for (const auto& c : cases) {
    // The source is streamed with a failure so the failing row of the table can be found.
    EXPECT_EQ(describeTokens(c.source, &seconds), c.tokens) << "source: " << c.source;
  }
}

TEST(LexerTest, OperatorsAndPunctuation) {
  expectTokens({
      {"a==b", "id:a op:== id:b"},
      {"a = b", "id:a = id:b"},
      {"( ) , + - * / ^", "( ) , op:+ op:- op:* op:/ op:^"},
      {"a<b<=c>d>=e!=f", "id:a op:< id:b op:<= id:c op:> id:d op:>= id:e op:!= id:f"},
      {"a&&b||c", "id:a op:&& id:b op:|| id:c"},
      {"x eq y NE z and w Or v lt 1 le 2 gt 3 ge 4",
       "id:x op:== id:y op:!= id:z op:&& id:w op:|| id:v op:< int:1 op:<= int:2 op:> int:3 "
       "op:>= int:4"},
  });
}

TEST(LexerTest, WordsAreLookedUpWithoutCase) {
  expectTokens({
      {"IF If if", "kw:if kw:if kw:if"},
      {"Message ramp SYNC", "cmd:message cmd:ramp cmd:sync"},
      {"sin ATAN2 getenv", "fn:sin fn:atan2 fn:getenv"},
      {"forlist label after", "kw:forlist kw:label kw:after"},
      {"Tank_1 _x x9", "id:Tank_1 id:_x id:x9"},
  });
}

// Integers keep the low 32 bits of their exact value, read as signed: 4294967297 is 2^32 + 1, so
// it becomes 1. A bare exponent as in "1e" still makes a real, while a second dot or exponent
// fails with code 6.
TEST(LexerTest, Numbers) {
  expectTokens({
      {"x = .5", "id:x = real:0.5"},
      {"1.2.3", "ERR6@1"},
      {".5.3", "ERR6@1"},
      {"1e5-2", "real:100000.0 op:- int:2"},
      {"12e3", "real:12000.0"},
      {"12abc", "int:12 id:abc"},
      {"1e", "real:1.0"},
      {"2.", "real:2.0"},
      {"1e+3 1E-2", "real:1000.0 real:0.01"},
      {"1e5e3", "ERR6@1"},
      {"1e5.3", "ERR6@1"},
      {"4294967297", "int:1"},  // keeps the low 32 bits
      // The low 32 bits of the exact value, also beyond 64 bits.
      {"1000000000000000000", "int:-1486618624"},
      {"99999999999999999999", "int:1661992959"},
      {"18446744073709551617", "int:1"},
      {"1e300 1e999", "real:1e+300 real:inf"},
      {"[24-12-2005 99999999999999999999] x", "ERR22@1"},
      {"[Mon 99999999999999999999999 h]", "ERR22@1"},
  });
}

// An unclosed text or brace fails with code 2, empty braces with 4, an unclosed "[" with 3, and a
// bracket text the reader refuses with 22.
TEST(LexerTest, DelimitedTokens) {
  expectTokens({
      {"\"a b\"", "text:\"a b\""},
      {"\"open", "ERR2@1"},
      {"\"open\nx", "ERR2@1"},
      {"{tank.level} {A|b c}", "{tank.level} {A|b c}"},
      {"{}", "ERR4@1"},
      {"{x\n}", "ERR2@1"},
      {"$tag $ x", "$tag $ id:x"},
      {"[90] [1:30]", "real:90.0 real:90.0"},
      {"[]", "ERR22@1"},
      {"[1:30 m]", "ERR22@1"},
      {"[90", "ERR3@1"},
  });
}

// Only the doubled "&&" and "||" are operators, and a lone carriage return is not a line end.
TEST(LexerTest, BadCharacters) {
  expectTokens({
      {"a & b", "id:a ERR1@1"},
      {"a | b", "id:a ERR1@1"},
      {"#", "ERR1@1"},
      {";", "ERR1@1"},
      {"}", "ERR1@1"},
      {"'", "ERR1@1"},
      {"a\\b", "id:a ERR1@1"},
      {"\x01", "ERR1@1"},
      {"a\rb", "id:a ERR1@1"},
  });
}

// "\r\n" is one line end, a comment swallows its line end so no EOL follows it, and
// backslash-newline joins lines even inside a name, while a backslash inside text or braces stays
// literal.
TEST(LexerTest, LinesCommentsAndContinuations) {
  expectTokens({
      {"a\nb", "id:a EOL id:b"},
      {"a\r\nb", "id:a EOL id:b"},
      {"// only a comment\nx", "id:x"},
      {"x = 1 + // more\n2", "id:x = int:1 op:+ int:2"},
      {"x = 1 ! rest\n2", "id:x = int:1 int:2"},
      {"!\nx", "id:x"},
      {"x = 1 + \\\n 2", "id:x = int:1 op:+ int:2"},
      {"ab\\\ncd", "id:abcd"},
      {"\"a\\b\"", "text:\"a\\b\""},
      {"{a\\b}", "{a\\b}"},
      {"a / b", "id:a op:/ id:b"},
  });
}

TEST(LexerTest, LineNumbersSurviveCommentsAndContinuations) {
  expectTokens({
      {"x\n// c\n\n\\\n&", "id:x EOL EOL ERR1@5"},
      {"! c\n!\n&", "ERR1@3"},
      {"a = 1 \\\n + \\\n \"x", "id:a = int:1 op:+ ERR2@3"},
  });
}

TEST(LexerTest, TokenLengthLimits) {
  std::string name511(511, 'n'), name512(512, 'n');
  EXPECT_EQ(describeTokens(name511 + "\n"), "id:" + name511 + " EOL");
  EXPECT_EQ(describeTokens(name512 + "\n"), "ERR3@1");
  std::string text510(510, 't'), text511(511, 't');
  EXPECT_EQ(describeTokens("\"" + text510 + "\""), "text:\"" + text510 + "\"");
  EXPECT_EQ(describeTokens("\"" + text511 + "\""), "ERR3@1");
  EXPECT_EQ(describeTokens("{" + text510 + "}"), "{" + text510 + "}");
  EXPECT_EQ(describeTokens("{" + text511 + "}"), "ERR3@1");
  // A line end inside a full text constant is still an unterminated text.
  EXPECT_EQ(describeTokens("\"" + text511 + "\n"), "ERR2@1");
  EXPECT_EQ(describeTokens("$" + text510 + " "), "$" + text510);
  EXPECT_EQ(describeTokens("$" + text511 + " "), "ERR3@1");
  // Comments have no limit.
  EXPECT_EQ(describeTokens("// " + std::string(5000, 'c') + "\nx"), "id:x");
}

TEST(LexerTest, TokensCarryTheLineTheyEndOn) {
  Diagnostics diag(nullptr);
  std::string src = "a\n\nb \\\nc";
  Lexer lex(src, diag);
  Token t;
  ASSERT_TRUE(lex.readToken(t));
  EXPECT_EQ(t.line, 1);
  EXPECT_FALSE(lex.readToken(t));
  EXPECT_EQ(lex.status(), kLexEndOfLine);
  EXPECT_FALSE(lex.readToken(t));
  ASSERT_TRUE(lex.readToken(t));
  EXPECT_EQ(t.text, "b");
  EXPECT_EQ(t.line, 3);
  ASSERT_TRUE(lex.readToken(t));
  EXPECT_EQ(t.text, "c");
  EXPECT_EQ(t.line, 4);
  EXPECT_FALSE(lex.readToken(t));
  EXPECT_EQ(lex.status(), kLexEndOfFile);
}

// Offsets, comments and kept time-constant text, as the checker reads them:
// each token as its source bytes with [begin,end), "EOL@b" for a line end,
// "//@b" or "!@b" for a comment (with "+" when it swallowed its line end),
// "ERR@b" where a token could not be read.
std::string describePositions(std::string_view source) {
  Diagnostics diag(nullptr);
  Lexer lex(source, diag);
  std::vector<LexComment> comments;
  lex.keepComments(&comments);
  lex.keepTimeConstantText(true);
  std::string out;
  std::size_t shown = 0;
  Token t;
  for (;;) {
    const bool token = lex.readTokenWithOffsets(t);
    // Comments are appended during the read, so those skipped before this token are printed before
    // it.
    for (; shown < comments.size(); ++shown) {
      const LexComment& c = comments[shown];
      out += (c.bang ? "!@" : "//@") + std::to_string(c.begin) + (c.endsLine ? "+ " : " ");
    }
    // Taken for line ends and errors too, where it gives the line end's offset or the failed
    // token's first character.
    const std::size_t b = lex.tokenBegin();
    if (token) {
      const std::size_t e = lex.tokenEnd();
      out +=
          std::string(source.substr(b, e - b)) + "@" + std::to_string(b) + "-" + std::to_string(e);
      // With kept text a time constant shows its bracket contents after "=", so "[]" prints an
      // empty suffix instead of failing.
      if (t.kind == kRealConstant && t.hasText) out += "=" + t.text;
      out += ' ';
    } else if (lex.status() == kLexEndOfLine) {
      out += "EOL@" + std::to_string(b) + " ";
    } else {
      // End of file prints nothing; both it and an error stop the loop.
      if (lex.status() == kLexError) out += "ERR@" + std::to_string(b) + " ";
      break;
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(LexerTest, PositionsCommentsAndTimeTextForTools) {
  // A continuation inside or right after a token counts into its range, as "=\\\n" spans 2-5,
  // while one before a token is skipped by tokenBegin.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=b1 ", "a@0-1 =@1-2 b1@2-4"},
      {"x <= 2.5e+3\n", "x@0-1 <=@2-4 2.5e+3@5-11 EOL@11"},
      {"if (a) // c\r\nb\r\n", "if@0-2 (@3-4 a@4-5 )@5-6 //@7+ b@13-14 EOL@14"},
      {"a ! x\n!\nb", "a@0-1 !@2+ !@6+ b@8-9"},
      {"a != b", "a@0-1 !=@2-4 b@5-6"},
      {"ab\\\ncd \\\r\n e", "ab\\\ncd@0-6 e@11-12"},
      {"x =\\\n5 \\\r\n// c", "x@0-1 =\\\n@2-5 5@5-6 //@10"},
      {"wait([1 m], [], [bogus])",
       "wait@0-4 (@4-5 [1 m]@5-10=1 m ,@10-11 []@12-14= ,@14-15 [bogus]@16-23=bogus )@23-24"},
      {"{ab|c} \"t|u\" $x", "{ab|c}@0-6 \"t|u\"@7-12 $x@13-15"},
      {"a | b", "a@0-1 ERR@2"},
      {"x = \"open\nb", "x@0-1 =@2-3 ERR@4"},
      {"x = [1 m", "x@0-1 =@2-3 ERR@4"},
  };
  for (const auto& [source, want] : cases) {
    EXPECT_EQ(describePositions(source), want) << "source: " << source;
  }
}

// Without the extras the compiler reads time constants as before and fails
// on those the reader refuses.
TEST(LexerTest, TimeConstantsAreReadUnlessTheTextIsKept) {
  // Without kept text "[]" and "[bogus]" fail with code 22, although describePositions accepts
  // both.
  expectTokens({{"[bogus]", "ERR22@1"}, {"[]", "ERR22@1"}, {"[90]", "real:90.0"}});
}

}  // namespace
}  // namespace compiler
