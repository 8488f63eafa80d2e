#include "compiler/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/time_constant.h"

namespace compiler {
namespace {

struct LexCase {
  const char* source;
  const char* tokens;
};

void expectTokens(const std::vector<LexCase>& cases) {
  TimeConstantReader seconds(ClockPriority::Seconds, [] { return std::time_t{0}; });
  for (const auto& c : cases) {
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

}  // namespace
}  // namespace compiler
