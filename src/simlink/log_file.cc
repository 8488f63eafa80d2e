#include "simlink/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/bounded_file.h"

namespace simlink {

namespace {

// Another writer holds its exclusive lock only for the moment it takes to
// empty the file; a lock held longer than this belongs to someone else, and
// the log is then written without one.
constexpr int kLockTries = 100;
constexpr useconds_t kLockPauseUs = 10000;

void holdShared(int fd) {
  for (int i = 0; i < kLockTries; ++i) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    ::usleep(kLockPauseUs);
  }
}

}  // namespace

LogFile::~LogFile() {
  close();
}

bool LogFile::open(const std::string& name, bool appendOnly) {
  close();
  std::string why;
  const int fd = platform::openOutputFile(name, O_CREAT | O_APPEND, why);
  if (fd < 0) return false;
  // The exclusive lock is free only when no other interpreter writes the
  // file; a file system without locks counts as free.
  const bool othersWriting = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  struct stat st {};
  if (!appendOnly && !othersWriting && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, 0) != 0) {
      // The old lines stay; the new ones still go after them.
    }
  }
  holdShared(fd);
  fd_ = fd;
  name_ = name;
  failed_ = false;
  return true;
}

void LogFile::write(std::string_view line) {
  if (fd_ < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int why = n < 0 ? errno : EIO;
      if (!failed_) {
        failed_ = true;
        std::fprintf(stderr, "vrk: cannot write the log file %s: %s\n", name_.c_str(),
                     std::strerror(why));
        std::fflush(stderr);
      }
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LogFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

}  // namespace simlink
