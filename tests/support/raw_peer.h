// Peers for tests written straight on nats.c and the wire codec, without any
// of the project's own network code, so that the port library, simrig-model
// and pmxctl are checked against an independent speaker of the protocol
// rather than against themselves. Both send at once (nats.c's send-asap), so
// timings measured through them are not nats.c's write batching.
#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wire.h"

namespace testsupport {

/// A bare client. Synchronous subscriptions only, so a test reads them on its
/// own thread.
class RawClient {
 public:
  /// Connects to `url` (with `token` when given), never reconnecting.
  /// `ok()` is false when the server cannot be reached.
  explicit RawClient(const std::string& url, const char* token = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return nc_ != nullptr; }
  natsConnection* raw() const { return nc_; }

  /// Sends a request; answers NATS_OK with the decoded reply in `out`,
  /// NATS_TIMEOUT, NATS_NO_RESPONDERS, or NATS_ERR for a reply that does not
  /// decode.
  natsStatus request(const std::string& subject, const platform::WireMessage& m, int timeoutMs,
                     platform::WireMessage* out = nullptr);
  /// The same as an optional: nullopt for every failure.
  std::optional<platform::WireMessage> ask(const std::string& subject,
                                           const platform::WireMessage& m, int timeoutMs);
  /// Publishes a message or bytes and waits until the server has them.
  void publish(const std::string& subject, const platform::WireMessage& m);
  void publishRaw(const std::string& subject, const std::string& bytes);

  /// A synchronous subscription, confirmed by the server; nullptr when
  /// refused. Owned by the client.
  natsSubscription* subscribe(const std::string& subject);
  /// The next message on a subscription within `timeoutMs`, decoded;
  /// nullopt on time-out or a message that does not decode.
  static std::optional<platform::WireMessage> next(natsSubscription* s, int timeoutMs);

  /// The address that answers log-on for `type`; 0 when nobody answers.
  std::int64_t logOn(const std::string& instance, int type, int timeoutMs = 1000);

  /// Leaves the network: subscriptions and the connection go.
  void close();

 protected:
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

/// One process-type member of an instance: answers log-on and discovery and
/// records what reaches its address and type subjects.
class TestPeer : public RawClient {
 public:
  using Responder = std::function<std::optional<platform::WireMessage>(const platform::WireMessage&)>;

  /// Connects and joins `instance` as a peer of `type` named `name`, at a
  /// random address.
  TestPeer(const std::string& url, const std::string& instance, int type,
           std::string name = "test-peer", const char* token = nullptr);
  /// Leaves the network before the recorded messages go away.
  ~TestPeer();

  std::int32_t address() const { return address_; }
  const std::string& instance() const { return instance_; }

  /// Answers every request on the address and type subjects with what `r`
  /// returns (nothing when it returns nullopt). Set before traffic starts.
  void onRequest(Responder r);
  /// Answers log-on with `address` as the sender instead of its own, as a
  /// broken or hostile peer might (0, negative, beyond 31 bits).
  void answerLogOnAs(std::int64_t address);
  /// Answers log-on only after `ms` milliseconds, as a peer on a loaded
  /// machine might.
  void answerLogOnAfter(int ms);
  /// Messages received on the address and type subjects, requests included.
  std::vector<platform::WireMessage> received();
  /// Waits until at least `n` messages have been received.
  bool waitFor(std::size_t n, int timeoutMs);

 private:
  static void onMessage(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onLogon(natsConnection*, natsSubscription*, natsMsg*, void*);
  static void onWho(natsConnection*, natsSubscription*, natsMsg*, void*);

  std::string instance_;
  int type_;
  std::string name_;
  std::int32_t address_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::WireMessage> received_;
  Responder responder_;
  std::optional<std::int64_t> logOnAddress_;
  int logOnDelayMs_ = 0;
};

/// A message with three blanks as tag from the made-up address 4242.
platform::WireMessage message(int opcode, std::vector<platform::Item> items = {},
                              std::string tag = "   ");

}  // namespace testsupport
