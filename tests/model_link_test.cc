// The vrk side of the network against the real peers: a port of the library
// logs on to simrig-model, reads and writes its variables, exchanges the
// catalogue's messages with it and with a pmxctl status display, and sees
// the model leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "nats_server.h"
#include "platform/msgport.h"
#include "platform/network_settings.h"
#include "platform/toolkit.h"
#include "process.h"
#include "simlink/message_catalogue.h"

namespace {

namespace fs = std::filesystem;
using namespace simlink;

const std::string kBin = VRK_BIN_DIR;

TEST(ModelLink, VrkPortTalksToTheRealPeers) {
  testsupport::NatsServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  fs::path dir = fs::temp_directory_path() / ("vrk-link-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "m.toml") << R"(name = "link"
[[variable]]
name = "tank.level"
type = "real"
value = 1.5
[[variable]]
name = "pump.count"
type = "integer"
value = 3
[[variable]]
name = "batch.id"
type = "string"
value = "B-7"
[[variable]]
name = "plant.list"
type = "list"
value = ["a", "b c", "d"]
)";
  std::map<std::string, std::string> env{{"SIMRIG_NATS_URL", server.url()}};
  auto model = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{kBin + "/simrig-model", "-instance", "sim:link", "--step",
                               (dir / "m.toml").string()},
      env);
  testsupport::BackgroundProcess display(
      {kBin + "/pmxctl", "-instance", "sim:link", "listen", "0x40000", "--json"}, env);

  std::string host = server.hostOption();
  const char* argv[] = {"vrk", "-host", host.c_str(), "-instance", "simrig:link", "s.vrk"};
  platform::pmxMsgPort first(6, const_cast<char**>(argv), platform::kTypeVrk, 1, 0, 1);

  using testsupport::waitFor;
  int modelAddress = 0, statusAddress = 0;
  ASSERT_TRUE(waitFor([&] {
    platform::pmxMsgPort p;
    return (modelAddress = p.log_on(platform::kTypeModel, -1, nullptr, false)) != 0;
  }, 5000));
  ASSERT_TRUE(waitFor([&] {
    platform::pmxMsgPort p;
    return (statusAddress = p.log_on(platform::kTypeStatusDisplay, -1, nullptr, true)) != 0;
  }, 5000));

  // Values in their own types, case-insensitive names, the type query.
  auto level = queryValue(modelAddress, "ABC", "TANK.level", 5);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->kind, ValueKind::kReal);
  EXPECT_EQ(level->real, 1.5);
  auto count = queryValue(modelAddress, "ABC", "pump.count", 5);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->kind, ValueKind::kInteger);
  EXPECT_EQ(count->integer, 3);
  auto batch = queryValue(modelAddress, "ABC", "batch.id", 5);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->text, "B-7");
  EXPECT_EQ(queryValue(modelAddress, "ABC", "no.such", 5)->kind, std::nullopt);
  EXPECT_EQ(queryType(modelAddress, "ABC", "pump.count", 5), ValueKind::kInteger);
  EXPECT_EQ(queryType(modelAddress, "ABC", "batch.id@V_unscaled", 5), ValueKind::kString);
  EXPECT_EQ(queryList(modelAddress, "DEF", "DEF|plant.list", 5),
            (std::vector<std::string>{"a", "b c", "d"}));

  // A write followed at once by a read sees the written value.
  EXPECT_EQ(sendSetValue("ABC", "tank.level", MessageItem(2.5)), 1);
  EXPECT_EQ(queryValue(modelAddress, "ABC", "tank.level", 5)->real, 2.5);
  EXPECT_EQ(sendSetValue("ABC", "pump.count", MessageItem(7)), 1);
  EXPECT_EQ(queryValue(modelAddress, "ABC", "pump.count", 5)->integer, 7);

  // Time and status; a named message moves time in step mode; obtain.
  platform::pmxMsgPort* ts = queryTimeStatus(modelAddress, 5);
  ASSERT_NE(ts, nullptr);
  auto before = readTimeStatus(*ts, "   ");
  ASSERT_TRUE(before);
  EXPECT_NE(before->status, 0);
  EXPECT_EQ(sendNamed("step", "ABC", {MessageItem(10.0)}), 1);
  auto name = obtainNamed(modelAddress, "get_model", "ABC", {}, 5);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "link");
  auto after = readTimeStatus(*queryTimeStatus(modelAddress, 5), "   ");
  ASSERT_TRUE(after);
  EXPECT_DOUBLE_EQ(after->time, before->time + 10.0);

  // What a status display sees of a run, in order.
  sendListingStart(statusAddress);
  sendListingHeader(statusAddress, "s.vrk");
  sendListingLine(statusAddress, 1, "x = 1");
  sendListingEnd(statusAddress);
  sendRunStart(statusAddress, 10.0);
  sendLineReport(statusAddress, 1, 10.0);
  sendRunEnd(statusAddress, 11.0);
  ASSERT_TRUE(display.waitForOutput("\"opcode\":513", 5)) << display.output();
  std::string seen = display.output();
  std::size_t at = 0;
  for (const char* op : {"515", "505", "506", "507", "512", "508", "513"}) {
    at = seen.find(std::string("\"opcode\":") + op, at);
    ASSERT_NE(at, std::string::npos) << op << " in " << seen;
  }
  EXPECT_NE(seen.find("{\"t\":\"int\",\"v\":1},{\"t\":\"text\",\"v\":\"x = 1\"}"), std::string::npos);

  // The model leaves: it is noticed within about a second.
  model.reset();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    platform::pmxMsgPort p;
    return p.is_user(platform::kTypeModel) == 0;
  }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  fs::remove_all(dir);
}

}  // namespace
