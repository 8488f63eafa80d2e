#include "runtime/run_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

// One quiet stretch gives one note; only something that fires and another
// full stretch give the next.
TEST(RunNotesTest, QuietWatchSaysOncePerQuietStretch) {
  struct Step {
    std::uint64_t activity;
    double now;
    bool due;
  };
  const std::vector<Step> steps = {
      {0, 10.0, false},                      // started at 0: not yet a minute
      {0, 59.9, false},  {0, 60.0, true},    // the first quiet minute
      {0, 61.0, false},                      // said once for this stretch
      {0, 500.0, false}, {3, 501.0, false},  // something fired: a new stretch starts here
      {3, 560.0, false}, {3, 561.0, true},
      {4, 600.0, false},  // activity resets the stretch even before a note
      {5, 650.0, false}, {5, 709.0, false},
      {5, 710.0, true},
  };
  QuietWatch w(60.0, 0.0);
  for (const Step& s : steps) {
    EXPECT_EQ(w.due(s.activity, s.now), s.due) << "at " << s.now;
  }
}

TEST(RunNotesTest, QuietSecondsFromTheEnvironmentValue) {
  struct Case {
    const char* value;
    int seconds;
  };
  const std::vector<Case> cases = {
      {nullptr, 60}, {"", 60},   {"2", 2},    {"3600", 3600}, {"3601", 60},
      {"0", 60},     {"-5", 60}, {"10s", 60}, {"abc", 60},    {" 7", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quietSecondsFrom(c.value), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

TEST(RunNotesTest, NoteLinesHaveThePrefixAndOneLinePerItem) {
  const std::string text =
      formatNote("the run waits for:", {{4, "at block", "due at 600 s of simulation time"},
                                        {7, "when block", ""},
                                        {9, "ramp", "{x} to 8 by 20 s"}});
  EXPECT_EQ(text,
            "vrk: note: the run waits for:\n"
            "vrk: note:   line 4: at block (due at 600 s of simulation time)\n"
            "vrk: note:   line 7: when block\n"
            "vrk: note:   line 9: ramp ({x} to 8 by 20 s)\n");
  EXPECT_EQ(formatNote("nothing:", {}), "vrk: note: nothing:\n");
}

TEST(RunNotesTest, OffByDefaultActivityIsNotCounted) {
  resetRunNotesForTests();
  EXPECT_FALSE(runNotesEnabled());
  noteActivity();
  EXPECT_EQ(notes_state::activity, 0u);
  beginRequestNote("wait", 3, "5 s of simulation time");  // ignored while off
  EXPECT_TRUE(pendingItems().empty());
  enableRunNotes();
  noteActivity();
  EXPECT_EQ(notes_state::activity, 1u);
  beginRequestNote("wait", 3, "5 s of simulation time");
  EXPECT_EQ(pendingItems(), (std::vector<PendingItem>{{3, "wait", "5 s of simulation time"}}));
  endRequestNote();
  EXPECT_TRUE(pendingItems().empty());
  resetRunNotesForTests();
}

}  // namespace
}  // namespace runtime
