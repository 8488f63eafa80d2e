// vrk on a clustered network: the model, the status display and vrk each on
// a different nats-server node of one cluster, and the node vrk is on killed
// in the middle of a run. vrk must move to another node and finish, and what
// it wrote before and after the move must reach the model and the display
// exactly once and in order. The node configuration is the one
// docs/deployment.md shows.
//
// NATS delivers at most once: a message written in the moment between a
// server's death and the client noticing it is lost with the TCP connection
// (docs/deployment.md). The runs below therefore kill the node at a chosen
// point, while vrk waits on simulation time with everything it wrote already
// delivered, and release vrk only once both of its connections have moved;
// a kill timed against wall-clock writes would make the outcome depend on
// the machine's load. Writes made while the client knows it has no server,
// which the client holds and sends late, are shown by the
// ClusterDelivery tests on the connection itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nats_server.h"
#include "peer_network.h"
#include "platform/nats_connection.h"
#include "process.h"

namespace {

using testsupport::Endpoint;
using testsupport::NatsNode;
using testsupport::PeerNetwork;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
)";

// Two writes and a wait on simulation time (line 3), then writes every
// 50 ms of wall-clock time up to kPause, a second wait on simulation time
// (line 10), and writes every 50 ms up to kLast. The test releases each
// wait by stepping the model; a node is killed only inside one of them.
constexpr int kPause = 10;
constexpr int kLast = 30;
const std::string kScript =
    "{x} = 1\n"
    "{x} = 2\n"
    "wait(10)\n"
    "n = 3\n"
    "while (n <= " +
    std::to_string(kPause) +
    ")\n"
    "{x} = n\n"
    "n = n + 1\n"
    "wait(0.05, 1)\n"
    "end\n"
    "wait(10)\n"
    "while (n <= " +
    std::to_string(kLast) +
    ")\n"
    "{x} = n\n"
    "n = n + 1\n"
    "wait(0.05, 1)\n"
    "end\n";

std::string setValue(int n) {
  return "48 \"   \" s\"x\" i" + std::to_string(n);
}

std::string expectedSetValues() {
  std::string out;
  for (int n = 1; n <= kLast; ++n) out += setValue(n) + "\n";
  return out;
}

// Every line vrk runs, in order, with the simulation time it ran at.
std::string expectedDisplayLines() {
  std::string out = "508 i1 @0\n508 i2 @0\n508 i3 @0\n508 i4 @10\n";
  for (int n = 3; n <= kPause; ++n) out += "508 i5 @10\n508 i6 @10\n508 i7 @10\n508 i8 @10\n";
  out += "508 i5 @10\n508 i10 @10\n";
  for (int n = kPause + 1; n <= kLast; ++n) {
    out += "508 i11 @20\n508 i12 @20\n508 i13 @20\n508 i14 @20\n";
  }
  out += "508 i11 @20\n";
  return out;
}

struct NodePorts {
  int client = 0, cluster = 0, http = 0;
};

// One node's configuration file: a full mesh of routes to every other
// node. Without `advertise` the cluster does not tell clients about the
// other nodes, so a client can only move to a server in its own list.
std::string nodeConfig(const std::string& name, const std::vector<NodePorts>& all, std::size_t self,
                       bool advertise) {
  std::string routes;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k != self) routes += "    nats-route://127.0.0.1:" + std::to_string(all[k].cluster) + "\n";
  }
  return "server_name: " + name + "\n" +                                      //
         "listen: 127.0.0.1:" + std::to_string(all[self].client) + "\n" +     //
         "http: 127.0.0.1:" + std::to_string(all[self].http) + "\n" +         //
         "cluster {\n" +                                                      //
         "  name: simrig\n" +                                                 //
         "  listen: 127.0.0.1:" + std::to_string(all[self].cluster) + "\n" +  //
         (advertise ? "" : "  no_advertise: true\n") +                        //
         "  routes: [\n" + routes + "  ]\n" +                                 //
         "}\n";
}

// Nodes a, b, c, d: vrk starts on a, the model is on b, the display on c;
// d carries nobody at first.
class Cluster {
 public:
  Cluster(const PeerNetwork& net, bool advertise) {
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    std::vector<NodePorts> ports(names.size());
    for (auto& p : ports) {
      p.client = testsupport::freeLoopbackPort();
      p.cluster = testsupport::freeLoopbackPort();
      p.http = testsupport::freeLoopbackPort();
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::string conf =
          net.writeFile(names[k] + ".conf", nodeConfig(names[k], ports, k, advertise));
      nodes.push_back(std::make_unique<NatsNode>(names[k], net.dir(), ports[k].client,
                                                 std::vector<std::string>{"-c", conf}));
      http.push_back(ports[k].http);
    }
  }

  // Starts every node and waits until each has a route to every other.
  bool start(std::string& why) {
    for (auto& n : nodes) {
      if (!n->start()) {
        why = n->error();
        return false;
      }
    }
    const std::string full = "\"num_routes\": " + std::to_string(nodes.size() - 1);
    return testsupport::waitFor(
        [&] {
          for (int port : http) {
            if (testsupport::httpGet(port, "/routez").find(full) == std::string::npos) return false;
          }
          return true;
        },
        20000);
  }

  Endpoint at(std::size_t k) const { return {nodes[k]->url(), {}}; }

  // The node whose monitoring page lists a client connection named `name`
  // (vrk names its connection after itself); -1 when none does.
  int nodeOf(const std::string& name) {
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      if (!nodes[k]->running()) continue;
      if (testsupport::httpGet(http[k], "/connz").find("\"name\": \"" + name + "\"") !=
          std::string::npos) {
        return static_cast<int>(k);
      }
    }
    return -1;
  }

  std::vector<std::unique_ptr<NatsNode>> nodes;
  std::vector<int> http;
};

// Where in the run vrk's node is killed: in the first wait on simulation
// time, before any of the wall-clock writes, or in the second, with writes
// before it through the first node and after it through the next.
enum class Fault { kNone, kInFirstWait, kBetweenWrites };

struct ClusterCase {
  const char* name;
  Fault fault;
  // How vrk knows the other nodes: the cluster tells it (its setting names
  // node a only), or its own server list names a and d.
  bool learnsFromCluster;
};

// Kills the node vrk's connection is on and waits until both of vrk's
// connections (its own, and "vrk reports" that carries the display's
// reports) are on a node that runs. vrk waits on simulation time meanwhile
// and everything it wrote has arrived: no message is in flight at the kill.
// Returns "" or what went wrong.
std::string killVrkNodeAndWaitForTheMove(Cluster& cluster) {
  const int before = cluster.nodeOf("vrk");
  if (before != 0 && before != 3) return "vrk is on node " + std::to_string(before);
  const bool reports = cluster.nodeOf("vrk reports") >= 0;
  cluster.nodes[static_cast<std::size_t>(before)]->kill(SIGKILL);
  const bool moved = testsupport::waitFor(
      [&] {
        return cluster.nodeOf("vrk") >= 0 && (!reports || cluster.nodeOf("vrk reports") >= 0);
      },
      20000);
  return moved ? "" : "vrk did not move to another node";
}

class ClusterRun : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterRun, EveryWriteArrivesOnceAndInOrder) {
  const ClusterCase& c = GetParam();
  PeerNetwork net("cluster");
  ASSERT_TRUE(net.error().empty()) << net.error();
  std::string why;
  // The nodes' ports are picked free and then bound by the servers; another
  // test may take one in between, so a cluster that does not form is tried
  // once more on fresh ports.
  auto made = std::make_unique<Cluster>(net, c.learnsFromCluster);
  if (!made->start(why)) {
    made = std::make_unique<Cluster>(net, c.learnsFromCluster);
    ASSERT_TRUE(made->start(why)) << "cluster did not form: " << why;
  }
  Cluster& cluster = *made;

  const Endpoint modelNode = cluster.at(1);
  ASSERT_TRUE(net.startModel(modelNode, kModel)) << net.error();
  ASSERT_TRUE(net.startDisplay(cluster.at(2))) << net.error();
  Endpoint vrkAt = cluster.at(0);
  if (!c.learnsFromCluster) vrkAt.url += "," + cluster.at(3).url;
  // Both peers must be known on every node vrk may start on.
  for (std::size_t k : {0u, 3u}) {
    ASSERT_TRUE(net.waitForPeers(cluster.at(k), {"0x10000", "0x40000"})) << "node " << k;
  }
  ASSERT_TRUE(net.startVrk(vrkAt, kScript));

  // vrk waits on simulation time once the display has seen the wait's line
  // start, and all it wrote before has arrived once the model has the last
  // set-value too.
  ASSERT_TRUE(net.waitForDisplay("508 i3")) << net.report();
  ASSERT_TRUE(net.waitForModel(setValue(2))) << net.report();
  if (c.fault == Fault::kInFirstWait) {
    std::string failed = killVrkNodeAndWaitForTheMove(cluster);
    ASSERT_EQ(failed, "") << net.report();
  }
  ASSERT_TRUE(net.step(modelNode, 10)) << net.report();

  ASSERT_TRUE(net.waitForDisplay("508 i10")) << net.report();
  ASSERT_TRUE(net.waitForModel(setValue(kPause))) << net.report();
  if (c.fault == Fault::kBetweenWrites) {
    std::string failed = killVrkNodeAndWaitForTheMove(cluster);
    ASSERT_EQ(failed, "") << net.report();
  }
  ASSERT_TRUE(net.step(modelNode, 10)) << net.report();

  auto r = net.finishVrk(60);
  ASSERT_FALSE(r.timedOut) << net.report();
  EXPECT_EQ(r.exitCode, 0) << net.report();
  EXPECT_EQ(r.err, "");
  // The last write and the run's end have arrived; anything duplicated
  // would have come with them.
  ASSERT_TRUE(net.waitForModel(setValue(kLast))) << net.report();
  ASSERT_TRUE(net.waitForDisplay("513")) << net.report();
  EXPECT_EQ(net.setValues(), expectedSetValues()) << net.report();

  // The display saw every line vrk ran, once and in order: the move only
  // delays.
  std::string lines;
  for (const auto& m : net.displayMessages()) {
    if (m.opcode == 508) lines += testsupport::renderDisplayLine(m) + "\n";
  }
  EXPECT_EQ(lines, expectedDisplayLines());
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ClusterRun,
    ::testing::Values(ClusterCase{"NoFault", Fault::kNone, true},
                      ClusterCase{"NodeKilledInFirstWaitLearnt", Fault::kInFirstWait, true},
                      ClusterCase{"NodeKilledBetweenWritesLearnt", Fault::kBetweenWrites, true},
                      ClusterCase{"NodeKilledInFirstWaitServerList", Fault::kInFirstWait, false},
                      ClusterCase{"NodeKilledBetweenWritesServerList", Fault::kBetweenWrites,
                                  false}),
    [](const ::testing::TestParamInfo<ClusterCase>& i) { return std::string(i.param.name); });

// The delivery promise of one peer connection across the move, without
// vrk: what the server had is never sent again by the client after the
// reconnect (at most once), and what is written once the client knows its
// server is gone is held and sent late, once and in order. Both kinds of
// connection vrk uses are tried: its own, which sends every write at once,
// and the batched one that carries the display's reports.
struct DeliveryCase {
  const char* name;
  bool sendAsap;
};

class ClusterDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(ClusterDelivery, NothingIsSentTwiceAndNothingWrittenInTheOutageIsLost) {
  PeerNetwork net("delivery");
  ASSERT_TRUE(net.error().empty()) << net.error();
  std::string why;
  auto made = std::make_unique<Cluster>(net, true);
  if (!made->start(why)) {
    made = std::make_unique<Cluster>(net, true);
    ASSERT_TRUE(made->start(why)) << "cluster did not form: " << why;
  }
  Cluster& cluster = *made;
  const std::string subject = "simrig.delivery.data";
  const std::string probe = "probe";

  std::mutex mu;
  std::vector<std::string> got;  // everything but probes, in arrival order
  bool probed = false;
  int losses = 0, returns = 0;
  auto seen = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(got.begin(), got.end(), text) != got.end();
  };

  std::string error;
  auto receiver = platform::NatsConnection::connect({cluster.at(2).url, "t"}, {"receiver"}, error);
  ASSERT_TRUE(receiver) << error;
  ASSERT_TRUE(receiver->subscribeRaw(
      subject, "",
      [&](const platform::NatsMessage& m) {
        std::lock_guard<std::mutex> lock(mu);
        if (m.data == probe) {
          probed = true;
        } else {
          got.emplace_back(m.data);
        }
      },
      error))
      << error;
  ASSERT_TRUE(receiver->flush(5000));

  platform::NatsClientOptions options;
  options.name = "sender";
  options.reconnect = true;
  options.sendAsap = GetParam().sendAsap;
  auto sender = platform::NatsConnection::connect({cluster.at(0).url, "t"}, options, error);
  ASSERT_TRUE(sender) << error;
  sender->onConnectionChange([&](bool connected) {
    std::lock_guard<std::mutex> lock(mu);
    ++(connected ? returns : losses);
  });
  // The receiver's interest reaches the sender's node over a route.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        sender->publish(subject, probe);
        sender->flush(1000);
        std::lock_guard<std::mutex> lock(mu);
        return probed;
      },
      10000));

  std::string expected;
  auto send = [&](int from, int to) {
    for (int k = from; k <= to; ++k) {
      ASSERT_TRUE(sender->publish(subject, std::to_string(k))) << k;
      expected += std::to_string(k) + "\n";
    }
  };
  // The server has these and has passed them on before it dies: nothing of
  // them is in flight, and none may come again through the next node.
  send(1, 20);
  ASSERT_TRUE(sender->flush(5000));
  ASSERT_TRUE(testsupport::waitFor([&] { return seen("20"); }, 10000));
  cluster.nodes[0]->kill(SIGKILL);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return losses > 0;
      },
      10000))
      << "the sender did not notice the lost server";
  // Written while the client knows it has no server (or has just found the
  // next one): held and sent once connected.
  send(21, 40);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return returns > 0;
      },
      20000))
      << "the sender did not reconnect";
  // Messages of one connection arrive in order: once the last has come,
  // anything sent twice has come too.
  send(41, 41);
  ASSERT_TRUE(sender->flush(5000));
  ASSERT_TRUE(testsupport::waitFor([&] { return seen("41"); }, 10000));
  std::string arrived;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& g : got) arrived += g + "\n";
  }
  EXPECT_EQ(arrived, expected);
  sender->close();
  receiver->close();
}

INSTANTIATE_TEST_SUITE_P(Cluster, ClusterDelivery,
                         ::testing::Values(DeliveryCase{"SentAtOnce", true},
                                           DeliveryCase{"SentInBatches", false}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
