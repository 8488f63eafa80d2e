#include "simlink/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simlink {
namespace {

TEST(SessionTest, SenderTags) {
  session().mid = "XY";
  EXPECT_EQ(senderTagFor("ABC|x.y"), "ABC");
  EXPECT_EQ(senderTagFor("xyz"), "XY");
  EXPECT_EQ(senderTagFor("AB|xy"), "XY");   // fourth character is not "|"
  EXPECT_EQ(senderTagFor("ABC|"), "XY");    // shorter than five characters
  EXPECT_EQ(senderTagFor(nullptr), "XY");
  EXPECT_EQ(stripSenderTag("DEF|xyz"), "xyz");
  EXPECT_EQ(stripSenderTag("xyz"), "xyz");
  EXPECT_EQ(stripSenderTag("ABC|"), "ABC|");
  session().mid = "   ";
}

TEST(SessionTest, ArgumentsAfterTheScheduleStep) {
  std::vector<std::string> args = {"vrk", "-mid", "AB", "run.vrk"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  session().argc = 4;
  session().argv = argv.data();
  EXPECT_STREQ(sourceArgument(), "run.vrk");
  auto opts = optionArguments();
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_STREQ(opts[0], "vrk");
  EXPECT_STREQ(opts[2], "AB");
  session().argc = 0;
  session().argv = nullptr;
}

}  // namespace
}  // namespace simlink
