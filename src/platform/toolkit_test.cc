// The toolkit's event loop, timers, environment references, configuration
// database and process utilities, on the real GLib main context.
#include "platform/toolkit.h"

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatcher.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the toolkit until `flag` is true or `ms` passed; false on time-out.
bool pumpUntil(const bool& flag, int ms) {
  // The guard timer ends the wait after `ms` even if nothing else ever fires.
  bool timedOut = false;
  int guard = kuiAddTimeout(
      ms, [](void* p) { *static_cast<bool*>(p) = true; }, &timedOut);
  while (!flag && !timedOut) kui1Event();
  // Cancelling the guard stops a later dispatch from writing into the dead local timedOut.
  kuiCancelTimeout(guard);
  return flag;
}

TEST(Timers, FireOnceInDeadlineOrderAndOnlyInsideDispatch) {
  std::vector<int> order;
  struct Rec {
    std::vector<int>* log;
    int tag;
  };
  static std::vector<Rec> recs;
  recs = {{&order, 30}, {&order, 10}, {&order, 20}};
  auto tagged = [](void* p) {
    auto* r = static_cast<Rec*>(p);
    r->log->push_back(r->tag);
  };
  // The timers are armed as 30, 10, 20. An outcome of 10, 20, 30 can therefore only come from
  // deadline order.
  kuiAddTimeout(30, tagged, &recs[0]);
  kuiAddTimeout(10, tagged, &recs[1]);
  kuiAddTimeout(20, tagged, &recs[2]);
  // Time passing is not enough: nothing runs outside dispatch.
  usleep(50'000);
  EXPECT_TRUE(order.empty());
  // After 50 ms all three are due, so a single flush runs all of them.
  kuiFlushInput();
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  // The wait passes every deadline again, so a timer that fired twice would show up here.
  usleep(20'000);
  kuiFlushInput();
  EXPECT_EQ(order.size(), 3u) << "a one-shot timer fired twice";
}

TEST(Timers, CancelBeforeFireDropsItAndCancelAfterFireIsHarmless) {
  int fired = 0;
  auto bump = [](void* p) { ++*static_cast<int*>(p); };
  int a = kuiAddTimeout(0, bump, &fired);
  bool done = false;
  kuiAddTimeout(
      5, [](void* p) { *static_cast<bool*>(p) = true; }, &done);
  ASSERT_TRUE(pumpUntil(done, 2000));
  EXPECT_EQ(fired, 1);
  // The fired id must not hit a timer armed after it.
  int b = kuiAddTimeout(20, bump, &fired);
  EXPECT_EQ(kuiCancelTimeout(a), 0);
  EXPECT_EQ(kuiCancelTimeout(a), 0);
  EXPECT_EQ(kuiCancelTimeout(987654), 0);
  done = false;
  kuiAddTimeout(
      60, [](void* p) { *static_cast<bool*>(p) = true; }, &done);
  ASSERT_TRUE(pumpUntil(done, 2000));
  EXPECT_EQ(fired, 2) << "cancelling a fired id dropped another timer";
  // c is dropped while still pending. The 30 ms sleep passes its 10 ms deadline, and the flush
  // shows that it did not run.
  int c = kuiAddTimeout(10, bump, &fired);
  EXPECT_EQ(kuiCancelTimeout(c), 1);
  usleep(30'000);
  kuiFlushInput();
  EXPECT_EQ(fired, 2);
  (void)b;
}

TEST(Timers, ZeroDelayRearmingDoesNotStarveFlushOrOtherTimers) {
  struct State {
    int runs = 0;
    int other = 0;
  } st;
  // The state is static because only captureless lambdas convert to the plain function pointers
  // that kuiAddTimeout takes.
  static State* s;
  s = &st;
  static void (*again)();
  again = [] {
    ++s->runs;
    kuiAddTimeout(0, again, nullptr);
  };
  int id = kuiAddTimeout(0, again, nullptr);
  (void)id;
  kuiAddTimeout(
      0, [](void* p) { ++static_cast<State*>(p)->other; }, &st);
  // Each run re-arms at delay 0, so a flush must run only what was due when it began. Each flush
  // adds exactly one run, and the other zero-delay timer still runs in the first flush.
  kuiFlushInput();  // must return although the callback re-arms at once
  EXPECT_EQ(st.runs, 1);
  EXPECT_EQ(st.other, 1);
  kuiFlushInput();
  EXPECT_EQ(st.runs, 2);
  // Leave nothing armed for the next test.
  again = [] {};
  kuiFlushInput();
}

TEST(Timers, CallbackMayWaitForAnotherTimer) {
  // A wait inside a timed block: a callback dispatches until a later timer
  // has fired, then finishes.
  static bool inner = false, outerDone = false;
  kuiAddTimeout(
      0,
      [] {
        kuiAddTimeout(
            30, [] { inner = true; }, nullptr);
        while (!inner) kui1Event();
        outerDone = true;
      },
      nullptr);
  ASSERT_TRUE(pumpUntil(outerDone, 3000));
  EXPECT_TRUE(inner);
}

// The statement loop compares the coarse clock with the earliest deadline
// as keys (seconds and nanoseconds in one number); a key must answer
// "not due yet" exactly when the microsecond comparison did.
TEST(Timers, CoarseKeysOrderAsMicroseconds) {
  // Deadlines are in microseconds: zero, the values around a whole second where the nanosecond
  // part carries, and a day plus a fraction.
  const std::int64_t deadlines[] = {0, 999'999, 1'000'000, 1'000'001, 86'400'123'456};
  for (std::int64_t d : deadlines) {
    const std::int64_t key = Dispatcher::coarseKeyOf(d);
    // The instants, in nanoseconds, are 1 ns before the deadline, at it, 999 ns after it (the same
    // microsecond) and a full microsecond after it. For d = 1'000'000 the first is {0 s,
    // 999'999'999 ns}: 999'999 µs is below d, so its key must also be below.
    for (std::int64_t ns : {d * 1000 - 1, d * 1000, d * 1000 + 999, d * 1000 + 1000}) {
      // For d = 0 the first instant is -1 ns, which cannot be a time, so it is skipped.
      if (ns < 0) continue;
      const timespec now{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
      EXPECT_EQ(Dispatcher::keyOf(now) < key, ns / 1000 < d) << d << " us at " << ns << " ns";
    }
  }
  // The largest deadline must come back unchanged.
  EXPECT_EQ(Dispatcher::coarseKeyOf(INT64_MAX), INT64_MAX);
}

TEST(Timers, DelayIsHonoured) {
  bool done = false;
  auto t0 = Clock::now();
  kuiAddTimeout(
      120, [](void* p) { *static_cast<bool*>(p) = true; }, &done);
  ASSERT_TRUE(pumpUntil(done, 3000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 120);
  EXPECT_LT(ms, 600);
}

// tick re-arms itself every millisecond until the fifth run, which quits. kuiMainLoop must return
// exactly then.
TEST(EventLoop, MainLoopRunsUntilQuitFromACallback) {
  int ticks = 0;
  static int* t;
  t = &ticks;
  static void (*tick)();
  tick = [] {
    if (++*t == 5)
      kuiQuitMainLoop();
    else
      kuiAddTimeout(1, tick, nullptr);
  };
  kuiAddTimeout(1, tick, nullptr);
  kuiMainLoop();
  EXPECT_EQ(ticks, 5);
}

// Runs `body` in a child under seccomp strict mode, where every system call
// except read, write, exit and sigreturn kills the process.
bool runsWithoutSystemCalls(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 3 makes a missing seccomp count as failure, not as a pass.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) _exit(3);
    body();
    syscall(SYS_exit, 0);  // exit_group is not allowed in strict mode
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Any forbidden system call kills the child by signal, so WIFEXITED is false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EventLoop, FlushWithNothingDueMakesNoSystemCall) {
  // The harness itself must notice a system call, or the test proves nothing.
  EXPECT_FALSE(runsWithoutSystemCalls([] { (void)getppid(); }));

  // Setup and the first flush happen in the parent, before fork, so the child's flushes have
  // nothing left to attach.
  kuiInitialize("VRK", nullptr, 4, 0);
  kuiFlushInput();  // first use attaches to the main context
  EXPECT_TRUE(runsWithoutSystemCalls([] {
    for (int i = 0; i < 100000; ++i) kuiFlushInput();
  })) << "no timers armed";

  // A timer 60 s away is armed but never due, so every flush must read the clock and compare.
  int far = kuiAddTimeout(
      60000, [] {}, nullptr);
  EXPECT_TRUE(runsWithoutSystemCalls([] {
    for (int i = 0; i < 100000; ++i) kuiFlushInput();
  })) << "a timer armed but not due (clock read must go through the vDSO)";
  kuiCancelTimeout(far);
}

// size is the buffer size passed to kuiSubEnvs, and result is its expected return.
struct SubCase {
  const char* input;
  const char* expected;
  int size;
  int result;
};

TEST(SubEnvs, ExpandsBothSyntaxesAndLeavesTheRestAlone) {
  setenv("KUI_A", "alpha", 1);
  setenv("KUI_PATH", "C:\\sim", 1);
  setenv("ProgramFiles(x86)", "pf", 1);
  setenv("KUI_LONG", "0123456789ABCDEF", 1);
  unsetenv("KUI_UNSET");
  const SubCase cases[] = {
      {"${KUI_A}/x", "alpha/x", 1024, 0},
      {"%KUI_A%/x", "alpha/x", 1024, 0},
      {"%KUI_PATH%\\bin;${KUI_A}", "C:\\sim\\bin;alpha", 1024, 0},
      {"[${KUI_UNSET}][%KUI_UNSET%]", "[][]", 1024, 0},
      {"%ProgramFiles(x86)%", "pf", 1024, 0},
      {"50% of 60%", "50% of 60%", 1024, 0},
      {"100%%", "100%%", 1024, 0},
      {"$KUI_A ${KUI_A", "$KUI_A ${KUI_A", 1024, 0},
      {"${} %%", "${} %%", 1024, 0},
      {"%KUI_LONG%", "0123456789ABCDEF", 17, 0},  // exactly fits: 16 + terminator
      {"%KUI_LONG%", "%KUI_LONG%", 16, -1},       // one byte short: unchanged
      {"", "", 1, 0},
  };
  for (const auto& c : cases) {
    // The filler byte shows any write past the given size or past the input's terminator.
    std::vector<char> buf(1024, '\x7f');
    std::memcpy(buf.data(), c.input, std::strlen(c.input) + 1);
    EXPECT_EQ(kuiSubEnvs(buf.data(), c.size, 0), c.result) << c.input;
    EXPECT_STREQ(buf.data(), c.expected) << c.input;
    for (std::size_t k = std::max<std::size_t>(c.size, std::strlen(c.input) + 1); k < buf.size();
         ++k) {
      ASSERT_EQ(buf[k], '\x7f') << "wrote past the buffer for " << c.input;
    }
  }
}

TEST(SubEnvs, ExpansionIsSinglePassAndBoundedByTheGivenSize) {
  // The value is itself a reference. A single pass must copy it as it is.
  setenv("KUI_REF", "${KUI_A}", 1);
  char buf[64] = "%KUI_REF%";
  EXPECT_EQ(kuiSubEnvs(buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "${KUI_A}") << "a value is not expanded again";
  // An unterminated buffer is never read past its size.
  char raw[4] = {'a', 'b', 'c', 'd'};
  // strnlen stops at 4, and "abcd" is longer than the limit of 3, so the call returns -1 and
  // leaves the bytes as they were.
  EXPECT_EQ(kuiSubEnvs(raw, 4, 0), -1);
  EXPECT_EQ(std::string(raw, 4), "abcd");
}

class Regdb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name give each test its own path. The database is cached per path, so
    // no test reads another's file.
    dir_ = fs::temp_directory_path() /
           ("kui-regdb-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Unsetting SIMRIG_REGDB sends later tests back to the default path.
    unsetenv("SIMRIG_REGDB");
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(Regdb, EntriesComeInFileOrderWithTheirTexts) {
  setenv("SIMRIG_REGDB",
         write("a.ini",
               "# stored environment\n[environment]\nZETA=last but first\nSIMRIG_PREC=3\n"
               "EMPTY=\nPATHS=%HOME%\\bin;${X}\nMULTI=line1\\nline2\nSIMRIG_PREC=4\n"
               "LEAD=\\s x\n[other]\nQ=1\n")
             .c_str(),
         1);
  std::vector<std::pair<std::string, std::string>> got;
  char* name = nullptr;
  int type = 0, spare = -1;
  for (int i = 0; kuiReadRegdbKey(0, "environment", &name, i, &type, &spare); ++i) {
    EXPECT_EQ(type, kRegdbText);
    char* text = nullptr;
    ASSERT_TRUE(kuiReadRegdbStrValue(0, "environment", name, &text));
    got.emplace_back(name, text);
  }
  // SIMRIG_PREC appears twice: it keeps its first position with the later value 4. \n becomes a
  // line end, and \s followed by " x" becomes "  x".
  std::vector<std::pair<std::string, std::string>> want = {
      {"ZETA", "last but first"},    {"SIMRIG_PREC", "4"},      {"EMPTY", ""},
      {"PATHS", "%HOME%\\bin;${X}"}, {"MULTI", "line1\nline2"}, {"LEAD", "  x"}};
  EXPECT_EQ(got, want);
  char* text = nullptr;
  EXPECT_EQ(kuiReadRegdbStrValue(0, "environment", "NOPE", &text), 0);
  // A miss leaves text untouched.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(kuiReadRegdbKey(0, "missing-group", &name, 0, &type, &spare), 0);
  EXPECT_EQ(kuiReadRegdbKey(0, "environment", &name, -1, &type, &spare), 0);
}

TEST_F(Regdb, MissingOrBrokenFileIsAnEmptyDatabase) {
  char* name = nullptr;
  int type = 0, spare = 0;
  // Each case uses a new path, so both are loaded fresh instead of coming from the cache.
  setenv("SIMRIG_REGDB", (dir_ / "absent.ini").c_str(), 1);
  EXPECT_EQ(kuiReadRegdbKey(0, "environment", &name, 0, &type, &spare), 0);
  setenv("SIMRIG_REGDB", write("broken.ini", "this is [not a key file\n").c_str(), 1);
  EXPECT_EQ(kuiReadRegdbKey(0, "environment", &name, 0, &type, &spare), 0);
}

TEST_F(Regdb, DefaultPathFollowsXdgConfigHome) {
  unsetenv("SIMRIG_REGDB");
  // The old value is kept so that it can be restored at the end.
  std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(kuiRegdbPath(), (dir_ / "simrig" / "regdb.ini").string());
  fs::create_directories(dir_ / "simrig");
  // The file is written before the first read of this path, so the load finds it.
  write("simrig/regdb.ini", "[environment]\nFROM_XDG=yes\n");
  char* name = nullptr;
  int type = 0, spare = 0;
  ASSERT_TRUE(kuiReadRegdbKey(0, "environment", &name, 0, &type, &spare));
  EXPECT_STREQ(name, "FROM_XDG");
  if (old.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

// Polls every 10 ms, because the child runs on its own.
bool waitForFile(const fs::path& p, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (fs::exists(p)) return true;
    usleep(10'000);
  }
  return false;
}

TEST(ExecNowait, StartsTheProgramWithItsArgumentsVerbatim) {
  fs::path dir = fs::temp_directory_path() / ("kui-exec-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Shell syntax in an argument must reach the program as plain text.
  std::string odd = (dir / "a; touch injected $(echo x)").string();
  const char* argv[] = {"touch", odd.c_str(), nullptr};
  auto t0 = Clock::now();
  EXPECT_TRUE(exec_nowait(argv));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "must not wait for the program";
  EXPECT_TRUE(waitForFile(odd, 5000));
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  fs::remove_all(dir);

  // A program that cannot be started is reported as false, not as a detached failure.
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_FALSE(exec_nowait(missing));
  const char* empty[] = {nullptr};
  EXPECT_FALSE(exec_nowait(empty));
  EXPECT_FALSE(exec_nowait(nullptr));
}

TEST(ExecNowait, ExtraSettingsReachTheChildOnly) {
  fs::path dir = fs::temp_directory_path() / ("kui-env-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string out = (dir / "env").string();
  // Writing to a .tmp file and renaming it makes the output appear only when complete, so the
  // reader never sees half of it.
  const std::string cmd = "printf '%s|%s' \"$KUI_T1\" \"$HOME\" > '" + out + ".tmp' && mv '" + out +
                          ".tmp' '" + out + "'";
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  // Only the first '=' splits, so KUI_T1 gets "a b=c". An empty name and an entry without '=' are
  // skipped.
  const char* env[] = {"KUI_T1=a b=c", "=ignored", "noequals", nullptr};
  ASSERT_EQ(std::getenv("KUI_T1"), nullptr);
  EXPECT_TRUE(exec_nowait(argv, env));
  ASSERT_TRUE(waitForFile(out, 5000));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* home = std::getenv("HOME");
  // The setting is added; the rest of the environment is inherited.
  EXPECT_EQ(got, std::string("a b=c|") + (home ? home : ""));
  EXPECT_EQ(std::getenv("KUI_T1"), nullptr) << "this process's environment stays as it was";
  fs::remove_all(dir);
}

TEST(Sleep, PausesTheGivenSeconds) {
  auto t0 = Clock::now();
  platform::sleep(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 1500);
}

}  // namespace
}  // namespace platform
