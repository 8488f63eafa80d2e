/*
 * Table tests for the time helpers: what numericReading makes of texts that the messages quote,
 * which texts timeConstantFor rewrites, and which fields fieldBeyondRange reports under each clock
 * priority. Each row carries its input and the exact expected strings, and a failing row is
 * labelled with its text.
 */
#include "checker/time_hints.h"
#include "compiler/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace checker {
namespace {

using compiler::ClockPriority;

// The reading a number-taking command gives a text, which the messages quote.
TEST(TimeHints, LeadingNumberReadsAsTheCommandsDo) {
  struct Case {
    std::string text;
    double want;
  };
  // numericReading takes the number a text begins with, skipping leading blanks: "3.5e2x" is 350,
  // "1e" stops before the bare exponent at 1, "1:30" stops at the colon at 1, and text with no
  // leading number is 0.
  const std::vector<Case> cases = {
      {"12abc", 12.0}, {"3.5e2x", 350.0}, {"abc", 0.0}, {"", 0.0},     {" -2.5 m", -2.5},
      {"2 m", 2.0},    {"1e", 1.0},       {".5", 0.5},  {"+7", 7.0},   {"1:30", 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(compiler::numericReading(c.text), c.want) << c.text;
}

TEST(TimeHints, RewritesOnlyWhatTheReaderThenTakes) {
  struct Case {
    std::string text;
    std::string constant;  // timeConstantFor
  };
  // "2 weeks" has no unit letter and "2 min 3" has text after the unit, so both give ""; "1:30"
  // and "2 m" are taken by the reader as they stand.
  const std::vector<Case> cases = {
      {"2 min", "2 m"},   {"120 sec", "120 s"}, {"2min", "2 m"},     {"1.5 hours", "1.5 h"},
      {"-5 Minutes", "-5 m"}, {"2 m", "2 m"},   {"1:30", "1:30"},    {"2 weeks", ""},
      {"soon", ""},       {"", ""},             {"2 min 3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeConstantFor(c.text), c.constant) << c.text;
}

TEST(TimeHints, FieldsBeyondTheirRangeFollowThePriority) {
  struct Case {
    std::string text;
    ClockPriority priority;
    std::string message;  // "" for none
    std::string hint;
  };
  // Under Minutes priority "1:60" reads as hours and minutes, 7200 s, while under Seconds it reads
  // as minutes and seconds, 120 s; both rewrite to 2:00.
  const std::vector<Case> cases = {
      {"1:60", ClockPriority::Seconds,
       "[1:60] has 60 in its seconds field, beyond 59: it carries over into the minutes, and the "
       "constant is 120.0 s",
       "write [2:00]"},
      // Minutes priority reads two fields as hours and minutes, "." as separator.
      {"10.75", ClockPriority::Minutes,
       "[10.75] has 75 in its minutes field, beyond 59: it carries over into the hours, and the "
       "constant is 40500.0 s",
       "write [11.15]"},
      {"1:60", ClockPriority::Minutes,
       "[1:60] has 60 in its minutes field, beyond 59: it carries over into the hours, and the "
       "constant is 7200.0 s",
       "write [2:00]"},
      {"99:59", ClockPriority::Seconds, "", ""},
      {"1:30 m", ClockPriority::Seconds, "", ""},  // refused by the reader: the compiler's error
      {"90", ClockPriority::Seconds, "", ""},
  };
  // SCOPED_TRACE labels every failure inside the loop with the row's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<TimeFinding> f = fieldBeyondRange(c.text, c.priority);
    // A missing finding is compared as empty strings, so the rows with "" expect nullopt.
    EXPECT_EQ(f ? f->message : "", c.message);
    EXPECT_EQ(f ? f->hint : "", c.hint);
  }
}

}  // namespace
}  // namespace checker
