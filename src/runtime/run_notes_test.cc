#include "runtime/run_notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/run_context.h"

namespace runtime {
namespace {

// A run of an empty program, on its own session, table and clock.
struct EmptyRun {
  compiler::Program program;
  simlink::Session session;
  simlink::VariableTable table;
  simlink::SimClock clock{session};
  RunContext run{program, session, table, clock};
};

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
  EmptyRun r;
  RunContext& run = r.run;
  EXPECT_FALSE(run.notes.enabled);
  noteActivity(run);
  EXPECT_EQ(run.notes.activity, 0u);
  beginRequestNote(run, "wait", 3, "5 s of simulation time");  // ignored while off
  EXPECT_TRUE(pendingItems(run).empty());
  enableRunNotes(run);
  noteActivity(run);
  EXPECT_EQ(run.notes.activity, 1u);
  beginRequestNote(run, "wait", 3, "5 s of simulation time");
  EXPECT_EQ(pendingItems(run), (std::vector<PendingItem>{{3, "wait", "5 s of simulation time"}}));
  endRequestNote(run);
  EXPECT_TRUE(pendingItems(run).empty());
}

// A get waits on standard input without serving events; with notes on it
// still notes a quiet stretch, and it never waits for input that stdio has
// already buffered.
TEST(RunNotesTest, AwaitingInputNotesTheQuietStretchAndSeesBufferedLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EmptyRun r;
  RunContext& run = r.run;
  ::setenv("VRK_NOTES_QUIET_SECONDS", "1", 1);
  enableRunNotes(run);
  ::unsetenv("VRK_NOTES_QUIET_SECONDS");
  beginRequestNote(run, "get", 7, "a line on the standard input");

  // Two lines in one write: the first read buffers both.
  std::thread writer([fd = fds[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char lines[] = "a\nb\n";
    ASSERT_EQ(::write(fd, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
  });
  testing::internal::CaptureStderr();
  awaitInputWithNotes(run, in);
  const std::string err = testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_EQ(err,
            "vrk: note: nothing has happened for 1 s of wall-clock time; the run waits for:\n"
            "vrk: note:   line 7: get (a line on the standard input)\n");
  EXPECT_EQ(std::getc(in), 'a');
  EXPECT_EQ(std::getc(in), '\n');
  // "b" is in the stream's buffer, the pipe is empty and still open: no wait.
  const auto before = std::chrono::steady_clock::now();
  awaitInputWithNotes(run, in);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(std::getc(in), 'b');

  endRequestNote(run);
  ::close(fds[1]);
  std::fclose(in);
}

}  // namespace
}  // namespace runtime
