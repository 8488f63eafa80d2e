#include "compiler/time_constant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace compiler {
namespace {

// Wednesday 2005-12-21 15:30:00 UTC (16:30 in Berlin, winter time).
constexpr std::time_t kWinterWednesday = 1135179000;
// Friday 2005-07-15 12:00:00 UTC (14:00 in Berlin, summer time).
constexpr std::time_t kSummerFriday = 1121428800;

// "kind value" for a read, e.g. "plain 90", "dated 1135418400", "invalid".
std::string describe(const TimeConstant& t) {
  char buf[64];
  switch (t.kind) {
    case TimeConstantKind::Invalid:
      return "invalid";
    case TimeConstantKind::Plain:
      std::snprintf(buf, sizeof buf, "plain %.10g", t.value);
      return buf;
    case TimeConstantKind::Dated:
      std::snprintf(buf, sizeof buf, "dated %.10g", t.value);
      return buf;
  }
  return "?";
}

struct Case {
  const char* text;
  const char* expected;
};

// Runs every case against `reader`, reporting each mismatch with its text.
void expectAll(const TimeConstantReader& reader, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(describe(reader.read(c.text)), c.expected) << "[" << c.text << "]";
}

// Pins the local time zone for one test and restores it afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static TimeConstantReader readerAt(std::time_t now, ClockPriority p = ClockPriority::Seconds) {
    return TimeConstantReader(p, [now] { return now; });
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ClockPriorityTest, MinutesOnlyWhenValueBeginsWithMin) {
  EXPECT_EQ(clockPriorityFrom(nullptr), ClockPriority::Seconds);
  EXPECT_EQ(clockPriorityFrom(""), ClockPriority::Seconds);
  EXPECT_EQ(clockPriorityFrom("mi"), ClockPriority::Seconds);
  EXPECT_EQ(clockPriorityFrom("seconds"), ClockPriority::Seconds);
  EXPECT_EQ(clockPriorityFrom(" min"), ClockPriority::Seconds);
  EXPECT_EQ(clockPriorityFrom("min"), ClockPriority::Minutes);
  EXPECT_EQ(clockPriorityFrom("MINUTES"), ClockPriority::Minutes);
  EXPECT_EQ(clockPriorityFrom("Mint"), ClockPriority::Minutes);
}

TEST(TimeConstantTest, SecondsPriority) {
  TimeConstantReader reader(ClockPriority::Seconds);
  expectAll(reader, {
      {"90", "plain 90"},
      {"1:30", "plain 90"},
      {"1:30:00", "plain 5400"},
      {"1.5h", "plain 5400"},
      {"1.5 h", "plain 5400"},
      {"1.5 hours", "invalid"},  // a plain two-word form needs a one-letter unit
      {"2t", "plain 7200"},
      {"2 T", "plain 7200"},
      {"5 M", "plain 300"},
      {"45s", "plain 45"},
      {"-5 m", "plain -300"},
      {"-5m", "plain -300"},
      {"-1:30", "plain -90"},
      {"10:30:15.25", "plain 37815.25"},
      {"0.999", "plain 0.99"},
      {"0.29", "plain 0.29"},  // whole hundredths, not 0.28 from binary rounding
      {"1:30.57", "plain 90.57"},
      {".5", "plain 0.5"},
      {"  \t 90\t ", "plain 90"},
      {"1:75:00", "plain 8100"},  // minutes are not range-checked
      {"0:0:7200", "plain 7200"},
      {"999:00:00", "plain 3596400"},
      {"1000:00:00", "invalid"},
      {"0001000:00:00", "invalid"},
      {"0999:00:00", "plain 3596400"},
  });
}

TEST(TimeConstantTest, MinutesPriority) {
  TimeConstantReader reader(ClockPriority::Minutes);
  expectAll(reader, {
      {"90", "plain 5400"},
      {"10.30", "plain 37800"},
      {"10:30", "plain 37800"},
      {"10.30.15,5", "plain 37815.5"},
      {"10:30:15.5", "plain 37815.5"},
      {"10,5", "invalid"},      // a decimal needs hours.minutes.seconds
      {"10.30,5", "invalid"},
      {"10:30.5", "invalid"},
      {"30 s", "plain 30"},
      {"2h", "plain 7200"},
      {"5 m", "plain 300"},
      {"-5 m", "plain -300"},
      {"1.5 h", "invalid"},     // "." separates here, and a unit allows none
      {".5", "invalid"},
      {"999.00.00", "plain 3596400"},
      {"1000.00.00", "invalid"},
  });
}

TEST(TimeConstantTest, InvalidForms) {
  TimeConstantReader reader(ClockPriority::Seconds);
  expectAll(reader, {
      {"", "invalid"},
      {" \t ", "invalid"},
      {"1:30 m", "invalid"},      // unit with a separator
      {"1:30m", "invalid"},
      {"2 x", "invalid"},         // unknown unit
      {"2x", "invalid"},
      {"5m s", "invalid"},        // attached unit and unit word
      {"5.", "invalid"},          // decimal mark without a digit
      {"5.h", "invalid"},
      {".", "invalid"},
      {"a b c d", "invalid"},     // four words
      {"-", "invalid"},
      {"- 5", "invalid"},
      {"-5 m x", "invalid"},      // negative with three words
      {"-5 min", "invalid"},      // negative with a long second word
      {"--5", "invalid"},
      {"Mon", "invalid"},
      {"Mon 5", "invalid"},       // plain, and Mon is no number
      {"24-12-2005", "invalid"},  // a date needs a time
      {"1:2:3:4", "invalid"},     // third separator
      {"1.5.5", "invalid"},       // second decimal mark
      {"1.5:3", "invalid"},       // separator after the decimal mark
      {"1::3", "invalid"},        // empty field
      {":30", "invalid"},
      {"1:", "invalid"},
      {"1:30:", "invalid"},
      {"1:30:.5", "invalid"},
      {"h", "invalid"},
      {"1a2", "invalid"},
      {"1,5", "invalid"},         // "," is no decimal mark in seconds priority
      {"90\n", "invalid"},        // a line end is not a blank
      {"123456789012345678901234567890", "invalid"},  // 30 characters
  });
  // 29 characters are allowed, and a long digit run does not overflow.
  EXPECT_EQ(describe(reader.read("00000000000000000000000000090")), "plain 90");
  EXPECT_EQ(describe(reader.read("1000000000000000000000000000s")), "plain 1e+27");
}

TEST_F(TimeZoneTest, DatedConstantsInUtc) {
  useZone("UTC");
  const TimeConstantReader reader = readerAt(kWinterWednesday);
  expectAll(reader, {
      // Weekdays: the coming one, today if today is one (today is Wednesday).
      {"Mon 8 h", "dated 1135584000"},          // Mon 2005-12-26 08:00
      {"Monday 08:00:00", "dated 1135584000"},
      {"MON 8 hours", "dated 1135584000"},      // three words: the unit word's first letter
      {"mon 8h", "dated 1135584000"},
      {"Wed 8 h", "dated 1135152000"},          // today, already past
      {"Tue 0:00:00", "dated 1135641600"},      // Tue 2005-12-27
      {"Sun 0:00:00", "dated 1135468800"},      // Sun 2005-12-25
      {"Today 12:00:00", "dated 1135166400"},
      {"Idag 12:00:00", "dated 1135166400"},
      {"TODAY 12:00:00", "dated 1135166400"},
      {"Today 00", "dated 1135123200"},
      {"Today 0", "invalid"},                   // plain, like [Mon 5]
      {"Today -5", "invalid"},
      {"Tod 12:00:00", "invalid"},
      {"Xyz 12:00:00", "invalid"},
      {"Mon-x 8 h", "invalid"},
      {"Mon 8h x", "invalid"},
      // Dates.
      {"24-12-05 10:00:00", "dated 1135418400"},
      {"24/Dec/2005 10:00:00", "dated 1135418400"},
      {"24-December-2005 10:00:00", "dated 1135418400"},
      {"24-dec-2005 10:00:00", "dated 1135418400"},
      {"24/12-2005 10:00:00", "dated 1135418400"},
      {"24th-12x-2005y 10:00:00", "dated 1135418400"},  // rest of a part ignored
      {"24-12 10:00:00", "dated 1135418400"},           // year kept
      {"24 10:00:00", "dated 1135418400"},              // month and year kept
      {"24 10 h", "dated 1135418400"},
      {"24-12-2005 10", "dated 1135382410"},            // bare number: seconds
      {"31-04-2005 0", "dated 1114905600"},             // rolls into 1 May
      {"5-1-99 0", "dated 915494400"},
      {"5-1-49 0", "dated 2493417600"},
      {"5-1-70 0", "dated 345600"},
      {"5-1-1970 0", "dated 345600"},
      {"1-1-1970 0", "dated 0"},
      // Bad dates.
      {"0-12-2005 0", "invalid"},
      {"32-12-2005 0", "invalid"},
      {"24-0-2005 0", "invalid"},
      {"24-13-2005 0", "invalid"},
      {"24-De-2005 0", "invalid"},
      {"24-Foo-2005 0", "invalid"},
      {"24--2005 0", "invalid"},
      {"24-12-x 0", "invalid"},
      {"24-12- 0", "invalid"},
      {"24-12-2005-1 0", "invalid"},                    // third separator
      {"24-12-2005 1:30 m", "invalid"},
      {"24-12-2005 8h x", "invalid"},
      // Years the calendar conversion cannot give (before 1970) are rejected.
      {"5-1-50 0", "invalid"},                          // 1950
      {"5-1-1969 0", "invalid"},
      {"31-12-1969 0", "invalid"},
      {"5-1-1901 0", "invalid"},
      {"5-1-99999999999999 0", "invalid"},              // beyond the calendar
  });
}

TEST_F(TimeZoneTest, DatedConstantsUseLocalMidnightInBerlin) {
  if (std::FILE* f = std::fopen("/usr/share/zoneinfo/Europe/Berlin", "r")) std::fclose(f);
  else GTEST_SKIP() << "no tz database";
  useZone("Europe/Berlin");

  // Winter today, winter date: 10:00 CET is 09:00 UTC.
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("24-12-2005 10:00:00")), "dated 1135414800");
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("Today 00")), "dated 1135119600");
  // Summer today, summer date: 10:00 CEST is 08:00 UTC.
  EXPECT_EQ(describe(readerAt(kSummerFriday).read("24-07-2005 10:00:00")), "dated 1122192000");
  // A winter date read in summer is still 10:00 on the local clock of that
  // date, not shifted by today's daylight-saving state.
  EXPECT_EQ(describe(readerAt(kSummerFriday).read("24-12-2005 10:00:00")), "dated 1135414800");
  // On the day the clocks go forward (2005-03-27, 02:00 -> 03:00), 10:00 is
  // 10:00 CEST, 08:00 UTC, not ten hours after midnight.
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("27-03-2005 10:00:00")), "dated 1111910400");
  // 1970-01-01 00:00 local lies before the epoch in UTC but is still 1970.
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("1-1-1970 0")), "dated -3600");
  // One second before the epoch is a moment like its neighbours, although the
  // calendar conversion answers it with the value it also uses for errors.
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("1-1-1970 00:59:58")), "dated -2");
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("1-1-1970 00:59:59")), "dated -1");
  EXPECT_EQ(describe(readerAt(kWinterWednesday).read("1-1-1970 01:00:00")), "dated 0");
}

TEST_F(TimeZoneTest, DatedConstantsInMinutesPriority) {
  useZone("UTC");
  const TimeConstantReader reader = readerAt(kWinterWednesday, ClockPriority::Minutes);
  expectAll(reader, {
      {"24-12-2005 10.00", "dated 1135418400"},
      {"24-12-2005 600", "dated 1135418400"},
      {"Mon 8 h", "dated 1135584000"},
  });
}

TEST(TimeConstantTest, ProcessReaderKeepsThePriorityOfItsFirstCall) {
  setenv("CLOCK_PRIORITY", "seconds", 1);
  const std::string first = describe(readTimeConstant("90"));
  setenv("CLOCK_PRIORITY", "minutes", 1);
  EXPECT_EQ(describe(readTimeConstant("90")), first);
  unsetenv("CLOCK_PRIORITY");
}

}  // namespace
}  // namespace compiler
