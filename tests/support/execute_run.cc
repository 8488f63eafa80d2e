/*
 * Makes the test process the subreaper of the processes a run's script starts, so interpreters
 * whose parent has ended are handed to it. orphans() finds them by scanning /proc, reap() polls
 * them until they are gone or a deadline passes, and the destructor kills and waits for any still
 * left. The subreaper flag is set before the fixture starts the run, since a child orphaned before
 * then goes elsewhere and is never seen here.
 */
#include "execute_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "process.h"

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ExecuteRun::ExecuteRun(const RunOptions& options) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  fx_ = std::make_unique<RunFixture>(options);
}

ExecuteRun::~ExecuteRun() {
  for (pid_t pid : orphans()) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::vector<pid_t> ExecuteRun::orphans() const {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries under /proc are processes; entries such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): readFile
    // answers what it got, where a stream iterator would throw.
    const std::string stat = readFile(e.path() / "stat");
    // The command name sits in parentheses and may itself hold ')', so the fields after it are
    // read from the last one.
    auto close = stat.rfind(')');
    if (stat.find("(vrk)") == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // After the parenthesis come the state letter and the parent pid; a process counts only when
    // its parent is this test process.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid()) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

std::vector<int> ExecuteRun::reap(double timeoutSeconds) {
  std::vector<int> codes;
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    auto left = orphans();
    if (left.empty()) return codes;
    for (pid_t pid : left) {
      int status = 0;
      // WNOHANG leaves a running child alone; a child reaped here leaves /proc and so drops out of
      // the next orphans() pass.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
    }
    if (Clock::now() >= deadline) return codes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
