// Child processes for black-box tests: run to completion with captured
// output, or start in the background and read their output live; and the
// small file and polling helpers that go with them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitCode = -1;  // -1 when killed or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
  double seconds = 0.0;
};

/// The current environment with `extra` merged over it (an empty value
/// unsets a name), as NAME=VALUE strings for exec.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra);
/// Pointers to the strings of `v` and a closing null, for exec; valid while
/// `v` is neither changed nor destroyed.
std::vector<char*> cstrings(std::vector<std::string>& v);
/// True when something accepts a TCP connection on loopback `port` now.
bool canConnect(int port);
/// The interval of every polling wait in the support code: short, since
/// such a wait ends on what it looks at, not on the interval.
void pollPause();

/// Runs argv[0] (a path) with extra environment settings (merged over the
/// current environment; an empty value unsets) and optional standard input,
/// waits at most `timeoutSeconds`, and captures both output streams.
RunResult runProcess(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", double timeoutSeconds = 30);

/// A process running in the background; its standard output and error
/// streams go to files of its own that `output()` and `errorOutput()` read
/// while it runs. Stopped (SIGTERM, then SIGKILL) on destruction.
class BackgroundProcess {
 public:
  /// Starts argv[0] (a path) with extra environment settings as for
  /// runProcess and standard input from /dev/null. `started()` tells whether
  /// that worked.
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// The process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }
  /// True until the process has ended.
  bool running();
  /// Sends a signal while it runs.
  void signal(int sig);
  /// The exit code once the process has ended within `timeoutMs`; -1 when it
  /// is still running, 128+N when signal N ended it.
  int wait(int timeoutMs);
  /// Everything written to standard output / standard error so far.
  std::string output() const;
  std::string errorOutput() const;
  /// Waits until the standard output contains `text`; false after
  /// `timeoutSeconds`.
  bool waitForOutput(const std::string& text, double timeoutSeconds = 10) const;
  /// Ends the process (SIGTERM, SIGKILL after 2 s) and reaps it.
  void stop();

 private:
  void record(int status);
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string dir_;  // holds the two output files
};

/// The pid of a running process whose program name ends in `program` and
/// whose command line (arguments joined by blanks) contains `needle`; 0 when
/// there is none. With several, the highest pid.
int findProcess(const std::string& program, const std::string& needle);

/// Resident set size of a process in kB, from /proc; -1 when it cannot be
/// read (the process has ended).
long vmRssKb(int pid);

/// Polls `condition` every 10 ms, or after four times what the last asking
/// took when that is longer, until it holds or `timeoutMs` passed; answers
/// whether it held.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

/// A fresh directory under $TEST_TMPDIR (else /tmp), removed with all it
/// holds when the test process exits; "" when none can be made.
std::string makeTempDir(const std::string& prefix = "vrk-test");
/// Writes a whole file (binary); false when it cannot be written.
bool writeFile(const std::string& path, const std::string& text);
/// Reads a whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
/// Reads a file from byte `offset` to its end; nullopt when it cannot be
/// read or is shorter than `offset` (begun anew since).
std::optional<std::string> readFileFrom(const std::string& path, std::size_t offset);

}  // namespace testsupport
