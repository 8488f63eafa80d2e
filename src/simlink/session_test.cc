/*
 * Tests the XYZ| prefix rule at its edges (bar in the wrong place, nothing after the bar, null)
 * and the argument accessors of a session both before and after the vector is saved.
 */
#include "simlink/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simlink {
namespace {

TEST(SessionTest, SenderTags) {
  Session session;
  session.mid = "XY";
  EXPECT_EQ(session.senderTagFor("ABC|x.y"), "ABC");
  EXPECT_EQ(session.senderTagFor("xyz"), "XY");
  EXPECT_EQ(session.senderTagFor("AB|xy"), "XY");   // fourth character is not "|"
  EXPECT_EQ(session.senderTagFor("ABC|"), "XY");    // shorter than five characters
  EXPECT_EQ(senderTagFor(nullptr, "XY"), "XY");
  EXPECT_EQ(stripSenderTag("DEF|xyz"), "xyz");
  EXPECT_EQ(stripSenderTag("xyz"), "xyz");
  EXPECT_EQ(stripSenderTag("ABC|"), "ABC|");
}

TEST(SessionTest, ArgumentsAfterTheScheduleStep) {
  std::vector<std::string> args = {"vrk", "-mid", "AB", "run.vrk"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Session session;
  EXPECT_STREQ(session.sourceArgument(), "");
  EXPECT_TRUE(session.optionArguments().empty());
  // The session only points at the vector, so `args` and `argv` must outlive these calls.
  session.argc = 4;
  session.argv = argv.data();
  EXPECT_STREQ(session.sourceArgument(), "run.vrk");
  auto opts = session.optionArguments();
  // Every argument but the last ("run.vrk") is returned, the program's own name first: four
  // arguments give three options.
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_STREQ(opts[0], "vrk");
  EXPECT_STREQ(opts[2], "AB");
}

}  // namespace
}  // namespace simlink
