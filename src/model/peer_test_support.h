// Test helpers shared by the tests of simrig-model and pmxctl: running the
// real binaries as child processes, and a bare nats.c client that speaks the
// wire form without any of the peers' own code, so that the tests check the
// peers against the protocol rather than against themselves.
#pragma once

#include <gtest/gtest.h>

#include "nats_server.h"
#include "platform/network_settings.h"
#include "platform/wire.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace peertest {

/// A fresh directory under the test temp dir; removed by nobody (the test
/// runner's temp dir is cleaned as a whole).
inline std::string makeTempDir() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TEST_TMPDIR"); t && *t) base = t;
  std::string templ = base + "/vrk-peers-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char* dir = ::mkdtemp(buf.data());
  return dir ? std::string(dir) : base;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Polls `cond` every 10 ms until it holds or `timeoutMs` passed.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// A child process with stdout and stderr in files. Killed (SIGKILL) and
/// reaped on destruction if still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outPath,
               const std::string& errPath)
      : outPath_(outPath), errPath_(errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(5000);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      record(status);
      return false;
    }
    return true;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  /// The exit code once the process has ended within `timeoutMs`; -1 when it
  /// is still running, 128+N when signal N killed it.
  int wait(int timeoutMs) {
    waitFor([&] { return !running(); }, timeoutMs);
    return exited_ ? code_ : -1;
  }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

 private:
  void record(int status) {
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string outPath_, errPath_;
};

/// A bare nats.c client. Synchronous subscriptions only, so the tests run on
/// one thread.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetAllowReconnect(opts, false);
    if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
    natsOptions_Destroy(opts);
  }
  ~RawClient() {
    for (auto* s : subs_) natsSubscription_Destroy(s);
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return nc_ != nullptr; }
  natsConnection* raw() const { return nc_; }

  /// Sends a request; answers NATS_OK with the decoded reply, NATS_TIMEOUT,
  /// NATS_NO_RESPONDERS, or NATS_ERR for a reply that does not decode.
  natsStatus request(const std::string& subject, const platform::WireMessage& m, int timeoutMs,
                     platform::WireMessage* out = nullptr) {
    std::string data = platform::encodeMessage(m);
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), data.data(),
                                          static_cast<int>(data.size()), timeoutMs);
    if (s != NATS_OK) return s;
    auto d = platform::decodeMessage(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    if (!d) return NATS_ERR;
    if (out) *out = std::move(*d);
    return NATS_OK;
  }

  void publish(const std::string& subject, const platform::WireMessage& m) {
    publishRaw(subject, platform::encodeMessage(m));
  }
  void publishRaw(const std::string& subject, const std::string& bytes) {
    natsConnection_Publish(nc_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    natsConnection_FlushTimeout(nc_, 2000);
  }

  /// A synchronous subscription; returns its handle for next().
  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* s = nullptr;
    if (natsConnection_SubscribeSync(&s, nc_, subject.c_str()) != NATS_OK) return nullptr;
    natsConnection_FlushTimeout(nc_, 2000);
    subs_.push_back(s);
    return s;
  }
  /// The next message on a subscription within `timeoutMs`, decoded;
  /// nullopt on time-out or a message that does not decode.
  static std::optional<platform::WireMessage> next(natsSubscription* s, int timeoutMs) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, s, timeoutMs) != NATS_OK) return std::nullopt;
    auto d = platform::decodeMessage(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    return d;
  }

  /// The address that answers log-on for a type; 0 when nobody answers.
  std::int64_t logOn(const std::string& instance, int type, int timeoutMs = 1000) {
    platform::WireMessage reply;
    if (request(platform::logonSubject(instance, type), {0, "   ", 4242, 0.0, {}}, timeoutMs,
                &reply) != NATS_OK) {
      return 0;
    }
    return reply.sender;
  }

 private:
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

/// A message with three blanks as tag from a made-up test address.
inline platform::WireMessage message(int opcode, std::vector<platform::Item> items = {},
                                     std::string tag = "   ") {
  return platform::WireMessage{opcode, std::move(tag), 4242, 0.0, std::move(items)};
}

/// An instance name unique to the running test, so that tests never see
/// each other's traffic even on one server.
inline std::string instanceFor(const std::string& testName) {
  std::string out = "t";
  for (char c : testName) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out + "_" + std::to_string(::getpid());
}

/// A test suite with one private nats-server, and per test a temp dir, an
/// instance of its own and a raw client on that server.
class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testsupport::NatsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    dir_ = makeTempDir();
    inst_ = instanceFor(::testing::UnitTest::GetInstance()->current_test_info()->name());
    client_ = std::make_unique<RawClient>(server_->url());
    ASSERT_TRUE(client_->ok());
  }

  static inline testsupport::NatsServer* server_ = nullptr;
  std::string dir_, inst_;
  std::unique_ptr<RawClient> client_;
};

}  // namespace peertest
