// Scripts of every shape near the size that people may hand the tools: one
// line of millions of tokens, millions of short statements, deep brackets.
// The memory they take must stay a small multiple of the script.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScriptBytes = 20u << 20;

// A script of about kScriptBytes: `head`, then `unit` as often as fits, then
// `tail`.
std::string shape(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  const std::size_t n = (kScriptBytes - head.size() - tail.size()) / unit.size();
  s.reserve(head.size() + n * unit.size() + tail.size());
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s + tail;
}

struct Measured {
  int code = -1;
  long maxRssKb = 0;
};

// Runs `argv` with its output thrown away; the exit code and the peak
// resident size from the kernel's account of the child.
Measured runMeasured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::setenv("VRK_EXIT_PAUSE", "0", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Measured r;
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxRssKb = usage.ru_maxrss;
  }
  return r;
}

struct Shape {
  const char* name;
  std::function<std::string()> text;  // made when needed: the test's own
                                      // memory counts in the child's peak
  int parseExit;                      // vrk -parse's exit code
};

// `vrk -parse` holds the script, an outline of a few bytes per statement
// and two bytes per token of the statement being read: at most eight times
// the script and a fixed base, whatever its shape. Before, one line of
// `+1` took 150 times the script, and a line of statements 40 times.
TEST(LargeInput, ParseMemoryStaysAFewTimesTheScript) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "the resident size means nothing under AddressSanitizer";
#endif
  static constexpr std::size_t half = kScriptBytes / 2 - 4;
  const std::vector<Shape> shapes = {
      {"one expression on one line", [] { return shape("x = 1", "+1", "\n"); }, 0},
      {"one argument list on one line", [] { return shape("message(1", ",1", ")\n"); }, 0},
      {"brackets never closed", [] { return shape("x = ", "(", "\n"); }, 1},
      {"brackets nested and closed",
       [] { return "x = " + std::string(half, '(') + "1" + std::string(half, ')') + "\n"; }, 0},
      {"statements on one line", [] { return shape("", "stop ", "\n"); }, 1},
      {"short statements", [] { return shape("", "x=1\n", ""); }, 0},
      {"one-line bodies", [] { return shape("", "if (1) x = 1\n", ""); }, 0},
      {"a comment", [] { return shape("// ", "a", "\n"); }, 0},
  };
  const fs::path dir = fs::temp_directory_path() / ("vrk-large-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "large.vrk";
  for (const Shape& s : shapes) {
    {
      std::ofstream f(script, std::ios::binary);
      f << s.text();
    }
    const std::size_t size = fs::file_size(script);
    const Measured r = runMeasured({VRK_BIN_DIR "/vrk", "-parse", script.string()});
    EXPECT_EQ(r.code, s.parseExit) << s.name;
    const long limitKb = static_cast<long>(8 * size / 1024) + 32 * 1024;
    EXPECT_LE(r.maxRssKb, limitKb)
        << s.name << ": " << r.maxRssKb << " kB for a script of " << size / 1024 << " kB";
  }
  fs::remove_all(dir);
}

}  // namespace
