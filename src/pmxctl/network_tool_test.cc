// pmxctl as a black box: the real binary against a real nats-server, with
// simrig-model or a bare nats.c client on the other side.
#include "network_fixtures.h"
#include "platform/network_settings.h"
#include "process.h"

#include <gtest/gtest.h>

namespace {

using testsupport::BackgroundProcess;
using testsupport::message;
using testsupport::RawClient;
using platform::Item;
using platform::WireMessage;

class Pmxctl : public testsupport::PeerTest {
 protected:
  std::vector<std::string> pmxctl(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(VRK_BIN_DIR) + "/pmxctl", "-host", server_->hostOption(),
                                  "-instance", inst_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs pmxctl to its end.
  std::unique_ptr<BackgroundProcess> run(std::vector<std::string> args, int* code) {
    auto p = spawn(std::move(args));
    *code = p->wait(10000);
    return p;
  }
  std::unique_ptr<BackgroundProcess> spawn(std::vector<std::string> args) {
    return std::make_unique<BackgroundProcess>(pmxctl(std::move(args)));
  }

  std::int64_t startModel() {
    testsupport::writeFile(dir_ + "/m.toml", "name = \"tiny\"\n[[variable]]\nname = \"count\"\nvalue = 3\n");
    model_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{std::string(VRK_BIN_DIR) + "/simrig-model", "-host", server_->hostOption(),
                                 "-instance", inst_, "--step", dir_ + "/m.toml"});
    std::int64_t address = 0;
    testsupport::waitFor([&] { return (address = client_->logOn(inst_, platform::kTypeModel, 200)) != 0; }, 10000);
    EXPECT_NE(address, 0) << model_->errorOutput();
    return address;
  }

  std::unique_ptr<BackgroundProcess> model_;
};


TEST_F(Pmxctl, WhoListsTheModel) {
  std::int64_t address = startModel();
  int code;
  auto p = run({"who"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  std::istringstream line(p->output());
  std::string addressText, type, name;
  line >> addressText >> type >> name;
  EXPECT_EQ(addressText, std::to_string(address)) << p->output();
  EXPECT_EQ(type, "0x10000");
  EXPECT_EQ(name, "tiny");
}

TEST_F(Pmxctl, SendDeliversExactlyTypedItems) {
  natsSubscription* display = client_->subscribe(platform::typeSubject(inst_, platform::kTypeStatusDisplay));
  natsSubscription* peer = client_->subscribe(platform::addressSubject(inst_, 777));
  int code;
  auto p = run({"send", "0x40000", "205", "s:hello world", "i:5", "r:2", "f:0.5", "l:a,b", "--tag", "ABC"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  auto m = RawClient::next(display, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 205);
  EXPECT_EQ(m->tag, "ABC");
  EXPECT_EQ(m->items, (std::vector<Item>{Item::text("hello world"), Item::integer(5), Item::real(2.0),
                                         Item::real32(0.5f), Item::textList({"a", "b"})}));

  p = run({"send", "777", "514"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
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
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return (address = client_->logOn(inst_, platform::kTypeStatusDisplay, 200)) != 0; }, 10000))
      << listener->errorOutput();
  WireMessage first = message(505, {Item::text("plant.vrk")});
  WireMessage second = message(506, {Item::integer(1), Item::text("{tank.level} = 50")});
  client_->publish(platform::addressSubject(inst_, address), first);
  client_->publish(platform::typeSubject(inst_, platform::kTypeStatusDisplay), second);
  EXPECT_EQ(listener->wait(5000), 0) << listener->errorOutput();
  EXPECT_EQ(listener->output(), platform::messageToJson(first) + "\n" + platform::messageToJson(second) + "\n");
}

TEST_F(Pmxctl, ListenToAnAddressPrintsEachMessageAndStopsOnASignal) {
  auto listener = spawn({"listen", "4711"});
  ASSERT_TRUE(testsupport::waitFor([&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000))
      << listener->errorOutput();
  WireMessage m = message(48, {Item::text("x"), Item::real(1.5)}, "XYZ");
  client_->publish(platform::addressSubject(inst_, 4711), m);
  ASSERT_TRUE(testsupport::waitFor([&] { return !listener->output().empty(); }, 5000));
  EXPECT_EQ(listener->output(), platform::describeMessage(m) + "\n");
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(5000), 0);
}

TEST_F(Pmxctl, ListenOnTheModelTypeDoesNotPoseAsTheModel) {
  auto listener = spawn({"listen", "0x10000"});
  ASSERT_TRUE(testsupport::waitFor([&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000))
      << listener->errorOutput();
  EXPECT_EQ(client_->logOn(inst_, platform::kTypeModel, 500), 0);
}

TEST_F(Pmxctl, RequestPrintsTheReply) {
  std::int64_t address = startModel();
  int code;
  auto p = run({"request", "0x10000", "64", "s:count"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  EXPECT_EQ(p->output(), "64 \"   \" " + std::to_string(address) + " 0 [i3]\n");

  p = run({"request", std::to_string(address), "64", "s:count", "--json"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  EXPECT_EQ(p->output(), platform::messageToJson({64, "   ", address, 0.0, {Item::integer(3)}}) + "\n");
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
    EXPECT_NE(p->errorOutput().find(c.says), std::string::npos) << p->errorOutput();
  }
  BackgroundProcess noServer({std::string(VRK_BIN_DIR) + "/pmxctl", "-host",
                         "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), "who"});
  EXPECT_EQ(noServer.wait(10000), 1);
  EXPECT_NE(noServer.errorOutput().find("cannot connect"), std::string::npos) << noServer.errorOutput();
}

}  // namespace
