// What the network tests of the port library share: a private nats-server,
// a fresh instance name per test, the first port made the way VRK makes it,
// and a pump that runs the toolkit until something happened.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nats_server.h"
#include "platform/msgport.h"
#include "platform/toolkit.h"

namespace platform::testing {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

/// Runs the toolkit's dispatch until `done()` or `ms` passed; returns done().
template <class F>
bool pumpUntil(F done, int ms) {
  bool timedOut = false;
  int t = kuiAddTimeout(ms, [](void* p) { *static_cast<bool*>(p) = true; }, &timedOut);
  while (!done() && !timedOut) kui1Event();
  kuiCancelTimeout(t);
  return done();
}

/// Makes the first port from a command line, as VRK's entry point does.
inline std::unique_ptr<pmxMsgPort> firstPort(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return std::make_unique<pmxMsgPort>(static_cast<int>(args.size()), argv.data(), 0x800000, 1, 0,
                                      1);
}

/// A fresh instance name, so no two tests (or runs) ever share traffic.
inline std::string uniqueInstance() {
  static int n = 0;
  return "t" + std::to_string(getpid()) + "x" + std::to_string(++n);
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    instance_ = uniqueInstance();
    vrk_ = firstPort({"vrk", "-host", server_.hostOption(), "-instance", "P:" + instance_});
    pmxRegisterNonReply(nullptr);
  }
  void TearDown() override { pmxRegisterNonReply(nullptr); }

  testsupport::NatsServer server_;
  std::string instance_;
  std::unique_ptr<pmxMsgPort> vrk_;
};

}  // namespace platform::testing
