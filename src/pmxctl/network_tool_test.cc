// pmxctl as a black box: the real binary against a real nats-server, with
// simrig-model or a bare nats.c client on the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "network_fixtures.h"
#include "platform/message_table.h"
#include "platform/network_settings.h"
#include "process.h"

// Declared here because ListenEndsOnASignalWhileItsOutputIsBlocked calls posix_spawn directly and
// must hand the child this process's environment itself.
extern char** environ;

namespace {

using platform::Item;
using platform::WireMessage;
using testsupport::BackgroundProcess;
using testsupport::message;
using testsupport::RawClient;

// Runs the built pmxctl binary as a child process against the fixture's server and instance
// (server_, inst_), with client_ acting as the other peer and dir_ holding files the children
// read.
class Pmxctl : public testsupport::PeerTest {
 protected:
  // Builds the argv for one pmxctl run: the binary from VRK_BIN_DIR, then -host and -instance
  // pointing at the fixture's server and instance, then the caller's command and options after
  // them.
  std::vector<std::string> pmxctl(std::vector<std::string> args) {
    std::vector<std::string> argv{std::string(VRK_BIN_DIR) + "/pmxctl", "-host",
                                  server_->hostOption(), "-instance", inst_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs pmxctl to its end.
  // Waits longer than any limit of pmxctl's own (a whole listing may take
  // ten times --timeout), so a slow machine shows as a slow test, not as
  // pmxctl killed before it could say why it stopped.
  std::unique_ptr<BackgroundProcess> run(std::vector<std::string> args, int* code) {
    // The exit code goes to `*code`, and the ended process is returned so the caller can still
    // read its output and error output.
    auto p = spawn(std::move(args));
    *code = p->wait(40000);
    return p;
  }
  // Starts pmxctl without waiting for it, for listen and watch, which run until a signal or their
  // --count and are ended by the test.
  std::unique_ptr<BackgroundProcess> spawn(std::vector<std::string> args) {
    return std::make_unique<BackgroundProcess>(pmxctl(std::move(args)));
  }

  // Writes `toml` to dir_/m.toml, starts simrig-model on it with --step, and polls a model log-on
  // every 200 ms for up to 10 s; answers the model's address, or 0 (with a failed expectation)
  // when it never logged on. The default model is "tiny" with the one variable count = 3.
  std::int64_t startModel(
      const std::string& toml = "name = \"tiny\"\n[[variable]]\nname = \"count\"\nvalue = 3\n") {
    testsupport::writeFile(dir_ + "/m.toml", toml);
    model_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        std::string(VRK_BIN_DIR) + "/simrig-model", "-host", server_->hostOption(), "-instance",
        inst_, "--step", dir_ + "/m.toml"});
    std::int64_t address = 0;
    // The lambda assigns `address` on each try, so after waitFor it holds the last log-on answer,
    // nonzero only when the model was found.
    testsupport::waitFor(
        [&] { return (address = client_->logOn(inst_, platform::kTypeModel, 200)) != 0; }, 10000);
    EXPECT_NE(address, 0) << model_->errorOutput();
    return address;
  }

  // Kept as a member so the model process lives until the test ends, not only until startModel
  // returns.
  std::unique_ptr<BackgroundProcess> model_;
};

TEST_F(Pmxctl, WhoListsTheModel) {
  std::int64_t address = startModel();
  int code;
  auto p = run({"who"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // Only the first line's first three fields are read, in the "ADDRESS 0xTYPE NAME" order; the
  // model's type prints as 0x10000.
  std::istringstream line(p->output());
  std::string addressText, type, name;
  line >> addressText >> type >> name;
  EXPECT_EQ(addressText, std::to_string(address)) << p->output();
  EXPECT_EQ(type, "0x10000");
  EXPECT_EQ(name, "tiny");
}

TEST_F(Pmxctl, SendDeliversExactlyTypedItems) {
  // Both subscriptions are made before pmxctl runs, so the messages it sends cannot arrive before
  // anyone listens.
  natsSubscription* display =
      client_->subscribe(platform::typeSubject(inst_, platform::kTypeStatusDisplay));
  natsSubscription* peer = client_->subscribe(platform::addressSubject(inst_, 777));
  int code;
  // One item of each prefix: s: text (the space stays inside), i: integer, r: real (2 arrives as
  // 2.0), f: the 32-bit real, l: a comma-separated text list.
  auto p = run(
      {"send", "0x40000", "205", "s:hello world", "i:5", "r:2", "f:0.5", "l:a,b", "--tag", "ABC"},
      &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  auto m = RawClient::next(display, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 205);
  EXPECT_EQ(m->tag, "ABC");
  EXPECT_EQ(m->items,
            (std::vector<Item>{Item::text("hello world"), Item::integer(5), Item::real(2.0),
                               Item::real32(0.5f), Item::textList({"a", "b"})}));

  // The second send goes to a decimal address rather than a hex type, with no --tag and no items:
  // the tag arrives as three spaces and the item list empty.
  p = run({"send", "777", "514"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  m = RawClient::next(peer, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 514);
  EXPECT_EQ(m->tag, "   ");
  EXPECT_TRUE(m->items.empty());
}

TEST_F(Pmxctl, ListenStandsInForAStatusDisplay) {
  // With --name the listener logs on as a status display, so the log-on below finds it; --count 2
  // makes it end by itself after two messages.
  auto listener = spawn({"listen", "0x40000", "--json", "--count", "2", "--name", "board"});
  // vrk finds a status display by log-on and then writes to its address.
  std::int64_t address = 0;
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return (address = client_->logOn(inst_, platform::kTypeStatusDisplay, 200)) != 0; },
      10000))
      << listener->errorOutput();
  WireMessage first = message(505, {Item::text("plant.vrk")});
  WireMessage second = message(506, {Item::integer(1), Item::text("{tank.level} = 50")});
  // One message goes to the listener's own address and one to the status-display type; both must
  // be printed, in order, as one JSON line each.
  client_->publish(platform::addressSubject(inst_, address), first);
  client_->publish(platform::typeSubject(inst_, platform::kTypeStatusDisplay), second);
  EXPECT_EQ(listener->wait(5000), 0) << listener->errorOutput();
  EXPECT_EQ(listener->output(),
            platform::messageToJson(first) + "\n" + platform::messageToJson(second) + "\n");
}

TEST_F(Pmxctl, ListenToAnAddressPrintsEachMessageAndStopsOnASignal) {
  // The test waits for "listening" on the error stream before publishing, because a message sent
  // before the subscription exists would simply be lost.
  auto listener = spawn({"listen", "4711"});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000))
      << listener->errorOutput();
  WireMessage m = message(48, {Item::text("x"), Item::real(1.5)}, "XYZ");
  client_->publish(platform::addressSubject(inst_, 4711), m);
  ASSERT_TRUE(testsupport::waitFor([&] { return !listener->output().empty(); }, 5000));
  EXPECT_EQ(listener->output(), platform::describeMessage(m) + "\n");
  // A listener without --count runs until a signal; SIGTERM must still give exit code 0.
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(5000), 0);
}

TEST_F(Pmxctl, ListenOnTheModelTypeDoesNotPoseAsTheModel) {
  auto listener = spawn({"listen", "0x10000"});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000))
      << listener->errorOutput();
  // A 500 ms log-on by model type must find nobody: listening on a type does not answer log-ons
  // for it.
  EXPECT_EQ(client_->logOn(inst_, platform::kTypeModel, 500), 0);
}

TEST_F(Pmxctl, RequestPrintsTheReply) {
  std::int64_t address = startModel();
  int code;
  // Opcode 64 with a variable name is answered with that variable's value: the default model's
  // count = 3, printed as "[i3]".
  auto p = run({"request", "0x10000", "64", "s:count"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // Reply line fields: opcode, quoted tag, sender address, a real printed as 0, and the items in
  // brackets.
  EXPECT_EQ(p->output(), "64 \"   \" " + std::to_string(address) + " 0 [i3]\n");

  // The same request addressed by the model's decimal address, printed with --json instead.
  p = run({"request", std::to_string(address), "64", "s:count", "--json"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  EXPECT_EQ(p->output(),
            platform::messageToJson({64, "   ", address, 0.0, {Item::integer(3)}}) + "\n");
}

// Exit code 1 is a failure at run time, 2 a usage error found before any message is sent.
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
  // A free loopback port has no server on it, so pmxctl cannot connect and must end with 1 rather
  // than waiting.
  BackgroundProcess noServer({std::string(VRK_BIN_DIR) + "/pmxctl", "-host",
                              "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()),
                              "who"});
  EXPECT_EQ(noServer.wait(10000), 1);
  EXPECT_NE(noServer.errorOutput().find("cannot connect"), std::string::npos)
      << noServer.errorOutput();
}

// True when `s` holds no byte a terminal would act on (line ends apart) and
// is well-formed UTF-8.
bool cleanText(const std::string& s) {
  // Walks `s` one UTF-8 sequence at a time; any C0 control byte but '\n', or DEL, fails at once.
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return false;
    // The lead byte fixes the sequence length: 0xe2 gives (0xe2 & 0xf0) == 0xe0, so 3; a
    // continuation byte (10xxxxxx) or 0xf8 and above gives 0 and fails.
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xe0) == 0xc0 ? 2
                    : (b & 0xf0) == 0xe0 ? 3
                    : (b & 0xf8) == 0xf0 ? 4
                                         : 0;
    // A sequence cut off by the end of the string fails too, and each following byte must have the
    // 10xxxxxx form.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    // The two-byte sequences c2 80 to c2 9f are U+0080 to U+009F, the C1 controls; "\xc2\x9b" at
    // the end of kEvil is one of them.
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)
      return false;  // C1 controls
    i += n;
  }
  return true;
}

// Counts '\n' bytes, so a last line without a line end is not counted.
std::size_t lines(const std::string& s) {
  // memchr rather than std::count: test code is built without the optimizer
  // (and instrumented in the sanitizer pass), and the flood test counts the
  // lines of 200 MB.
  std::size_t n = 0;
  // memchr searches only what remains after the previous line end; ++p steps past each hit, and
  // the loop ends when memchr finds none.
  for (const char *p = s.data(), *end = p + s.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++n;
  }
  return n;
}

// A line end, a terminal title, a screen clear, a NUL, a byte that is not
// UTF-8 and a C1 CSI.
constexpr char kEvilBytes[] = "x\x1b]0;owned\x07\x1b[2J\nforged line\0cut\xff\xc2\x9b";
// The explicit length keeps the NUL inside the literal and the bytes after it; the minus 1 drops
// only the terminating NUL.
const std::string kEvil(kEvilBytes, sizeof kEvilBytes - 1);

TEST_F(Pmxctl, NetworkTextsAreEscapedInEveryOutput) {
  std::int64_t address = startModel();
  // kEvil is sent as the tag, as a text item and as an element of a text list, so every place a
  // text is printed is tried.
  WireMessage evil = message(205, {Item::text(kEvil), Item::textList({kEvil, "ok"})}, kEvil);
  for (bool json : {false, true}) {
    std::vector<std::string> args{"listen", "4711", "--count", "1"};
    if (json) args.push_back("--json");
    auto listener = spawn(args);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000));
    client_->publish(platform::addressSubject(inst_, 4711), evil);
    EXPECT_EQ(listener->wait(5000), 0) << listener->errorOutput();
    std::string out = listener->output();
    // The raw line end inside kEvil must not split the output: exactly one line for one message,
    // in both formats.
    EXPECT_EQ(lines(out), 1u) << out;
    EXPECT_TRUE(cleanText(out)) << out;
    // The first "forged" must sit just after the two characters backslash and n, so the line end
    // was written as an escape rather than as itself.
    EXPECT_EQ(out.find("forged"), out.find("\\nforged") + 2) << out;
  }
  // A reply that carries the text (echo gives back its first item).
  int code;
  // The echo opcode is looked up by name in the message table, so the test does not depend on its
  // number.
  const std::string echo = std::to_string(platform::MessageTable::global().opcode("echo"));
  auto p =
      run({"request", std::to_string(address), echo, "s:" + std::string("a\x1b[2J\nb")}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // The reply shows ESC as \x1b and the line end as \n inside the quoted text.
  EXPECT_EQ(p->output(),
            echo + " \"   \" " + std::to_string(address) + " 0 [s\"a\\x1b[2J\\nb\"]\n");
  // A peer's name in the list of peers.
  testsupport::TestPeer peer(server_->url(), inst_, platform::kTypeStatusDisplay, kEvil);
  p = run({"who"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  EXPECT_EQ(lines(p->output()), 2u) << p->output();
  EXPECT_TRUE(cleanText(p->output())) << p->output();
}

TEST_F(Pmxctl, ListenPrintsEveryMessageOfAFloodOfLargeOnes) {
  // 200 messages of about 1 MB of text each, published straight through the nats.c connection and
  // flushed for up to 10 s before the listener is waited on.
  auto listener = spawn({"listen", "4711", "--count", "200"});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000));
  const std::string to = platform::addressSubject(inst_, 4711);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = platform::encodeMessage(
        message(205, {Item::integer(i), Item::text(std::string(1000000, 'm'))}));
    ASSERT_EQ(natsConnection_Publish(client_->raw(), to.c_str(), bytes.data(),
                                     static_cast<int>(bytes.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(client_->raw(), 10000), NATS_OK);
  int code = listener->wait(60000);
  std::string err = listener->errorOutput();
  EXPECT_EQ(code, 0) << err;
  std::string out = listener->output();
  // Every message printed, or a loss said on the error stream: never less unsaid.
  bool told = err.find("dropped") != std::string::npos || err.find("lost") != std::string::npos;
  // Passes when all 200 lines are there, or when the error stream says "dropped" or "lost".
  EXPECT_TRUE(lines(out) == 200u || told) << lines(out) << " lines; " << err;
}

// A listener that outlives its server must not go deaf.
TEST_F(Pmxctl, ListenReconnectsAfterAServerRestart) {
  // A server of the test's own on a fixed free port, so it can be stopped and started again at the
  // same address the listener knows.
  const int port = testsupport::freeLoopbackPort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  // Each start waits up to 10 s until a plain client can connect, so the test never publishes to a
  // server not yet up.
  auto startServer = [&] {
    auto srv = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        testsupport::natsServerBinary(), "-a", "127.0.0.1", "-p", std::to_string(port)});
    EXPECT_TRUE(testsupport::waitFor([&] { return RawClient(url).ok(); }, 10000));
    return srv;
  };
  auto srv = startServer();
  auto listener = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      std::string(VRK_BIN_DIR) + "/pmxctl", "-host", "127.0.0.1:" + std::to_string(port),
      "-instance", inst_, "listen", "4711"});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10000));
  const std::string to = platform::addressSubject(inst_, 4711);
  WireMessage before = message(205, {Item::text("before")});
  WireMessage after = message(205, {Item::text("after")});
  RawClient(url).publish(to, before);
  ASSERT_TRUE(testsupport::waitFor([&] { return lines(listener->output()) == 1; }, 5000));
  // After the stop the listener must say it lost the server within 5 s, and after the restart that
  // it reconnected.
  srv->stop();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("lost the NATS server") != std::string::npos; },
      5000))
      << listener->errorOutput();
  srv = startServer();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return listener->errorOutput().find("reconnected") != std::string::npos; }, 10000))
      << listener->errorOutput();
  RawClient sender(url);
  // The subscription comes back with the connection; send until it is heard.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        sender.publish(to, after);
        return lines(listener->output()) >= 2;
      },
      5000))
      << listener->errorOutput();
  // The first line is still the message from before the restart, unchanged.
  EXPECT_EQ(listener->output().substr(0, listener->output().find('\n') + 1),
            platform::describeMessage(before) + "\n");
  EXPECT_NE(listener->output().find(platform::describeMessage(after)), std::string::npos);
  listener->signal(SIGTERM);
  EXPECT_EQ(listener->wait(5000), 0);
}

// SIGTERM ends a listener even while nobody reads its output.
TEST_F(Pmxctl, ListenEndsOnASignalWhileItsOutputIsBlocked) {
  // pmxctl's standard output goes to a pipe this test never reads, and its error stream to a file,
  // so "listening" can be read without touching the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string errPath = dir_ + "/listen.err";
  std::vector<std::string> args = pmxctl({"listen", "4711"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child the write end becomes fd 1, fd 2 is the file, and both original pipe fds are
  // closed, leaving fd 1 as the child's only copy of the write end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readFile(errPath).find("listening") != std::string::npos; },
      10000));
  const std::string to = platform::addressSubject(inst_, 4711);
  // 20 messages of 100000 bytes of text each: about 2 MB to print, which the unread pipe cannot
  // take.
  for (int i = 0; i < 20; ++i)
    client_->publish(to, message(205, {Item::text(std::string(100000, 'b'))}));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // the pipe is full, the write blocked
  ::kill(pid, SIGTERM);
  int status = 0;
  // Polls with WNOHANG for up to 5 s; on a hang the child is killed and reaped anyway, so no
  // process outlives the test, and the expectation below fails.
  bool ended = testsupport::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  EXPECT_TRUE(ended) << "pmxctl hung on SIGTERM with its output blocked";
  // The child must have exited normally with 0, not have been ended by the signal itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << " " << testsupport::readFile(errPath);
}

// A model with a variable of every type, the first with dynamics.
constexpr const char* kPlant = R"(name = "plant"
[[variable]]
name = "level"
value = 2.0
dynamics = { kind = "rate", rate = 0.1 }
[[variable]]
name = "count"
value = 3
[[variable]]
name = "mode"
value = "auto"
[[variable]]
name = "units"
value = ["P-1", "V-1"]
)";

TEST_F(Pmxctl, VarsGetAndSetSpeakTheModelsTypes) {
  startModel(kPlant);
  int code;
  auto p = run({"vars"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // Types print in a column two spaces past the longest name: level, count and units have 5
  // letters, so "mode" gets 3 spaces.
  EXPECT_EQ(p->output(), "level  real\ncount  integer\nmode   string\nunits  list\n");

  p = run({"get", "level", "count", "mode", "units"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // Reals print shortest (2.0 as 2), texts quoted, lists in brackets.
  EXPECT_EQ(p->output(), "level 2\ncount 3\nmode \"auto\"\nunits [\"P-1\" \"V-1\"]\n");

  // Each value is read in the variable's own type, found by the type query:
  // "7" becomes the real 7 for level and the integer 7 for count.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;  // on the error stream; "" for nothing
  };
  const Case cases[] = {
      {{"set", "level", "0.1"}, 0, ""},
      {{"set", "count", "-7"}, 0, ""},
      {{"set", "mode", "two words"}, 0, ""},
      {{"set", "count", "2.5"},
       1,
       "pmxctl: \"count\" is an integer variable, and \"2.5\" is not an integer within 64 bits\n"},
      {{"set", "count", "99999999999999999999"}, 1, "not an integer within 64 bits"},
      {{"set", "level", "12abc"},
       1,
       "pmxctl: \"level\" is a real variable, and \"12abc\" is not a finite decimal number\n"},
      {{"set", "level", "0x10"}, 1, "not a finite decimal number"},
      {{"set", "level", "inf"}, 1, "not a finite decimal number"},
      {{"set", "nosuch", "1"},
       1,
       "pmxctl: the model has no variable \"nosuch\" (empty reply to the type query)\n"},
  };
  for (const Case& c : cases) {
    p = run(c.args, &code);
    EXPECT_EQ(code, c.code) << c.args[1] << " " << c.args[2];
    // A says ending in '\n' must be the whole error stream; otherwise it need only occur in it,
    // and "" (which find always matches) means the stream must be empty.
    if (*c.says == '\0' || c.says[std::strlen(c.says) - 1] != '\n') {
      EXPECT_NE(p->errorOutput().find(c.says), std::string::npos) << p->errorOutput();
      if (*c.says == '\0') {
        EXPECT_EQ(p->errorOutput(), "");
      }
    } else {
      EXPECT_EQ(p->errorOutput(), c.says);
    }
    // set prints nothing on standard output, whether it succeeds or not.
    EXPECT_EQ(p->output(), "");
  }
  // The refused ones changed nothing.
  p = run({"get", "level", "count", "mode", "nosuch"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(p->output(), "level 0.1\ncount -7\nmode \"two words\"\n");
  EXPECT_EQ(p->errorOutput(), "pmxctl: the model has no variable \"nosuch\" (empty reply)\n");
}

// Blanks (spaces, tabs) around a number are read as the model reads a
// number in a text: the same before it as after it. A text variable keeps
// its text as it is.
TEST_F(Pmxctl, SetReadsBlanksAroundANumberAlike) {
  startModel(kPlant);
  struct Case {
    const char* name;
    const char* value;
    std::string then;  // what get prints afterwards, or the refusal
  };
  // Spaces and tabs around a number and a leading '+' are accepted; a line end counts as no blank,
  // text variables keep their blanks, and a value of only blanks or with a blank inside is
  // refused.
  const Case cases[] = {
      {"count", " 5", "count 5\n"},
      {"count", "6 ", "count 6\n"},
      {"count", "\t-7\t ", "count -7\n"},
      {"count", "+8", "count 8\n"},
      {"level", "2.5 ", "level 2.5\n"},
      {"level", " 1e3\t", "level 1000\n"},
      {"mode", " two ", "mode \" two \"\n"},
      {"count", "  ", "pmxctl: \"count\" is an integer variable, and \"  \" is only blanks\n"},
      {"count", "5 6",
       "pmxctl: \"count\" is an integer variable, and \"5 6\" is not an integer within 64 bits\n"},
      {"level", "\n5",
       "pmxctl: \"level\" is a real variable, and \"\\n5\" is not a finite decimal number\n"},
      {"level", "5\n",
       "pmxctl: \"level\" is a real variable, and \"5\\n\" is not a finite decimal number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.value + "\"");
    int code;
    auto p = run({"set", c.name, c.value}, &code);
    // A then that starts with "pmxctl: " marks a refusal expected with exit code 1; any other must
    // be a silent success that get then shows.
    if (c.then.rfind("pmxctl: ", 0) == 0) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(p->errorOutput(), c.then);
      continue;
    }
    EXPECT_EQ(code, 0) << p->errorOutput();
    EXPECT_EQ(p->errorOutput(), "");
    p = run({"get", c.name}, &code);
    EXPECT_EQ(p->output(), c.then);
  }
}

TEST_F(Pmxctl, SetSaysWhatTheModelMakesOfTheValue) {
  // speed has min 0 and max 10, low only min 0, free no limits.
  startModel(
      "name = \"limited\"\n[[variable]]\nname = \"speed\"\nvalue = 5.0\nmin = 0.0\nmax = 10.0\n"
      "[[variable]]\nname = \"low\"\nvalue = 1\nmin = 0\n[[variable]]\nname = \"free\"\nvalue = "
      "1.0\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Values beyond the limits are still sent and give exit code 0; only the warning differs: a
  // missing max prints as inf, and free, without limits, gets no line.
  const Case cases[] = {
      {{"set", "speed", "7.5"}, ""},
      {{"set", "speed", "12"},
       "pmxctl: the model limits \"speed\" to 0 .. 10 (its min and max); it holds 12\n"},
      {{"set", "low", "-3"},
       "pmxctl: the model limits \"low\" to 0 .. inf (its min and max); it holds -3\n"},
      {{"set", "free", "1e9"}, ""},
  };
  for (const Case& c : cases) {
    int code;
    auto p = run(c.args, &code);
    EXPECT_EQ(code, 0) << c.args[1];
    EXPECT_EQ(p->errorOutput(), c.says) << c.args[1];
  }
}

TEST_F(Pmxctl, SetNamesATypeReplyThatIsNoTypeCode) {
  // A model that answers the type query with the value instead of its code.
  testsupport::TestPeer model(server_->url(), inst_, platform::kTypeModel, "odd");
  // Every request to this peer is answered with the request itself, its items replaced by the text
  // "auto", so the type query gets a value instead of a type code.
  model.onRequest([](const WireMessage& m) -> std::optional<WireMessage> {
    WireMessage r = m;
    r.items = {Item::text("auto")};
    return r;
  });
  int code;
  auto p = run({"set", "mode", "manual"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(p->errorOutput(),
            "pmxctl: the model answered the type query of \"mode\" with \"auto\", not with a type "
            "code\n");
}

TEST_F(Pmxctl, ALogOnAddressBeyondTheRangeIsSaid) {
  testsupport::TestPeer model(server_->url(), inst_, platform::kTypeModel, "odd");
  // 2^40 lies above and -5 below 1 to 2147483647, and each must stop get before any output.
  for (std::int64_t address : {std::int64_t{1} << 40, std::int64_t{-5}}) {
    model.answerLogOnAs(address);
    int code;
    auto p = run({"get", "level"}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(p->output(), "");
    EXPECT_EQ(p->errorOutput(), "pmxctl: the model on instance " + inst_ + " gave the address " +
                                    std::to_string(address) +
                                    " at log-on, beyond the valid range 1 to 2147483647\n");
  }
}

TEST_F(Pmxctl, WhoWithNoPeerSaysWhichInstanceItAsked) {
  int code;
  // --wait 100 bounds how long who waits for answers, and the error line names both the wait and
  // the instance asked.
  auto p = run({"who", "--wait", "100"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(p->output(), "");
  EXPECT_EQ(p->errorOutput(),
            "pmxctl: no peers answered on instance " + inst_ +
                " within 100 ms; choose another instance with -instance simrig:NN or "
                "SIMRIG_INSTANCE\n");
}

TEST_F(Pmxctl, VarsReadsAListLongerThanOnePage) {
  std::string toml;
  std::string expected;
  // 2500 variables v0000 to v2499, even k a real (value 1.0), odd k an integer (value 1); all
  // names have 5 characters, so each line has two spaces.
  for (int k = 0; k < 2500; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "v%04d", k);
    toml += std::string("[[variable]]\nname = \"") + name + "\"\nvalue = " + (k % 2 ? "1" : "1.0") +
            "\n";
    expected += std::string(name) + "  " + (k % 2 ? "integer" : "real") + "\n";
  }
  startModel(toml);
  int code;
  auto p = run({"vars"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  EXPECT_EQ(p->output(), expected);
}

// A model that answers the variable-list query with `page(start)`: the
// total it claims and the names of the page (all of them reals).
using ListPage = std::function<std::pair<std::int64_t, std::vector<std::string>>(std::int64_t)>;

// Answers every request with page(start), start taken from a single integer item of the request
// and 0 otherwise; the reply items are the total, the names and one "real" per name.
void serveVariableList(testsupport::TestPeer& model, ListPage page) {
  model.onRequest([page](const WireMessage& m) -> std::optional<WireMessage> {
    WireMessage r = m;
    std::int64_t start = 0;
    if (m.items.size() == 1) {
      if (auto n = std::get_if<std::int64_t>(&m.items[0].value)) start = *n;
    }
    auto [total, names] = page(start);
    std::vector<std::string> types(names.size(), "real");
    r.items = {Item::integer(total), Item::textList(names), Item::textList(types)};
    return r;
  });
}

// A model that claims more than can be held, sends a page again, loops back
// or never ends its list: pmxctl stops with one line and exit code 1, after
// a bounded time and with bounded memory, and prints no list.
TEST_F(Pmxctl, VarsStopsAtAListThatCannotEnd) {
  // Names v<from> .. v<from+n-1>, each padded with 'x' to `width` characters when width is larger.
  auto names = [](std::int64_t from, std::int64_t n, std::size_t width = 0) {
    std::vector<std::string> v;
    for (std::int64_t k = from; k < from + n; ++k) {
      std::string name = "v" + std::to_string(k);
      if (width > name.size()) name.resize(width, 'x');
      v.push_back(name);
    }
    return v;
  };
  struct Case {
    const char* what;
    ListPage page;
    std::string says;  // the whole error stream, or its start when it ends in "..."
    const char* timeoutMs = "100";
  };
  const Case cases[] = {
      {"claims 2^62",
       [&](std::int64_t start) {
         // 2^62 is far above the 1000000 pmxctl accepts, so it gives up on the first page.
         return std::make_pair(std::int64_t{1} << 62, start == 0 ? names(0, 3) : names(0, 0));
       },
       "pmxctl: the model claims 4611686018427387904 variables, more than the 1000000 pmxctl "
       "lists; giving up\n"},
      {"claims a negative number",
       [&](std::int64_t) { return std::make_pair(std::int64_t{-1}, names(0, 3)); },
       "pmxctl: the model claims -1 variables; giving up\n"},
      {"sends the first page again and again",
       [&](std::int64_t) { return std::make_pair(std::int64_t{10}, names(0, 3)); },
       "pmxctl: the model's variable list names \"v0\" twice, at 1 and 4 (a page sent again); "
       "giving up\n"},
      {"loops back to its start",
       [&](std::int64_t start) { return std::make_pair(std::int64_t{100}, names(start % 6, 3)); },
       "pmxctl: the model's variable list names \"v0\" twice, at 1 and 7 (a page sent again); "
       "giving up\n"},
      {"never ends, one new name a page",
       [&](std::int64_t start) { return std::make_pair(std::int64_t{1000000}, names(start, 1)); },
       "pmxctl: the model's variable list did not end within 1000 ms (ten times --timeout); "
       "giving up after ..."},
      {"never ends, with names of 256 KiB",
       [&](std::int64_t start) {
         // Three names of 256 KiB make 768 KiB a page, so 64 MiB is passed on page 86; --timeout
         // 5000 puts the time limit at 50 s.
         return std::make_pair(std::int64_t{1000000}, names(start, 3, 256 << 10));
       },
       // 86 pages to pass the cap: the time limit (ten times --timeout)
       // must not come first on a loaded machine, where an instrumented
       // page took a quarter of a second.
       "pmxctl: the model's variable names take more than 64 MiB; giving up after ...", "5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TestPeer model(server_->url(), inst_, platform::kTypeModel, "hostile");
    serveVariableList(model, c.page);
    int code;
    auto p = run({"vars", "--timeout", c.timeoutMs}, &code);
    EXPECT_EQ(code, 1) << p->errorOutput().substr(0, 500);
    EXPECT_EQ(p->output(), "");
    const std::string err = p->errorOutput();
    // A says ending in "..." is compared as a prefix and the error stream must still be one line.
    if (c.says.ends_with("...")) {
      const std::string start = c.says.substr(0, c.says.size() - 3);
      EXPECT_EQ(err.substr(0, start.size()), start) << err.substr(0, 500);
      EXPECT_EQ(lines(err), 1u) << err.substr(0, 500);
    } else {
      EXPECT_EQ(err, c.says);
    }
  }
}

TEST_F(Pmxctl, WatchPrintsOneLineASampleWithTheSimulationTime) {
  std::int64_t address = startModel(kPlant);
  int code;
  auto p = run({"watch", "level", "mode", "--every=10", "--count", "2"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // The model has not stepped, so both samples have time 0; --every=10 and --every 50 are both
  // accepted.
  EXPECT_EQ(p->output(), "0 level=2 mode=\"auto\"\n0 level=2 mode=\"auto\"\n");

  // Between two samples count is set and the model steps 2.5 s: a later
  // line shows both.
  auto watcher = spawn({"watch", "count", "--every", "50"});
  ASSERT_TRUE(testsupport::waitFor([&] { return !watcher->output().empty(); }, 10000))
      << watcher->errorOutput();
  // Opcode 48 to the model type sets count to 9, and the step request moves the model 2.5 s, so a
  // later sample reads "2.5 count=9".
  client_->publish(platform::typeSubject(inst_, platform::kTypeModel),
                   message(48, {Item::text("count"), Item::integer(9)}));
  WireMessage reply;
  ASSERT_EQ(
      client_->request(platform::addressSubject(inst_, address),
                       message(platform::MessageTable::global().opcode("step"), {Item::real(2.5)}),
                       5000, &reply),
      NATS_OK);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return watcher->output().find("2.5 count=9\n") != std::string::npos; }, 10000))
      << watcher->output();
  // SIGINT ends watch with 0; its first line is the start state and its output ends on a whole
  // line.
  watcher->signal(SIGINT);
  EXPECT_EQ(watcher->wait(10000), 0) << watcher->errorOutput();
  const std::string out = watcher->output();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "0 count=3\n");
  EXPECT_EQ(out.back(), '\n') << "the last line is whole";

  // A name the model does not have fails at once.
  p = run({"watch", "level", "nosuch"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(p->output(), "");
  EXPECT_EQ(p->errorOutput(),
            "pmxctl: the model has no variable \"nosuch\" (empty reply to the type query)\n");
}

TEST_F(Pmxctl, OpcodesMayBeNamesAndRepliesPrintShortestReals) {
  std::int64_t address = startModel();
  // The tag, sender and time fields every reply line here shares.
  const std::string from = " \"   \" " + std::to_string(address) + " 0 ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    const char* err;
  };
  // Opcodes may be given by name; reals print in their shortest form for their width, so
  // 4.0952941599999999 comes back as 4.09529416.
  const Case cases[] = {
      {{"request", "0x10000", "get_model"}, 0, "1021" + from + "[s\"tiny\"]\n", ""},
      {{"request", "0x10000", "echo", "r:0.1"}, 0, "1030" + from + "[r0.1]\n", ""},
      {{"request", "0x10000", "echo", "f:0.1"}, 0, "1030" + from + "[f0.1]\n", ""},
      {{"request", "0x10000", "echo", "r:4.0952941599999999"},
       0,
       "1030" + from + "[r4.09529416]\n",
       ""},
      // An empty reply is printed, and said, and fails.
      {{"request", "0x10000", "64", "s:nosuch"},
       1,
       "64" + from + "[]\n",
       "pmxctl: the reply from type 0x10000 is empty (no items)\n"},
      {{"request", "0x10000", "echo"},
       1,
       "1030" + from + "[]\n",
       "pmxctl: the reply from type 0x10000 is empty (no items)\n"},
      {{"send", "0x10000", "frez"},
       2,
       "",
       "pmxctl: send: \"frez\" is neither an opcode nor a name of the message table "},
  };
  // Only the start of the error stream is compared, as long as each case's err.
  for (const Case& c : cases) {
    int code;
    auto p = run(c.args, &code);
    EXPECT_EQ(code, c.code) << c.args[2];
    EXPECT_EQ(p->output(), c.out);
    EXPECT_EQ(p->errorOutput().substr(0, std::strlen(c.err)), c.err);
  }
  int code;
  auto p = run({"names"}, &code);
  EXPECT_EQ(code, 0) << p->errorOutput();
  // names lists by opcode, so the first line is the lowest one; the name is padded to a column
  // before it.
  EXPECT_EQ(p->output().substr(0, p->output().find('\n') + 1), "freeze           1001\n");
}

}  // namespace
