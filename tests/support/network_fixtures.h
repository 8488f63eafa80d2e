// gtest fixtures for tests that need a network: a private nats-server, an
// instance name no other test (or run) shares, and either the first port of
// the port library made the way vrk makes it (NetTest) or a temp dir and a
// raw client for tests of the peer binaries (PeerTest).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nats_server.h"
#include "platform/msgport.h"
#include "platform/toolkit.h"
#include "raw_peer.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

/// Milliseconds since `t0`.
long long msSince(Clock::time_point t0);

/// Runs `once` `n` times and answers the quantile `q` (0.5 the median) of its
/// wall times in microseconds; -1 as soon as one run answers false. A
/// quantile below the maximum keeps a busy machine's stalls out of timing
/// verdicts.
double quantileMicros(int n, double q, const std::function<bool()>& once);

/// Runs `ours` and `theirs` in turns, `n` times each, and answers the median
/// wall time of each in microseconds (-1 for a side whose run answered
/// false). Taking turns, a busy machine slows both alike, while a delay of
/// one side's own (a batching flusher) shows as a gap between the two.
std::pair<double, double> medianMicrosInTurns(int n, const std::function<bool()>& ours,
                                              const std::function<bool()>& theirs);

/// A fresh instance name, so no two tests (or runs) ever share traffic.
std::string uniqueInstance();

/// Runs the toolkit's dispatch until `done()` or `ms` passed; returns done().
template <class F>
bool pumpUntil(F done, int ms) {
  bool timedOut = false;
  int t = platform::kuiAddTimeout(ms, [](void* p) { *static_cast<bool*>(p) = true; }, &timedOut);
  while (!done() && !timedOut) platform::kui1Event();
  platform::kuiCancelTimeout(t);
  return done();
}

/// Makes the first port from a command line, as vrk's entry point does.
std::unique_ptr<platform::pmxMsgPort> firstPort(const std::vector<std::string>& args);

/// Per test: a private server, an instance, and vrk's first port on both.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  NatsServer server_;
  std::string instance_;
  std::unique_ptr<platform::pmxMsgPort> vrk_;
};

/// One private server for the whole suite; per test a temp dir, an instance
/// and a raw client on that server.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static inline NatsServer* server_ = nullptr;
  std::string dir_, inst_;
  std::unique_ptr<RawClient> client_;
};

}  // namespace testsupport
