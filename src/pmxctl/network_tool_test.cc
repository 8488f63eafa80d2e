// pmxctl as a black box: the real binary against a real nats-server, with
// simrig-model or a bare nats.c client on the other side.
#include "model/peer_test_support.h"
#include "nats_server.h"

#include <gtest/gtest.h>

namespace {

using peertest::ChildProcess;
using peertest::message;
using peertest::RawClient;
using platform::Item;
using platform::WireMessage;

class Pmxctl : public peertest::NetworkTest {
 protected:
  std::vector<std::string> pmxctl(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(VRK_BIN_DIR) + "/pmxctl", "-host", server_->hostOption(),
                                  "-instance", inst_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs pmxctl to its end.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, int* code) {
    auto p = spawn(std::move(args));
    *code = p->wait(10000);
    return p;
  }
  std::unique_ptr<ChildProcess> spawn(std::vector<std::string> args) {
    ++runs_;
    std::string base = dir_ + "/run" + std::to_string(runs_);
    return std::make_unique<ChildProcess>(pmxctl(std::move(args)), base + ".out", base + ".err");
  }

  std::int64_t startModel() {
    peertest::writeFile(dir_ + "/m.toml", "name = \"tiny\"\n[[variable]]\nname = \"count\"\nvalue = 3\n");
    model_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(VRK_BIN_DIR) + "/simrig-model", "-host", server_->hostOption(),
                                 "-instance", inst_, "--step", dir_ + "/m.toml"},
        dir_ + "/model.out", dir_ + "/model.err");
    std::int64_t address = 0;
    peertest::waitFor([&] { return (address = client_->logOn(inst_, platform::kTypeModel, 200)) != 0; }, 10000);
    EXPECT_NE(address, 0) << model_->err();
    return address;
  }

  std::unique_ptr<ChildProcess> model_;
  int runs_ = 0;
};


TEST_F(Pmxctl, WhoListsTheModel) {
  std::int64_t address = startModel();
  int code;
  auto p = run({"who"}, &code);
  EXPECT_EQ(code, 0) << p->err();
  std::istringstream line(p->out());
  std::string addressText, type, name;
  line >> addressText >> type >> name;
  EXPECT_EQ(addressText, std::to_string(address)) << p->out();
  EXPECT_EQ(type, "0x10000");
  EXPECT_EQ(name, "tiny");
}

TEST_F(Pmxctl, SendDeliversExactlyTypedItems) {
  natsSubscription* display = client_->subscribe(platform::typeSubject(inst_, platform::kTypeStatusDisplay));
  natsSubscription* peer = client_->subscribe(platform::addressSubject(inst_, 777));
  int code;
  auto p = run({"send", "0x40000", "205", "s:hello world", "i:5", "r:2", "f:0.5", "l:a,b", "--tag", "ABC"}, &code);
  EXPECT_EQ(code, 0) << p->err();
  auto m = RawClient::next(display, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 205);
  EXPECT_EQ(m->tag, "ABC");
  EXPECT_EQ(m->items, (std::vector<Item>{Item::text("hello world"), Item::integer(5), Item::real(2.0),
                                         Item::real32(0.5f), Item::textList({"a", "b"})}));

  p = run({"send", "777", "514"}, &code);
  EXPECT_EQ(code, 0) << p->err();
  m = RawClient::next(peer, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 514);
  EXPECT_EQ(m->tag, "   ");
  EXPECT_TRUE(m->items.empty());
}

TEST_F(Pmxctl, ListenStandsInForAStatusDisplay) {
  auto listener = spawn({"listen", "0x40000", "--json", "--count", "2", "--name", "board"});
  // vrk finds a status display by log-on and then writes to its address.
  std::int64_t address = 0;
  ASSERT_TRUE(peertest::waitFor(
      [&] { return (address = client_->logOn(inst_, platform::kTypeStatusDisplay, 200)) != 0; }, 10000))
      << listener->err();
  WireMessage first = message(505, {Item::text("plant.vrk")});
  WireMessage second = message(506, {Item::integer(1), Item::text("{tank.level} = 50")});
  client_->publish(platform::addressSubject(inst_, address), first);
  client_->publish(platform::typeSubject(inst_, platform::kTypeStatusDisplay), second);
  EXPECT_EQ(listener->wait(5000), 0) << listener->err();
  EXPECT_EQ(listener->out(), platform::messageToJson(first) + "\n" + platform::messageToJson(second) + "\n");
}

TEST_F(Pmxctl, ListenToAnAddressPrintsEachMessageAndStopsOnASignal) {
  auto listener = spawn({"listen", "4711"});
  ASSERT_TRUE(peertest::waitFor([&] { return listener->err().find("listening") != std::string::npos; }, 10000))
      << listener->err();
  WireMessage m = message(48, {Item::text("x"), Item::real(1.5)}, "XYZ");
  client_->publish(platform::addressSubject(inst_, 4711), m);
  ASSERT_TRUE(peertest::waitFor([&] { return !listener->out().empty(); }, 5000));
  EXPECT_EQ(listener->out(), platform::describeMessage(m) + "\n");
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(5000), 0);
}

TEST_F(Pmxctl, ListenOnTheModelTypeDoesNotPoseAsTheModel) {
  auto listener = spawn({"listen", "0x10000"});
  ASSERT_TRUE(peertest::waitFor([&] { return listener->err().find("listening") != std::string::npos; }, 10000))
      << listener->err();
  EXPECT_EQ(client_->logOn(inst_, platform::kTypeModel, 500), 0);
}

TEST_F(Pmxctl, RequestPrintsTheReply) {
  std::int64_t address = startModel();
  int code;
  auto p = run({"request", "0x10000", "64", "s:count"}, &code);
  EXPECT_EQ(code, 0) << p->err();
  EXPECT_EQ(p->out(), "64 \"   \" " + std::to_string(address) + " 0 [i3]\n");

  p = run({"request", std::to_string(address), "64", "s:count", "--json"}, &code);
  EXPECT_EQ(code, 0) << p->err();
  EXPECT_EQ(p->out(), platform::messageToJson({64, "   ", address, 0.0, {Item::integer(3)}}) + "\n");
}

TEST_F(Pmxctl, FailuresAndUsageErrorsHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"request", "0x10000", "32"}, 1, "nobody answers requests to type 0x10000"},
      {{"send", "0x10000"}, 2, "send needs DEST and OPCODE"},
      {{"listen", "0x40000", "--count", "x"}, 2, "--count needs a number"},
  };
  for (const Case& c : cases) {
    int code;
    auto p = run(c.args, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(p->err().find(c.says), std::string::npos) << p->err();
  }
  ChildProcess noServer({std::string(VRK_BIN_DIR) + "/pmxctl", "-host",
                         "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), "who"},
                        dir_ + "/ns.out", dir_ + "/ns.err");
  EXPECT_EQ(noServer.wait(10000), 1);
  EXPECT_NE(noServer.err().find("cannot connect"), std::string::npos) << noServer.err();
}

}  // namespace
