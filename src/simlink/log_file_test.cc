/*
 * Tests for LogFile that check, through the file's bytes, when opening replaces earlier content
 * and when it appends. A lone run replaces, while a run opened in append mode or beside another
 * open writer keeps what is there. The tests also check that two writers' lines land one after
 * another in write order, and that replacing resumes once the other writer is gone. A failed write
 * must be reported once on stderr, and a refused open leaves the object closed with writes doing
 * nothing. Each test gets its own temporary directory.
 */
#include "simlink/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace simlink {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps concurrent test processes from sharing one log
    // file.
    dir_ = fs::temp_directory_path() / ("vrk-log-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "run.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    // Read in binary so that any NUL bytes left by a misplaced write show up in the comparison.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::string path_;
};

// Who opens the file, and what it holds after each writer's line.
TEST_F(LogFileTest, ReplacesOnlyWhatNoOtherWriterStillWrites) {
  struct Case {
    const char* name;
    bool otherOpen;   // another interpreter holds the file open
    bool appendOnly;  // started by execute
    std::string expected;
  } cases[] = {
      {"a run alone replaces the earlier content", false, false, "new\n"},
      {"a run started by execute appends", false, true, "old\nnew\n"},
      {"a run beside another writer appends", true, false, "old\nother\nnew\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("old\n");
    LogFile other;
    if (c.otherOpen) {
      // The other writer opens in append mode so that it does not replace "old" by itself.
      ASSERT_TRUE(other.open(path_, true));
    }
    LogFile log;
    ASSERT_TRUE(log.open(path_, c.appendOnly));
    if (c.otherOpen) other.write("other\n");
    log.write("new\n");
    EXPECT_EQ(contents(), c.expected);
    // Both are closed so that the next case's open sees no other writer.
    log.close();
    other.close();
  }
}

TEST_F(LogFileTest, LinesOfTwoWritersFollowEachOtherWithoutGaps) {
  // The first writer's offset lies behind the second's lines; a writer that
  // wrote at its own offset would overwrite them or leave NUL bytes.
  LogFile parent;
  ASSERT_TRUE(parent.open(path_, false));
  parent.write("parent 1\n");
  LogFile child;
  ASSERT_TRUE(child.open(path_, false));
  child.write("child 1 with a longer line\n");
  parent.write("parent 2\n");
  child.close();
  parent.write("parent 3\n");
  EXPECT_EQ(contents(), "parent 1\nchild 1 with a longer line\nparent 2\nparent 3\n");
}

TEST_F(LogFileTest, AfterTheOtherWriterHasEndedARunReplacesAgain) {
  {
    LogFile first;
    ASSERT_TRUE(first.open(path_, false));
    first.write("first\n");
  }
  // first went out of scope above without close(); the expected "second\n" shows that its end
  // counts as the other writer having ended.
  LogFile second;
  ASSERT_TRUE(second.open(path_, false));
  second.write("second\n");
  EXPECT_EQ(contents(), "second\n");
}

TEST_F(LogFileTest, AWriteErrorIsSaidOnce) {
  // /dev/full fails writes with ENOSPC, which gives a write error without filling a disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogFile log;
  ASSERT_TRUE(log.open("/dev/full", false));
  ::testing::internal::CaptureStderr();
  log.write("one\n");
  log.write("two\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "vrk: cannot write the log file /dev/full: No space left on device\n");
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsRefused) {
  LogFile log;
  EXPECT_FALSE(log.open((dir_ / "missing" / "run.log").string(), false));
  EXPECT_FALSE(log.isOpen());
  log.write("nothing\n");  // no file: nothing happens
  log.close();
}

}  // namespace
}  // namespace simlink
