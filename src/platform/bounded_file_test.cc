/*
 * Exercises readBoundedFile and openOutputFile against real regular files, FIFOs, directories,
 * devices and missing paths in a fresh temporary directory per test. Each case checks both the
 * refusal kind and the one line a tool would print, so the wording of reasons is pinned down here.
 */
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class BoundedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("bounded-file");
    // A read that blocks would hang the suite: the alarm ends the process
    // instead, which fails the test.
    ::alarm(20);
  }
  void TearDown() override {
    ::alarm(0);
    fs::remove_all(dir_);
  }
  // Each call truncates and rewrites the file, so a loop reusing one name sees only the current
  // case's text.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(BoundedFileTest, ReadsRegularFilesUpToTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
  };
  // "0123456789" with limit 10 is exactly at the limit and must pass; the 200000-byte case needs
  // several 64 KiB reads.
  for (const Case& c : {Case{"", 10}, Case{"abc\n", 10}, Case{"0123456789", 10},
                        Case{std::string(200000, 'x'), 200000}}) {
    const std::string path = write("ok.txt", c.text);
    BoundedFile f = readBoundedFile(path, c.limit, "test file");
    EXPECT_TRUE(f.ok()) << f.reason;
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.reason, "");
  }
}

TEST_F(BoundedFileTest, RefusesWhatIsNotABoundedRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ + "/folder");
  // Eleven bytes against a limit of 10 is refused from the fstat size before any read.
  const std::string big = write("big.txt", std::string(11, 'x'));
  // With limit 2u << 20 (2097152, divisible by 1 << 20), describeSize renders "2 MiB"; the file is
  // one byte over.
  const std::string large = write("large.txt", std::string((2u << 20) + 1, 'x'));
  struct Case {
    std::string path;
    std::size_t limit;
    FileRefusal refusal;
    std::string line;
  };
  const Case cases[] = {
      {fifo, 10, FileRefusal::kNotRegular, fifo + ": is a FIFO"},
      {"/dev/zero", 10, FileRefusal::kNotRegular, "/dev/zero: is a character device"},
      {dir_ + "/folder", 10, FileRefusal::kNotRegular, dir_ + "/folder: is a directory"},
      {big, 10, FileRefusal::kTooLarge, big + ": larger than 10 bytes, the largest test file read"},
      {large, 2u << 20, FileRefusal::kTooLarge,
       large + ": larger than 2 MiB, the largest test file read"},
      {dir_ + "/missing", 10, FileRefusal::kCannotOpen,
       dir_ + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    BoundedFile f = readBoundedFile(c.path, c.limit, "test file");
    EXPECT_EQ(f.refusal, c.refusal) << c.path;
    EXPECT_EQ(f.describe(c.path), c.line);
    EXPECT_EQ(f.text, "") << c.path;
  }
}

TEST_F(BoundedFileTest, AFifoWithAWriterIsRefusedToo) {
  // A writer that keeps the FIFO open and never writes would block a read
  // for ever; the refusal comes from the type, before any read.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell holds the FIFO open for writing on descriptor 3 without writing, so only the type
  // check keeps the read from blocking.
  testsupport::BackgroundProcess writer({"/bin/sh", "-c", "exec 3>" + fifo + "; sleep 30"});
  ASSERT_TRUE(writer.started());
  BoundedFile f = readBoundedFile(fifo, 1024, "test file");
  EXPECT_EQ(f.refusal, FileRefusal::kNotRegular);
}

TEST_F(BoundedFileTest, OutputGoesOnlyToRegularFilesAndCharacterDevices) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ + "/folder");
  struct Case {
    std::string path;
    bool taken;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ + "/new.log", true, ""},
      {"/dev/null", true, ""},
      {fifo, false, "is a FIFO"},
      {dir_ + "/folder", false, "Is a directory"},
      {dir_ + "/missing/x.log", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string reason;
    const int fd = openOutputFile(c.path, O_CREAT | O_APPEND, reason);
    EXPECT_EQ(fd >= 0, c.taken) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
    if (fd >= 0) {
      // openOutputFile clears the O_NONBLOCK it opened with.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path << ": the writes block as usual";
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace platform
