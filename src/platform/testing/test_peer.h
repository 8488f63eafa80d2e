// A peer for tests: one process-type member on the SIMRIG network, written
// straight on nats.c and the wire codec, so that the port library is tested
// against an independent implementation of the protocol rather than itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wire.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace platform::testing {

class TestPeer {
 public:
  using Responder = std::function<std::optional<WireMessage>(const WireMessage&)>;

  /// Connects to `url` and joins `instance` as a peer of `type`: answers
  /// log-on and discovery, listens on its address and type subjects.
  /// `ok()` is false when the server cannot be reached.
  TestPeer(const std::string& url, const std::string& instance, int type,
           std::string name = "test-peer", const char* token = nullptr);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool ok() const { return nc_ != nullptr; }
  std::int32_t address() const { return address_; }
  const std::string& instance() const { return instance_; }

  /// Answers every request on the address and type subjects with what `r`
  /// returns (nothing when it returns nullopt). Set before traffic starts.
  void onRequest(Responder r);

  /// Messages received on the address and type subjects, requests included.
  std::vector<WireMessage> received();
  /// Waits until at least `n` messages have been received.
  bool waitFor(std::size_t n, int timeoutMs);

  /// Publishes bytes or a message to a subject (flushed).
  void publishRaw(const std::string& subject, const std::string& bytes);
  void publish(const std::string& subject, const WireMessage& m);
  /// A plain NATS request; nullopt on time-out, no responders or bad reply.
  std::optional<WireMessage> request(const std::string& subject, const WireMessage& m,
                                     int timeoutMs);

  /// Leaves the network: the connection is closed and its subscriptions go.
  void close();

 private:
  static void onMessage(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onLogon(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onWho(natsConnection*, natsSubscription*, natsMsg*, void*);

  std::string instance_;
  int type_;
  std::string name_;
  std::int32_t address_;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WireMessage> received_;
  Responder responder_;
};

}  // namespace platform::testing
