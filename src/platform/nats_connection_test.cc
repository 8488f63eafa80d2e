// The shared NATS wrapper against a real nats-server.
#include "platform/nats_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "nats_server.h"
#include "network_fixtures.h"
#include "process.h"

namespace platform {
namespace {

using Status = NatsConnection::RequestStatus;

std::unique_ptr<NatsConnection> open(const std::string& url, const std::string& name = "test") {
  NatsClientOptions o;
  o.name = name;
  std::string error;
  auto c = NatsConnection::connect({url, "t"}, o, error);
  EXPECT_TRUE(c) << error;
  return c;
}

WireMessage msg(int opcode, std::vector<Item> items = {}) {
  return WireMessage{opcode, "   ", 7, 0.0, std::move(items)};
}

// The server URL appears in messages; a user and password in it must not.
TEST(NatsConnection, RedactsCredentialsInServerUrls) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@host:4222", "nats://***@host:4222"},
      {"nats://token@host", "nats://***@host"},
      {"tls://u:p@a:1,nats://b:2,nats://v:q@c:3", "tls://***@a:1,nats://b:2,nats://***@c:3"},
      {"u:p@host:4222", "***@host:4222"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
}

// A failed connect says why without repeating any secret.
TEST(NatsConnection, ConnectFailuresNameTheCauseButNoSecret) {
  const std::string secret = "s3cret-" + std::to_string(getpid());
  testsupport::NatsServer guarded({"--auth", secret});
  ASSERT_TRUE(guarded.ok()) << guarded.error();
  const std::string nobody = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  struct Case {
    std::string url;
    const char* envName;  // credential setting for this case
    std::string envValue;
    NatsConnection::ConnectError why;
    const char* says;
  };
  const Case cases[] = {
      {"nats://alice:" + secret + "@" + nobody, nullptr, "", NatsConnection::ConnectError::kConnectFailed,
       "cannot connect to the NATS server at nats://***@127.0.0.1:"},
      {guarded.url(), "SIMRIG_NATS_TOKEN", "wrong-" + secret, NatsConnection::ConnectError::kConnectFailed,
       "cannot connect to the NATS server at nats://127.0.0.1:"},
      {guarded.url(), "SIMRIG_NATS_CREDS", "/nonexistent/" + secret + ".creds",
       NatsConnection::ConnectError::kCredentials, "from SIMRIG_NATS_* could not be used"},
      {guarded.url(), "SIMRIG_NATS_CA", "/nonexistent/" + secret + ".pem",
       NatsConnection::ConnectError::kCredentials, "from SIMRIG_NATS_* could not be used"},
  };
  for (const Case& c : cases) {
    if (c.envName) setenv(c.envName, c.envValue.c_str(), 1);
    std::string error;
    auto why = NatsConnection::ConnectError::kNone;
    auto conn = NatsConnection::connect({c.url, "t"}, {"test", false, 500}, error, &why);
    if (c.envName) unsetenv(c.envName);
    EXPECT_FALSE(conn) << c.url;
    EXPECT_EQ(why, c.why) << c.url;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << "secret shown: " << error;
  }
  setenv("SIMRIG_NATS_TOKEN", secret.c_str(), 1);
  std::string error;
  EXPECT_TRUE(NatsConnection::connect({guarded.url(), "t"}, {"test", false, 2000}, error)) << error;
  unsetenv("SIMRIG_NATS_TOKEN");
}

// Something that answers like a NATS server without TLS: it sends an INFO
// line that does not ask for TLS, then keeps whatever the client sends, until
// the client hangs up or a few seconds have passed.
class PlainImpostor {
 public:
  PlainImpostor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainImpostor() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Everything received; waits for the serving thread to finish.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    const std::string info =
        "INFO {\"server_id\":\"impostor\",\"version\":\"2.9.10\",\"proto\":1,"
        "\"host\":\"127.0.0.1\",\"port\":" +
        std::to_string(port_) + ",\"max_payload\":1048576,\"headers\":true}\r\n";
    (void)!::write(c, info.data(), info.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      pollfd q{c, POLLIN, 0};
      if (left <= 0 || ::poll(&q, 1, static_cast<int>(left)) != 1) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A tls:// URL means TLS: a server that does not offer it is refused before
// the client says anything, so no credential, from the environment or from
// the URL, reaches it. In a list, one tls:// server puts every server of the
// list under TLS.
TEST(NatsConnection, ATlsUrlNeverFallsBackToPlainText) {
  const std::string secret = "s3cret-" + std::to_string(getpid());
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  struct Case {
    const char* name;
    std::string (*url)(int port, const std::string& secret, const std::string& dead);
    const char* envName;
  };
  const Case cases[] = {
      {"token",
       [](int p, const std::string&, const std::string&) {
         return "tls://127.0.0.1:" + std::to_string(p);
       },
       "SIMRIG_NATS_TOKEN"},
      {"password",
       [](int p, const std::string&, const std::string&) {
         return "TLS://127.0.0.1:" + std::to_string(p);
       },
       "SIMRIG_NATS_PASSWORD"},
      {"in the URL",
       [](int p, const std::string& s, const std::string&) {
         return "tls://alice:" + s + "@127.0.0.1:" + std::to_string(p);
       },
       nullptr},
      {"mixed list",
       [](int p, const std::string&, const std::string& d) {
         return "tls://" + d + ", nats://127.0.0.1:" + std::to_string(p);
       },
       "SIMRIG_NATS_TOKEN"},
  };
  unsetenv("SIMRIG_NATS_CA");
  for (const Case& c : cases) {
    PlainImpostor impostor;
    ASSERT_GT(impostor.port(), 0);
    if (c.envName) setenv(c.envName, secret.c_str(), 1);
    if (c.envName && std::string(c.envName) == "SIMRIG_NATS_PASSWORD")
      setenv("SIMRIG_NATS_USER", "alice", 1);
    std::string error;
    auto why = NatsConnection::ConnectError::kNone;
    auto conn = NatsConnection::connect({c.url(impostor.port(), secret, dead), "t"},
                                        {"test", false, 2000}, error, &why);
    unsetenv("SIMRIG_NATS_TOKEN");
    unsetenv("SIMRIG_NATS_USER");
    unsetenv("SIMRIG_NATS_PASSWORD");
    EXPECT_FALSE(conn) << c.name;
    EXPECT_EQ(why, NatsConnection::ConnectError::kConnectFailed) << c.name << ": " << error;
    const std::string got = impostor.received();
    EXPECT_EQ(got.find(secret), std::string::npos) << c.name << ": the secret was sent: " << got;
    EXPECT_EQ(got.find("CONNECT"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

TEST(NatsConnection, RequestOutcomes) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto responder = open(server.url(), "responder");
  auto asker = open(server.url(), "asker");
  ASSERT_TRUE(responder && asker);
  std::string error;
  ASSERT_TRUE(responder->subscribeRaw("q.ok", "", [](const NatsMessage& m) {
    NatsConnection::answer(m, encodeMessage(WireMessage{64, "   ", 9, 1.5, {Item::real(42.5)}}));
  }, error)) << error;
  ASSERT_TRUE(responder->subscribeRaw("q.garbage", "", [](const NatsMessage& m) {
    NatsConnection::answer(m, "\x95\xc0");
  }, error)) << error;
  ASSERT_TRUE(responder->subscribeRaw("q.silent", "", [](const NatsMessage&) {}, error)) << error;
  ASSERT_TRUE(responder->flush(2000));

  struct Case {
    const char* subject;
    Status status;
  };
  const Case cases[] = {
      {"q.ok", Status::Ok},
      {"q.garbage", Status::Malformed},
      {"q.silent", Status::TimedOut},
      {"q.nobody", Status::NoResponders},
  };
  for (const Case& c : cases) {
    WireMessage reply;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(asker->request(c.subject, msg(64, {Item::text("x")}), 300, reply), c.status) << c.subject;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.status == Status::NoResponders) {
      EXPECT_LT(ms, 250) << "no responders is not a time-out";
    }
    if (c.status == Status::Ok) {
      EXPECT_EQ(reply, (WireMessage{64, "   ", 9, 1.5, {Item::real(42.5)}}));
    }
  }
  responder->close();
  WireMessage reply;
  EXPECT_EQ(asker->request("q.ok", msg(64), 1000, reply), Status::NoResponders)
      << "a closed connection's subscriptions must be gone at once";
  EXPECT_FALSE(responder->publish("q.ok", msg(1)));
  EXPECT_EQ(responder->request("q.ok", msg(1), 100, reply), Status::Failed);
}

// One delivery thread for all subscriptions: what one sender publishes on
// several subjects is handled in the order it was sent.
TEST(NatsConnection, HandlersSeeMessagesInSendingOrderAcrossSubjects) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto receiver = open(server.url());
  auto sender = open(server.url());
  ASSERT_TRUE(receiver && sender);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> seen;
  std::vector<std::string> malformed;
  receiver->onMalformed([&](const std::string& subject, std::size_t) {
    std::lock_guard<std::mutex> l(mu);
    malformed.push_back(subject);
  });
  auto record = [&](const NatsConnection::Delivery& d) {
    // A slow handler gives a second delivery thread the chance to overtake.
    if (d.message.opcode % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(d.message.opcode);
    cv.notify_all();
  };
  std::string error;
  for (const char* s : {"o.a", "o.b", "o.c"}) ASSERT_TRUE(receiver->subscribe(s, "", record, error)) << error;
  ASSERT_TRUE(receiver->flush(2000));
  const char* subjects[] = {"o.a", "o.b", "o.c"};
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(sender->publish(subjects[i % 3], msg(i)));
    if (i == 100) {
      ASSERT_TRUE(sender->publish("o.b", std::string_view("not msgpack")));
    }
  }
  ASSERT_TRUE(sender->flush(2000));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= kCount; }));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(malformed, std::vector<std::string>{"o.b"});
}

// A handler that cannot keep up loses messages beyond the pending limit;
// each one is counted and reported, none vanishes unsaid.
TEST(NatsConnection, DroppedMessagesAreCountedAndReported) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  NatsClientOptions o;
  o.name = "slow";
  o.pendingMessages = 10;
  o.pendingBytes = 1 << 20;
  std::string error;
  auto receiver = NatsConnection::connect({server.url(), "t"}, o, error);
  ASSERT_TRUE(receiver) << error;
  auto sender = open(server.url());
  ASSERT_TRUE(sender);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int handled = 0;
  std::int64_t reportedSum = 0, reportedTotal = 0;
  std::vector<std::string> subjects;
  receiver->onDropped([&](const std::string& subject, std::int64_t dropped, std::int64_t total) {
    std::lock_guard<std::mutex> l(mu);
    subjects.push_back(subject);
    reportedSum += dropped;
    reportedTotal = total;
  });
  ASSERT_TRUE(receiver->subscribe("slow.s", "", [&](const NatsConnection::Delivery&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    ++handled;
    cv.notify_all();
  }, error)) << error;
  ASSERT_TRUE(receiver->flush(2000));
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(sender->publish("slow.s", msg(i)));
  ASSERT_TRUE(sender->flush(2000));
  ASSERT_TRUE(receiver->flush(2000)) << "the receiver has read everything the server had";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(testsupport::waitFor([&] {
    receiver->reportDrops();
    std::lock_guard<std::mutex> l(mu);
    return handled + reportedTotal == kSent;
  }, 5000)) << handled << " handled, " << reportedTotal << " reported dropped";
  std::lock_guard<std::mutex> l(mu);
  EXPECT_GT(reportedTotal, 0);
  EXPECT_LE(handled, 11) << "the limit plus the one in the handler";
  EXPECT_EQ(reportedSum, reportedTotal) << "each drop is reported once";
  EXPECT_EQ(subjects.front(), "slow.s");
}

TEST(NatsConnection, GatherCollectsEveryAnswerWithinTheWindow) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::unique_ptr<NatsConnection>> peers;
  std::string error;
  for (int k = 1; k <= 3; ++k) {
    peers.push_back(open(server.url()));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(peers.back()->subscribe("who", "", [k](const NatsConnection::Delivery& d) {
      NatsConnection::answer(d, WireMessage{0, "   ", k, 0.0, {}});
    }, error));
    ASSERT_TRUE(peers.back()->flush(2000));
  }
  auto collector = open(server.url());
  auto replies = collector->gather("who", msg(0), 300);
  std::vector<std::int64_t> senders;
  for (const auto& r : replies) senders.push_back(r.sender);
  std::sort(senders.begin(), senders.end());
  EXPECT_EQ(senders, (std::vector<std::int64_t>{1, 2, 3}));
}

// Every peer sends at once: a reply published from a handler must not wait
// for nats.c's flusher (about a millisecond a hop).
TEST(NatsConnection, RequestAndReplyAreSentAtOnce) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto responder = open(server.url());
  auto asker = open(server.url());
  std::string error;
  ASSERT_TRUE(responder->subscribeRaw("echo", "", [](const NatsMessage& m) {
    NatsConnection::answer(m, m.data);
  }, error));
  ASSERT_TRUE(responder->flush(2000));
  std::string bytes = encodeMessage(msg(64, {Item::text("tank.level")}));
  // Measured in turns against a bare nats.c client that sends at once, so a
  // busy machine slows both alike, while the flusher's delay (about a
  // millisecond a hop) shows as a gap; the best of three rounds decides.
  natsConnection* bare = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&bare, server.url().c_str()), NATS_OK);
  auto bareRequest = [&] {
    natsMsg* reply = nullptr;
    const bool ok = natsConnection_Request(&reply, bare, "echo", bytes.data(),
                                           static_cast<int>(bytes.size()), 2000) == NATS_OK;
    natsMsg_Destroy(reply);
    return ok;
  };
  double ours = 0, theirs = 0;
  for (int round = 0; round < 3; ++round) {
    ours = testsupport::quantileMicros(41, 0.5, [&] {
      std::string reply;
      return asker->request("echo", bytes, 2000, reply) == Status::Ok && reply == bytes;
    });
    theirs = testsupport::quantileMicros(41, 0.5, bareRequest);
    ASSERT_GE(ours, 0) << "a round trip failed";
    ASSERT_GE(theirs, 0) << "a bare round trip failed";
    if (ours < 1.5 * theirs + 150.0) break;
  }
  natsConnection_Destroy(bare);
  EXPECT_LT(ours, 1.5 * theirs + 150.0)
      << "median round trip (microseconds), against a bare client's " << theirs;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(NatsConnection, AListOfServersConnectsToOneThatAnswers) {
  // One server of a cluster is down; the list still connects, in either order.
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string dead = "nats://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  for (const std::string& list : {dead + "," + server.url(), server.url() + ", " + dead}) {
    std::string error;
    auto c = NatsConnection::connect({list, "t"}, {"test", false, 2000}, error);
    ASSERT_TRUE(c) << list << ": " << error;
    EXPECT_TRUE(c->flush(2000)) << list;
  }
}

}  // namespace
}  // namespace platform
