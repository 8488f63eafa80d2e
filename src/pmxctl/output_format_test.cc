/*
 * Checks the printed forms: every finite real must match its expected shortest text and also read
 * back through strtod to the identical double, while NaN and the infinities are compared as text
 * only. A message carrying every item kind, a quote in its tag and control bytes in a text must
 * come out as one escaped line, and each Item kind must print as formatValue renders it.
 */
#include "pmxctl/output_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace pmxctl {
namespace {

using platform::Item;
using platform::WireMessage;

TEST(PmxctlOutput, RealsAreShortestAndReadBackExactly) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},   {4.0952941599999999, "4.09529416"}, {2.0, "2"},        {-0.5, "-0.5"},
      {1e300, "1e+300"}, {5e-324, "5e-324"},               {0.0, "0"},        {1.0 / 3, "0.3333333333333333"},
      {NAN, "nan"},   {INFINITY, "inf"},                  {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) {
    std::string t = formatReal(c.v);
    EXPECT_EQ(t, c.text);
    if (std::isfinite(c.v)) {
      // The literal 4.0952941599999999 is the same double as 4.09529416, so the shortest form
      // drops the trailing digits and still reads back equal.
      EXPECT_EQ(std::strtod(t.c_str(), nullptr), c.v) << t;
    }
  }
  EXPECT_EQ(formatReal32(0.1f), "0.1");
  EXPECT_EQ(std::strtof(formatReal32(0.1f).c_str(), nullptr), 0.1f);
}

TEST(PmxctlOutput, MessagesAndValuesAreOneEscapedLine) {
  WireMessage m{64, "A\"B", 42, 12.5,
                {Item::integer(-3), Item::real(0.1), Item::real32(2.5f), Item::text("a\nb\x1b[2J"),
                 Item::textList({"x y", "\\"})}};
  EXPECT_EQ(describe(m), "64 \"A\\\"B\" 42 12.5 [i-3 r0.1 f2.5 s\"a\\nb\\x1b[2J\" l(\"x y\" \"\\\\\")]");
  // A tag of only spaces stays verbatim inside its quotes, and an empty item list prints as "[]".
  EXPECT_EQ(describe(WireMessage{1, "   ", 0, 0.0, {}}), "1 \"   \" 0 0 []");

  struct Case {
    Item item;
    const char* text;
  };
  const Case cases[] = {
      {Item::integer(1450), "1450"},
      {Item::real(4.8), "4.8"},
      {Item::real32(0.1f), "0.1"},
      {Item::text("auto"), "\"auto\""},
      {Item::text("two\nlines"), "\"two\\nlines\""},
      {Item::textList({"P-1", "V-1"}), "[\"P-1\" \"V-1\"]"},
      {Item::textList({}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatValue(c.item), c.text);
}

}  // namespace
}  // namespace pmxctl
