// Reading a port's items back: pop, ctype, check_template and seek, on the
// multi-form time-and-status layout VRK reads them in.
#include <gtest/gtest.h>

#include <string>

#include "platform/msgport.h"

namespace platform {
namespace {

// The multi form: n, then per entry a tag and real, int, real, real, real.
void pushMultiForm(pmxMsgPort& p) {
  // The count comes first; each of the two entries then takes six items (a tag and five values),
  // so the port holds 13 items.
  p.push(2);
  p.push("XYZ");
  p.push(1.0); p.push(0); p.push(0.0); p.push(0.0); p.push(0.0);
  p.push("ABC");
  p.push(250.5); p.push(1); p.push(1.0); p.push(2.0); p.push(3.0);
}

TEST(PortItems, MultiFormIsReadByTagWithSeekAndTemplate) {
  pmxMsgPort p;
  pushMultiForm(p);
  ASSERT_EQ(p.ctype(), 2);
  int n = 0;
  ASSERT_EQ(p.pop(n, kPmxNext), 1);
  ASSERT_EQ(n, 2);
  char* tag = nullptr;
  int found = 0;
  for (int k = 0; k < n && !found; ++k) {
    ASSERT_EQ(p.pop(tag, kPmxNext, -1), 1);
    // For "XYZ" the seek skips its five values (1.0, 0, 0.0, 0.0, 0.0), so the next pop of a text
    // lands on "ABC"; the limit of 100 does not bind here.
    if (std::string(tag) == "ABC") found = 1; else EXPECT_EQ(p.seek(1, 5, 100), 1);
  }
  ASSERT_TRUE(found);
  // The cursor now sits just after "ABC", on 250.5, 1, 1.0, 2.0, 3.0, which the template names as
  // real, int and three reals.
  EXPECT_EQ(p.check_template("rvivrvrvrv"), 1);
  double time = 0;
  int status = 0;
  EXPECT_EQ(p.pop(time, kPmxNext), 1);
  EXPECT_EQ(p.pop(status, kPmxNext), 1);
  EXPECT_EQ(time, 250.5);
  EXPECT_EQ(status, 1);
}

TEST(PortItems, TemplateMatchesTheItemsFromTheCursorOn) {
  struct Case { const char* tmpl; int want; };
  const Case cases[] = {
      {"rvivrvrvrv", 1}, {"rirrr", 1}, {"rv", 1}, {"", 1}, {"r*r", 1},
      {"rvivrvrvrvrv", 0},  // one item more than there is
      {"iv", 0}, {"rt", 0}, {"rl", 0}, {"rx", 0}, {"vr", 0},
  };
  for (const Case& c : cases) {
    pmxMsgPort p;
    p.push(1.5); p.push(7); p.push(0.0); p.push(0.0); p.push(0.0);
    // Each case gets a fresh port. The empty template asks for nothing and matches. A template
    // that starts with 'v' gives 0, as an unknown letter does.
    EXPECT_EQ(p.check_template(c.tmpl), c.want) << c.tmpl;
  }
  pmxMsgPort p;
  p.push("tag"); p.push(1.5);
  EXPECT_EQ(p.check_template("tvrv"), 1);
  EXPECT_EQ(p.check_template(nullptr), 0);
}

TEST(PortItems, PopTakesOnlyTheAskedTypeAndKeepsTheCursorOtherwise) {
  pmxMsgPort p;
  p.push(2.0); p.push(-5); p.push("x");
  int i = 99;
  // A failed pop leaves both the cursor and the output alone, so i keeps 99 and a later pop of a
  // real still finds 2.0.
  EXPECT_EQ(p.pop(i, kPmxNext), 0) << "a real is not an integer";
  EXPECT_EQ(i, 99);
  char* t = nullptr;
  EXPECT_EQ(p.pop(t, kPmxNext, -1), 0);
  double d = 0;
  EXPECT_EQ(p.pop(d, kPmxNext), 1);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(p.pop(d, kPmxNext), 0) << "an integer is not a real";
  EXPECT_EQ(p.pop(i, kPmxNext), 1);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(p.pop(t, kPmxNext, -1), 1);
  EXPECT_STREQ(t, "x");
  EXPECT_EQ(p.ctype(), 0);
  EXPECT_EQ(p.pop(i, kPmxNext), 0);
  // A position moves the cursor first.
  EXPECT_EQ(p.pop(i, 1), 1);
  EXPECT_EQ(i, -5);
  // Position 7 lies past the three items, so nothing is taken.
  EXPECT_EQ(p.pop(d, 7), 0);
}

TEST(PortItems, SeekPastTheEndStopsThereAndSaysSo) {
  pmxMsgPort p;
  p.push(1); p.push(2); p.push(3);
  EXPECT_EQ(p.seek(1, 2, 100), 1);
  EXPECT_EQ(p.ctype(), 2);
  // Only the integer 3 is left, and five items are asked for, so the cursor goes to the end and
  // the call gives 0.
  EXPECT_EQ(p.seek(1, 5, 100), 0);
  EXPECT_EQ(p.ctype(), 0);
  pmxMsgPort q;
  q.push(1); q.push(2); q.push(3);
  // Three groups of five would be 15 items, but the limit caps the skip at 2, which the three
  // items hold, so the call succeeds and 3 is next.
  EXPECT_EQ(q.seek(3, 5, 2), 1) << "the limit caps the skip";
  int v = 0;
  EXPECT_EQ(q.pop(v, kPmxNext), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(q.seek(-1, 5, 100), 0);
}

}  // namespace
}  // namespace platform
