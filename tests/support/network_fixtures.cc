/*
 * Timing helpers, instance naming and the fixture set-up behind network tests. quantileMicros and
 * medianMicrosInTurns time callables through microsOf and reduce the times with quantileOf.
 * NetTest gets a fresh server, instance and vrk first port per test, while PeerTest keeps one
 * heap-allocated server for the whole suite and gives each test a temp dir, an instance and a raw
 * client on it.
 */
#include "network_fixtures.h"

#include <unistd.h>

#include <algorithm>

#include "platform/network_settings.h"
#include "process.h"

namespace testsupport {

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

namespace {

double microsOf(const std::function<bool()>& once) {
  auto t0 = Clock::now();
  // A run that answers false gives -1, which the callers take as failure rather than as a time.
  if (!once()) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double quantileOf(std::vector<double> micros, double q) {
  if (micros.empty()) return -1;
  std::sort(micros.begin(), micros.end());
  // The index is q*(size-1) rounded to nearest: with 5 times and q 0.5 it is 2, the middle one;
  // with 4 times and q 0.9 it is 2.7 rounded up to 3.
  auto k = static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1) + 0.5);
  return micros[std::min(k, micros.size() - 1)];
}

}  // namespace

double quantileMicros(int n, double q, const std::function<bool()>& once) {
  std::vector<double> micros;
  for (int i = 0; i < n; ++i) {
    const double took = microsOf(once);
    if (took < 0) return -1;
    micros.push_back(took);
  }
  return quantileOf(std::move(micros), q);
}

std::pair<double, double> medianMicrosInTurns(int n, const std::function<bool()>& ours,
                                              const std::function<bool()>& theirs) {
  std::vector<double> a, b;
  bool aFailed = false, bFailed = false;
  for (int i = 0; i < n; ++i) {
    // Each round times ours first and theirs right after, so a slow spell of the machine falls on
    // both sides in about equal measure.
    const double x = microsOf(ours), y = microsOf(theirs);
    aFailed |= x < 0;
    bFailed |= y < 0;
    a.push_back(x);
    b.push_back(y);
  }
  return {aFailed ? -1 : quantileOf(std::move(a), 0.5), bFailed ? -1 : quantileOf(std::move(b), 0.5)};
}

std::string uniqueInstance() {
  static int n = 0;
  // The pid keeps separate runs apart and the counter keeps the tests within one process apart.
  return "t" + std::to_string(getpid()) + "x" + std::to_string(++n);
}

std::unique_ptr<platform::pmxMsgPort> firstPort(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The char pointers point into args, which owns the strings; the trailing null is not counted in
  // the argument count passed on.
  argv.push_back(nullptr);
  return std::make_unique<platform::pmxMsgPort>(static_cast<int>(args.size()), argv.data(),
                                                platform::kTypeVrk, 1, 0, 1);
}

void NetTest::SetUp() {
  ASSERT_TRUE(server_.ok()) << server_.error();
  instance_ = uniqueInstance();
  vrk_ = firstPort({"vrk", "-host", server_.hostOption(), "-instance", "P:" + instance_});
  // The non-reply handler is registered as nullptr at set-up and again at tear-down, so none from
  // one test carries into the next.
  platform::pmxRegisterNonReply(nullptr);
}

void NetTest::TearDown() { platform::pmxRegisterNonReply(nullptr); }

// Made with new so it lives from the suite's set-up to its tear-down rather than per test.
void PeerTest::SetUpTestSuite() { server_ = new NatsServer(); }

void PeerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void PeerTest::SetUp() {
  ASSERT_TRUE(server_->ok()) << server_->error();
  dir_ = makeTempDir("vrk-peers");
  ASSERT_FALSE(dir_.empty());
  inst_ = uniqueInstance();
  client_ = std::make_unique<RawClient>(server_->url());
  ASSERT_TRUE(client_->ok());
}

}  // namespace testsupport
