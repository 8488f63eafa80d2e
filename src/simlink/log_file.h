// The log file of -log: the lines of the message command.
//
// Several interpreters may write one log file at once: a run and the
// interpreters its execute commands start (they get the same -log), or two
// runs an operator started on the same file. None of them may destroy the
// lines of another, so:
// - every line is appended (O_APPEND) in one write, so the lines of several
//   writers interleave but never overwrite or mix with each other;
// - a run replaces the earlier content only when no other interpreter is
//   writing the file: each writer holds a shared lock on it while it runs,
//   and a run that cannot take the lock alone appends instead;
// - an interpreter started by execute never replaces the content (the
//   execute command marks it with kLogAppendVariable in its environment),
//   also where the file system has no locks.
#pragma once

#include <string>
#include <string_view>

namespace simlink {

/// Set to "1" in the environment of an interpreter that execute starts: its
/// log file is appended to, never emptied.
inline constexpr char kLogAppendVariable[] = "VRK_LOG_APPEND";

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Opens `name` for writing (made when missing). The earlier content is
  /// replaced unless `appendOnly` is set or another interpreter holds the
  /// file open; then the lines go after it. Only a regular file or a
  /// character device (a terminal, /dev/null) is taken: false for a FIFO,
  /// a socket or a directory, and when the file cannot be opened; the
  /// caller reports that.
  bool open(const std::string& name, bool appendOnly);

  bool isOpen() const { return fd_ >= 0; }

  /// Appends `line` (with its line end) in one write. The first failure is
  /// reported on the error stream as "vrk: cannot write the log file NAME:
  /// REASON"; later lines are still tried, and their failures said no more.
  void write(std::string_view line);

  /// Closes the file and releases its lock. Safe to call more than once.
  void close();

 private:
  int fd_ = -1;
  std::string name_;
  bool failed_ = false;
};

}  // namespace simlink
