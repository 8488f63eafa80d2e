// Reading a whole input file without trusting what the name points at.
//
// Every file a tool reads whole (scripts, schedules, model files, the message
// table, the stored environment, credentials) goes through here: a FIFO must
// not block the open or the read, a device such as /dev/zero must not be read
// for ever, and a regular file larger than its kind ever is must not be
// loaded into memory. The answer is the text or one line that says why not.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// The largest files of each kind that are read. Each is far above any real
/// file of its kind and small enough that reading ends in bounded time and
/// memory.
inline constexpr std::size_t kMaxScriptBytes = 256u << 20;    ///< scripts and schedule files
inline constexpr std::size_t kMaxModelFileBytes = 64u << 20;  ///< simrig-model's model files
inline constexpr std::size_t kMaxMessageTableBytes = 1u << 20;
inline constexpr std::size_t kMaxRegdbBytes = 16u << 20;  ///< the stored environment
inline constexpr std::size_t kMaxCredsBytes = 64u << 10;  ///< a NATS creds file

/// Why a file was not read.
enum class FileRefusal {
  kNone,        ///< read: the text is whole
  kCannotOpen,  ///< open() failed (missing, no permission, ...)
  kNotRegular,  ///< a directory, FIFO, socket or device
  kTooLarge,    ///< a regular file above the limit (also one that grew while read)
  kReadError,   ///< read() failed
};

/// The outcome of `readBoundedFile`.
struct BoundedFile {
  std::string text;  ///< the whole file when `refusal` is kNone, else empty
  FileRefusal refusal = FileRefusal::kNone;
  /// Without the name: "is a FIFO", "is a directory", "larger than 1 MiB,
  /// the largest message table read", or the system's text for a failed
  /// open or read ("No such file or directory"); empty when read.
  std::string reason;

  /// The errno of a failed open or read; 0 otherwise.
  int error = 0;

  bool ok() const { return refusal == FileRefusal::kNone; }
  /// "PATH: REASON", the one line a tool prints about a refused file.
  std::string describe(const std::string& path) const { return path + ": " + reason; }
};

/// Reads the regular file `path` whole if it holds at most `maxBytes`.
/// The open never blocks (a FIFO is opened without waiting for a writer and
/// then refused), the type and size are taken from the opened descriptor, not
/// from the name, and at most `maxBytes`+1 bytes are ever read, so a file that
/// grows while it is read is refused, not loaded. `kind` names the file in the
/// too-large reason ("script", "message table").
BoundedFile readBoundedFile(const std::string& path, std::size_t maxBytes, const std::string& kind);

/// Opens `path` for writing (O_WRONLY | O_CLOEXEC and `flags`, such as
/// O_CREAT | O_APPEND, mode 0666) for output that is written as it comes: a
/// log, a converted script. Takes a regular file or a character device (a
/// terminal, /dev/null); a FIFO or a socket would block the writer whenever
/// nobody reads it. The open itself never waits for a reader. Returns a
/// blocking descriptor, or -1 with `reason` ("is a FIFO", or the system's
/// text of a failed open).
int openOutputFile(const std::string& path, int flags, std::string& reason);

/// "a FIFO", "a directory", "a character device", ... for a st_mode.
std::string describeFileType(unsigned mode);

/// "256 MiB", "64 KiB", "100 bytes": a limit as people read it.
std::string describeSize(std::size_t bytes);

}  // namespace platform
