// A hostile peer floods every peer of a run while vrk waits: vrk, the model
// (simrig-model) and a status display (vrk-status) each get 100,000 messages
// on their address and type subjects — random bytes, cut-off messages,
// declared sizes of 4 GiB, wrong element counts, unknown opcodes, known
// opcodes with items of the wrong kind, wrong-typed answers to vrk's pending
// questions, and stop messages for another instance. None of them is a valid
// message that the peer would act on, so the run must end exactly as without
// them, and no peer may crash or grow without bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network_settings.h"
#include "platform/wire.h"
#include "process.h"
#include "programs.h"
#include "raw_peer.h"
#include "run_fixture.h"

namespace {

using nlohmann::json;
using platform::Item;
using platform::WireMessage;
using testsupport::RunFixture;
using testsupport::RunOptions;

constexpr int kMessagesPerPeer = 100000;
// Bound on the growth of each peer's resident size while the flood lasts.
// The pending queues of the client library hold at most a few MB of these
// small messages; anything that keeps what it is sent would pass it at once.
[[maybe_unused]] constexpr long kGrowthBoundKb = 64 * 1024;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
)";

const char* kScript =
    "n = 0\n"
    "every (10)\n"
    "n = n + 1\n"
    "{x} = n\n"
    "if (n == 3) break\n"
    "end\n"
    "message(\"done\", n)\n";

// The fixed byte patterns a decoder has to refuse, shared by every target.
std::vector<std::string> brokenFrames() {
  using namespace std::string_literals;
  return {
      ""s,
      "\xc1"s,                                  // a byte msgpack never uses
      "\x95"s,                                  // five elements announced, none there
      "\xdd\xff\xff\xff\xff"s,                  // array32 of 4 Gi elements
      "\x95\x20\xdb\xff\xff\xff\xff"s,          // str32 tag of 4 GiB
      "\x95\x20\xa3   \x01\xcb"s,               // the stamp cut short
      "\x95\x20\xa3   \x01\xcb\0\0\0\0\0\0\0\0\xdd\xff\xff\xff\xff"s,  // items: 4 Gi
      "\x95\x20\xa3   \x01\xcb\0\0\0\0\0\0\0\0\xc6\xff\xff\xff\xff"s,  // items as bin32
      "\x93\x20\xa3   \x01"s,                   // three elements
      "\x97\x20\xa3   \x01\x00\x90\x00\x00"s,   // seven elements
      "\xdf\xff\xff\xff\xff"s,                  // map32
      "\x95\xa2hi\xa3   \x01\x00\x90"s,         // a text opcode
  };
}

WireMessage message(int opcode, std::vector<Item> items, std::int64_t sender) {
  return WireMessage{opcode, "   ", sender, 0.0, std::move(items)};
}

using Items = std::vector<Item>;

// Deterministic hostile traffic for one peer. `opcodes` are the ones it acts
// on: it gets them only with one of `wrong`, item lists that none of those
// opcodes takes (a valid message from an unknown sender is not hostile
// traffic but a peer, which the network's access control keeps out).
class Flood {
 public:
  Flood(unsigned seed, std::vector<int> opcodes, std::vector<Items> wrong)
      : rng_(seed), opcodes_(std::move(opcodes)), wrong_(std::move(wrong)) {}

  std::string next() {
    const auto& frames = brokenFrames();
    switch (pick(6)) {
      case 0: {  // random bytes
        std::string b(pick(64), '\0');
        for (char& c : b) c = static_cast<char>(pick(256));
        return b;
      }
      case 1:
        return frames[pick(frames.size())];
      case 2: {  // a message cut off anywhere
        std::string b = platform::encodeMessage(message(opcode(), wrong_[pick(wrong_.size())], sender()));
        return b.substr(0, pick(b.size()));
      }
      case 3:  // an opcode nobody has
        return platform::encodeMessage(message(600000 + static_cast<int>(pick(100000)),
                                               {Item::integer(1)}, sender()));
      default:
        return platform::encodeMessage(message(opcode(), wrong_[pick(wrong_.size())], sender()));
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  int opcode() { return opcodes_[pick(opcodes_.size())]; }
  std::int64_t sender() { return 1000000 + static_cast<std::int64_t>(pick(1000)); }

  std::mt19937 rng_;
  std::vector<int> opcodes_;
  std::vector<Items> wrong_;
};

// The set-values vrk sent (tag OPS); the flood's own, which the model logs
// and refuses, are left out.
std::string runSetValues(const RunFixture& fx) {
  std::string out;
  for (const auto& m : fx.modelMessages()) {
    if (m.opcode == 48 && m.tag == "OPS") out += testsupport::renderModelLine(m) + "\n";
  }
  return out;
}

// GET over a plain socket, the body of a 200 answer; "" otherwise.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  auto body = out.find("\r\n\r\n");
  if (out.rfind("HTTP/1.1 200", 0) != 0 && out.rfind("HTTP/1.0 200", 0) != 0) return "";
  return body == std::string::npos ? "" : out.substr(body + 4);
}

struct Target {
  std::string name;
  int pid = 0;
  std::vector<std::string> subjects;
  std::vector<int> opcodes;
  std::vector<Items> wrong;
  long before = 0;
  long peak = 0;
};

TEST(HostileTraffic, EveryPeerKeepsItsRunAndItsMemory) {
  RunOptions o;
  o.modelToml = kModel;
  o.statusDisplay = false;  // the status display is vrk-status itself
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();

  testsupport::BackgroundProcess status(
      {testsupport::program("vrk-status"), "-host", fx.hostOption(), "-instance", "sim:run", "--listen",
       "127.0.0.1:0"},
      {{"SIMRIG_NATS_URL", ""}, {"SIMRIG_INSTANCE", ""}, {"SIMRIG_NATS_CREDS", ""}, {"SIMRIG_NATS_TOKEN", ""},
       {"SIMRIG_NATS_USER", ""}, {"SIMRIG_NATS_PASSWORD", ""}, {"SIMRIG_NATS_CA", ""}});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return status.errorOutput().find("page at http") != std::string::npos; }, 20000))
      << status.errorOutput();
  std::smatch portMatch;
  std::string statusErr = status.errorOutput();
  ASSERT_TRUE(std::regex_search(statusErr, portMatch, std::regex("page at http://127\\.0\\.0\\.1:([0-9]+)/")));
  const int httpPort = std::stoi(portMatch[1]);

  testsupport::RawClient peer("nats://" + fx.hostOption());
  ASSERT_TRUE(peer.ok());
  // Both answer log-on; the status display has to be there before vrk
  // starts, or vrk would not report to it.
  const std::int64_t model = peer.logOn("run", 0x10000, 5000);
  const std::int64_t display = peer.logOn("run", 0x40000, 5000);
  ASSERT_NE(model, 0);
  ASSERT_NE(display, 0);

  ASSERT_TRUE(fx.startVrk(kScript, {"-mid", "OPS"}));
  ASSERT_TRUE(fx.waitForModel("48 \"OPS\" s\"x\" i1")) << fx.report();
  const std::int64_t vrk = testsupport::vrkAddressFromSetValues(fx.modelMessages());
  ASSERT_NE(vrk, 0);

  // vrk asks the model for the time while it waits: answer each question
  // first, with items of the wrong kind, before the model does.
  std::atomic<bool> stopForging{false};
  std::atomic<int> forged{0};
  testsupport::RawClient forger("nats://" + fx.hostOption());
  ASSERT_TRUE(forger.ok());
  natsSubscription* questions = forger.subscribe(platform::addressSubject("run", model));
  ASSERT_NE(questions, nullptr);
  std::thread forging([&] {
    while (!stopForging) {
      natsMsg* q = nullptr;
      if (natsSubscription_NextMsg(&q, questions, 50) != NATS_OK) continue;
      if (const char* reply = natsMsg_GetReply(q)) {
        std::string bad = platform::encodeMessage(message(32, {Item::text("later"), Item::textList({})}, model));
        natsConnection_Publish(forger.raw(), reply, bad.data(), static_cast<int>(bad.size()));
        ++forged;
      }
      natsMsg_Destroy(q);
    }
  });

  std::vector<Target> targets = {
      {"vrk",
       testsupport::findProcess("vrk", "-host " + fx.hostOption() + " "),
       {platform::addressSubject("run", vrk), platform::typeSubject("run", 0x800000)},
       // Time reports and queries whose first item is no number.
       {32, 64},
       {{}, {Item::textList({"a", "b"})}, {Item::text("9e9"), Item::integer(1)}, {Item::textList({}), Item::real(9e9)}}},
      {"simrig-model",
       testsupport::findProcess("simrig-model", "-host " + fx.hostOption() + " "),
       {platform::addressSubject("run", model), platform::typeSubject("run", 0x10000)},
       // Set-values and queries without a text name first.
       {48, 64},
       {{}, {Item::textList({"x"})}, {Item::integer(5), Item::real(1)}, {Item::real(1), Item::text("x")}}},
      {"vrk-status",
       status.pid(),
       {platform::addressSubject("run", display), platform::typeSubject("run", 0x40000)},
       // Reports with reals where lines and states go and no text first.
       {201, 205, 505, 506, 508, 509, 510},
       {{}, {Item::textList({"a"})}, {Item::real(1), Item::real(2)}, {Item::textList({}), Item::integer(1)}}},
  };
  for (auto& t : targets) {
    ASSERT_GT(t.pid, 0) << t.name;
    t.before = t.peak = testsupport::vmRssKb(t.pid);
    ASSERT_GT(t.before, 0) << t.name;
  }

  // A stop for a run of another instance, on that instance's subjects.
  peer.publish(platform::typeSubject("other", 0x800000), message(514, {}, 1234));

  unsigned seed = 1;
  for (auto& t : targets) {
    Flood flood(seed++, t.opcodes, t.wrong);
    for (int k = 0; k < kMessagesPerPeer; ++k) {
      std::string bytes = flood.next();
      const std::string& subject = t.subjects[static_cast<std::size_t>(k) % t.subjects.size()];
      natsConnection_Publish(peer.raw(), subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
      if (k % 5000 == 4999) {
        // Paced by the server's round trip, as a fast peer on the same
        // network is: the receivers' queues are sized for far more.
        natsConnection_FlushTimeout(peer.raw(), 10000);
        for (auto& u : targets) u.peak = std::max(u.peak, testsupport::vmRssKb(u.pid));
      }
    }
    natsConnection_FlushTimeout(peer.raw(), 10000);
  }
  ASSERT_TRUE(fx.fence());
  stopForging = true;
  forging.join();

  // Every peer is alive and still serves: the model answers a time query,
  // vrk-status its page.
  for (auto& t : targets) {
    long now = testsupport::vmRssKb(t.pid);
    ASSERT_GT(now, 0) << t.name << " has died\n" << fx.report() << status.errorOutput();
    t.peak = std::max(t.peak, now);
  }
  ASSERT_TRUE(fx.simTime()) << fx.report();
  ASSERT_NE(httpGet(httpPort, "/state.json"), "");
  EXPECT_EQ(runSetValues(fx), "48 \"OPS\" s\"x\" i1\n") << "the flood moved the run";

  ASSERT_TRUE(fx.step(10));
  ASSERT_TRUE(fx.waitForModel("48 \"OPS\" s\"x\" i2", 1, 60)) << fx.report();
  ASSERT_TRUE(fx.step(10));
  auto r = fx.finish(60);
  ASSERT_FALSE(r.timedOut) << fx.report();
  EXPECT_EQ(r.exitCode, 0) << fx.report();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runSetValues(fx), "48 \"OPS\" s\"x\" i1\n48 \"OPS\" s\"x\" i2\n48 \"OPS\" s\"x\" i3\n");

  // The status display still shows vrk's run, ended normally with its output.
  json run;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        json s = json::parse(httpGet(httpPort, "/state.json"), nullptr, false);
        if (!s.is_object() || !s.contains("runs")) return false;
        for (const auto& candidate : s["runs"]) {
          if (candidate["vrk"] == vrk && candidate["state"] == "ended") run = candidate;
        }
        return run.is_object();
      },
      20000))
      << httpGet(httpPort, "/state.json") << status.errorOutput();
  EXPECT_EQ(run["endReason"], "run end");
  ASSERT_FALSE(run["outputs"].empty());
  EXPECT_NE(run["outputs"].back().dump().find("done 3"), std::string::npos) << run["outputs"].dump();

  for (auto& t : targets) {
    std::cout << "[ info ] " << t.name << ": VmRSS " << t.before << " kB before, peak " << t.peak
              << " kB during " << kMessagesPerPeer << " hostile messages\n";
    // An instrumented build keeps freed memory in quarantine: its resident
    // size says nothing about what a peer holds.
    if (!testsupport::programsSanitized()) {
      EXPECT_LT(t.peak - t.before, kGrowthBoundKb) << t.name;
    }
  }
  std::cout << "[ info ] " << forged << " questions of vrk answered first with wrong items\n";
}

}  // namespace
