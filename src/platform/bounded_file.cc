#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

BoundedFile refused(FileRefusal why, std::string reason, int error = 0) {
  BoundedFile f;
  f.refusal = why;
  f.reason = std::move(reason);
  f.error = error;
  return f;
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string describeFileType(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown type";
}

std::string describeSize(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

int openOutputFile(const std::string& path, int flags, std::string& reason) {
  // O_NONBLOCK: a FIFO nobody reads fails the open (ENXIO) instead of
  // waiting for a reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, 0666);
  struct stat st {};
  if (fd < 0) {
    // ENXIO is a FIFO nobody reads (or a device that is not there): said
    // as the type, as when it is read.
    const int error = errno;
    const bool typed = error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode);
    reason = typed ? "is " + describeFileType(st.st_mode) : std::strerror(error);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    reason = "is " + describeFileType(st.st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

BoundedFile readBoundedFile(const std::string& path, std::size_t maxBytes,
                            const std::string& kind) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return refused(FileRefusal::kCannotOpen, std::strerror(errno), errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0)
    return refused(FileRefusal::kReadError, std::strerror(errno), errno);
  if (!S_ISREG(st.st_mode)) {
    return refused(FileRefusal::kNotRegular, "is " + describeFileType(st.st_mode));
  }
  const std::string tooLarge =
      "larger than " + describeSize(maxBytes) + ", the largest " + kind + " read";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return refused(FileRefusal::kTooLarge, tooLarge);
  }
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  BoundedFile f;
  f.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  // One byte more than allowed tells a file that grew past the limit.
  while (f.text.size() <= maxBytes) {
    const std::size_t want = std::min(sizeof buf, maxBytes + 1 - f.text.size());
    const ssize_t n = ::read(in.fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(FileRefusal::kReadError, std::strerror(errno), errno);
    if (n == 0) return f;
    f.text.append(buf, static_cast<std::size_t>(n));
  }
  return refused(FileRefusal::kTooLarge, tooLarge);
}

}  // namespace platform
