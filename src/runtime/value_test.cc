/*
 * Checks Values and their texts by comparing describe() strings and formatGeneral and nameText
 * results with expected texts. The cases cover the integer view of reals, including wrap-around
 * past 32 bits and NaN, infinity and huge reals giving 0, and the numeric reading of texts with
 * signs, leading spaces, exponents and trailing junk.
 */
#include "runtime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace runtime {
namespace {

TEST(ValueTest, ViewsOfEachKind) {
  struct Case {
    Value v;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Value::integer(7), "int:7"},
      {Value::real(2.9), "real:2.8999999999999999 (2)"},
      {Value::real(-2.9), "real:-2.8999999999999999 (-2)"},
      {Value::real(3000000000.0), "real:3000000000 (-1294967296)"},
      {Value::real(std::nan("")), "real:nan (0)"},
      {Value::real(inf), "real:inf (0)"},
      {Value::real(-1e30), "real:-1e+30 (0)"},
      {Value::string("12abc"), "str:\"12abc\" (12, 12)"},
      {Value::string("3.5e2x"), "str:\"3.5e2x\" (350, 350)"},
      {Value::string("abc"), "str:\"abc\" (0, 0)"},
      {Value::string(""), "str:\"\" (0, 0)"},
      {Value::string("  -4.5"), "str:\"  -4.5\" (-4.5, -4)"},
      {Value::string("+.5e"), "str:\"+.5e\" (0.5, 0)"},
      {Value::string("0x10"), "str:\"0x10\" (0, 0)"},
      {Value::string("inf"), "str:\"inf\" (0, 0)"},
      {Value::string("1e999"), "str:\"1e999\" (inf, 0)"},
      {Value::zero(), "int:0"},
      {Value::truth(), "int:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.describe(), c.want);
}

TEST(ValueTest, GeneralNotation) {
  // Eight digits round 0.1234567891 to 0.12345679; 123456789.0 has decimal exponent 8, not below
  // the precision 8, so it takes exponent form.
  EXPECT_EQ(formatGeneral(0.1234567891, 8), "0.12345679");
  EXPECT_EQ(formatGeneral(0.1234567891, 3), "0.123");
  EXPECT_EQ(formatGeneral(2.0, 8), "2");
  EXPECT_EQ(formatGeneral(123456789.0, 8), "1.2345679e+08");
  EXPECT_EQ(formatGeneral(0.00001, 6), "1e-05");
  EXPECT_EQ(formatGeneral(2.5, 0), "2");  // a precision below 1 counts as 1
  EXPECT_EQ(nameText(Value::real(0.5)), "0.5");
  EXPECT_EQ(nameText(Value::real(1234567.0)), "1.23457e+06");
  EXPECT_EQ(nameText(Value::integer(-3)), "-3");
  EXPECT_EQ(nameText(Value::string("a<b>")), "a<b>");
}

}  // namespace
}  // namespace runtime
