/*
 * Starts child processes for black-box tests and collects what they print, with helpers for
 * environments, temporary directories, files and /proc. runProcess spawns a child over three
 * pipes, writes its input once and closes it, then drains both output pipes with poll until they
 * close or the deadline passes, killing the child on time-out and reaping it in every case.
 * BackgroundProcess points the child's output at two files in a directory from makeTempDir, so
 * output() can be read at any moment. running(), wait() and stop() share the reaped state that
 * record() sets, and waitFor is the polling loop behind wait() and waitForOutput().
 */
#include "process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

// The test process's own environment, the base that mergedEnv overrides.
extern char** environ;

namespace testsupport {

// Collects environ into a map so that a name set in both places keeps only the value from `extra`;
// the map also sorts the result by name. Example: environ with PATH=/bin and HOME=/h and extra
// {HOME: "", X: "1"} gives exactly PATH=/bin and X=1, in that order.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Only the first '=' splits, so a value may itself contain '='; an entry without '=' is
    // dropped, and a name repeated in environ keeps its last value.
    if (eq) all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers come from data() of each string, so they point into the strings' own buffers; the
// closing nullptr ends the array the way exec-style argv and envp arrays need.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One blocking connect attempt; the socket is closed on either outcome, so repeated probes hold no
// descriptors.
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void pollPause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A failed pipe() returns a default RunResult at once; a failed spawn returns with the message in
// err. On time-out the child gets SIGKILL, reading stops, and exitCode stays -1 although the child
// is still reaped.
RunResult runProcess(const std::vector<std::string>& argvIn,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     double timeoutSeconds) {
  RunResult r;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's ends become descriptors 0, 1 and 2 before the originals are closed in the child;
  // the dup2 actions must come first or they would copy closed descriptors.
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Closing all six originals in the child matters most for inPipe[1]: a child that kept a write
  // end of its own input pipe would never see end of input after the parent closes its copy.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  // Copies, because cstrings needs non-const strings; args and envs must live until posix_spawn
  // has returned.
  std::vector<std::string> args = argvIn;
  std::vector<std::string> envs = mergedEnv(env);
  auto argvC = cstrings(args);
  auto envC = cstrings(envs);
  // Both the deadline and the reported seconds count from just before the spawn.
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends at once: an output pipe only reads as end of file once no
  // write end is left open outside the child.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = "cannot start " + args[0];
    return r;
  }
  // Ignoring SIGPIPE, for the whole test process and not just this call, turns a write to a child
  // that has already closed its input into an error return instead of a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    // A short or failed write is not reported; the run goes on with whatever the child got.
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  // Closing the write end gives the child end of input, also when no input was given.
  close(inPipe[1]);
  auto deadline = start + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // The number of pipes still to drain; a pipe leaves the set when read returns 0 or an error.
  int open = 2;
  while (open > 0) {
    // Milliseconds left, rounded down by duration_cast: 0.4 ms left counts as 0 and is handled as
    // a time-out, so poll is never given a negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A poll error such as EINTR, or a poll time-out, goes round again; the next pass then sees
    // the deadline reached.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // POLLHUP and POLLERR count alongside POLLIN so that the read below meets the 0 or -1 that
      // closes a finished pipe; poll ignores negative descriptors, so a closed slot stays out of
      // the set.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // After a time-out one or both pipes may still be open.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the child whatever happened above, so no zombie is left behind.
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal, or killed on time-out, keeps exitCode -1; runProcess gives no 128+N
  // code.
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

// Without a temporary directory nothing is started and pid_ stays -1, so started() is false. The
// child's file actions create both output files, and O_TRUNC empties any old contents.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argvIn,
                                     const std::map<std::string, std::string>& env) {
  dir_ = makeTempDir("vrk-bg");
  if (dir_.empty()) return;
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argvIn;
  std::vector<std::string> envs = mergedEnv(env);
  auto argvC = cstrings(args);
  auto envC = cstrings(envs);
  // pid_ is forced back to -1 on failure so that started() and running() treat the process as
  // never started.
  if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argvC.data(), envC.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
}

// stop() comes first, so the child has ended and been reaped before its output directory is
// removed; errors from remove_all are absorbed by ec.
BackgroundProcess::~BackgroundProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Exit status N gives N; death by signal N gives 128+N, as shells report it, e.g. SIGTERM (15)
// gives 143.
void BackgroundProcess::record(int status) {
  exited_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls with WNOHANG; once record() has run, exited_ ends every later call early, so waitpid is
// asked about this pid only until it has been reaped.
bool BackgroundProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    record(status);
    return false;
  }
  return true;
}

void BackgroundProcess::signal(int sig) {
  // Only a process not yet reaped: its pid cannot have been handed out again.
  if (running()) kill(pid_, sig);
}

// Polls running() through waitFor; with a timeout of 0 the state is still checked once. code_ is
// returned only after record() has run.
int BackgroundProcess::wait(int timeoutMs) {
  waitFor([&] { return !running(); }, timeoutMs);
  return exited_ ? code_ : -1;
}

// A process never started or already reaped returns at once. wait() gives a value of 0 or more
// only once record() has run (a signal death gives 128+N), so that test means reaped; otherwise
// SIGKILL follows and a blocking waitpid reaps it.
void BackgroundProcess::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (wait(2000) >= 0) return;
  kill(pid_, SIGKILL);
  int status;
  if (waitpid(pid_, &status, 0) == pid_) record(status);
}

// Each call reopens and reads the whole file; a file the child has not created yet reads as "".
std::string BackgroundProcess::output() const { return dir_.empty() ? "" : readFile(dir_ + "/out"); }

std::string BackgroundProcess::errorOutput() const {
  return dir_.empty() ? "" : readFile(dir_ + "/err");
}

// Each poll rereads the whole output file; the timeout is cut to whole milliseconds, e.g. 0.0015 s
// becomes 1 ms.
bool BackgroundProcess::waitForOutput(const std::string& text, double timeoutSeconds) const {
  return waitFor([&] { return output().find(text) != std::string::npos; },
                 static_cast<int>(timeoutSeconds * 1000));
}

// The condition is asked at least once, even with a timeout of 0 or less. The pause scales with
// the cost of one asking: a check that took 5 ms sleeps 10 ms, one that took 50 ms sleeps 200 ms,
// so the last sleep may run past the deadline.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto asked = std::chrono::steady_clock::now();
    if (condition()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A condition that costs (a state of megabytes fetched and parsed) is
    // asked again only after four times its cost: the test must not take the
    // cores from the processes it waits for.
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), 4 * (now - asked)));
  }
}

namespace {

// The directories a test process made, removed when it ends: ctest, unlike
// some test runners, cleans up nothing, and a run used to leave a hundred
// directories (Chromium profiles among them) in /tmp. A child forked from the
// test process leaves them to its parent.
class TempDirs {
 public:
  // Runs at normal exit of the process, as a function-local static; owner_ is the pid captured
  // when the object was built on first use.
  ~TempDirs() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ec);
  }
  // The mutex serializes add() calls made from several threads at once.
  void add(std::string dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(std::move(dir));
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

// Built on first use, so a process that never makes a directory never constructs it.
TempDirs& tempDirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

// mkdtemp replaces the six trailing X's in place, hence the writable, null-terminated copy in buf;
// it makes the directory with mode 0700. An empty TEST_TMPDIR falls back to /tmp, e.g. prefix
// vrk-bg gives /tmp/vrk-bg- followed by six random characters.
std::string makeTempDir(const std::string& prefix) {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TEST_TMPDIR"); t && *t) base = t;
  std::string templ = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  if (!dir) return "";
  tempDirs().add(dir);
  return dir;
}

// An existing file is truncated; the stream's state after the write tells whether opening and
// writing worked.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

// Every failure reads as ""; with offset 0 the case of a shorter file cannot arise.
std::string readFile(const std::string& path) { return readFileFrom(path, 0).value_or(""); }

// pread reads at explicit offsets, so the descriptor's own position plays no part. Example: a
// 10-byte file read from offset 4 reserves 6 bytes and returns bytes 4 to 9; from offset 10 it
// returns an empty string, from 11 nullopt. When fstat fails there is no size check and no
// reservation, but the read still happens.
std::optional<std::string> readFileFrom(const std::string& path, std::size_t offset) {
  // Straight into the string, sized from the file where it tells: polling
  // waits read growing recordings often, some of them hundreds of MB, and a
  // string stream copied each one three times over.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < offset) {
      ::close(fd);
      return std::nullopt;
    }
    text.reserve(size - offset);
  }
  char buf[65536];
  for (auto at = static_cast<off_t>(offset);;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    // A read interrupted by a signal is retried; any other error ends the loop and returns what
    // was gathered, not nullopt.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  return text;
}

// Scans every all-digit entry of /proc, including the calling process itself. A process gone
// between readdir and the read gives an empty command line, which matches only when program and
// needle are both empty.
int findProcess(const std::string& program, const std::string& needle) {
  int found = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile("/proc/" + pid + "/cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    // Argument bytes have become blanks, so argv0 is cut at the first blank, including one inside
    // the program path itself.
    std::string argv0 = cmd.substr(0, cmd.find(' '));
    if (argv0.size() >= program.size() &&
        argv0.compare(argv0.size() - program.size(), program.size(), program) == 0 &&
        cmd.find(needle) != std::string::npos) {
      found = std::max(found, std::stoi(pid));
    }
  }
  ::closedir(d);
  return found;
}

// std::stol skips the blanks after "VmRSS:" and stops at the unit, e.g. "VmRSS:    1234 kB" gives
// 1234; a status file without that line, as for a kernel thread, also gives -1.
long vmRssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testsupport
