// Child processes for black-box tests: run to completion with captured
// output, or start in the background and read their output live.
#pragma once

#include <sys/types.h>

#include <map>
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

/// Runs argv[0] (a path) with extra environment settings (merged over the
/// current environment; an empty value unsets) and optional standard input,
/// waits at most `timeoutSeconds`, and captures both output streams.
RunResult runProcess(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", double timeoutSeconds = 30);

/// A process running in the background; its standard output goes to a file
/// that `output()` reads. Killed (SIGTERM, then SIGKILL) on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// Everything written to standard output so far.
  std::string output() const;
  /// Waits until the output contains `text`; false after `timeoutSeconds`.
  bool waitForOutput(const std::string& text, double timeoutSeconds = 10) const;
  void stop();

 private:
  pid_t pid_ = -1;
  std::string outPath_;
};

}  // namespace testsupport
