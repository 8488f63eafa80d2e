// vrk-status's command line, read into a printed form.
#include "status/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace status {
namespace {

std::string describe(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "vrk-status";
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const ParsedOptions p = parseOptions(static_cast<int>(argv.size()) - 1, argv.data());
  if (p.help) return "help";
  if (!p.options) return "error: " + p.error;
  const Options& o = *p.options;
  std::string hosts;
  for (const std::string& h : o.allowedHosts) hosts += " host " + h;
  return o.network.url + " " + o.network.instance + " " + o.listenHost + ":" +
         std::to_string(o.listenPort) + (o.allowRemote ? " remote" : "") + hosts + " keep " +
         std::to_string(o.limits.keepRuns) + " name " + o.name;
}

// $SIMRIG_NATS_URL and $SIMRIG_INSTANCE are the fallbacks named in the help text, so if set they
// would change every expected URL and instance.
class StatusOptions : public ::testing::Test {
 protected:
  // The test's own environment must not choose the server or instance.
  void SetUp() override {
    ::unsetenv("SIMRIG_NATS_URL");
    ::unsetenv("SIMRIG_INSTANCE");
  }
};

// Both value forms give the same result, and only the first '=' splits ("--name=a=b" gives the
// name "a=b"). -host and -instance match in any case and with two dashes. A host without a port
// gets 4222. "P:plant" gives the instance "plant", and "x" stays "x". "[::1]:9000" prints as
// "::1:9000" because splitListen drops the brackets, while --allow-host values are kept as given,
// brackets included.
TEST_F(StatusOptions, LongOptionsTakeTheirValueInBothForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "nats://127.0.0.1:4222 0 127.0.0.1:8765 keep 5 name vrk-status"},
      {{"--listen", "127.0.0.1:0", "--keep-runs", "7", "--name", "wall"},
       "nats://127.0.0.1:4222 0 127.0.0.1:0 keep 7 name wall"},
      {{"--listen=127.0.0.1:0", "--keep-runs=7", "--name=wall"},
       "nats://127.0.0.1:4222 0 127.0.0.1:0 keep 7 name wall"},
      {{"--name=a=b"}, "nats://127.0.0.1:4222 0 127.0.0.1:8765 keep 5 name a=b"},
      {{"-host", "sim1", "-instance", "P:plant"},
       "nats://sim1:4222 plant 127.0.0.1:8765 keep 5 name vrk-status"},
      {{"-HOST", "sim1:4333", "-Instance", "x"},
       "nats://sim1:4333 x 127.0.0.1:8765 keep 5 name vrk-status"},
      {{"--host", "sim1", "--instance", "P:plant"},
       "nats://sim1:4222 plant 127.0.0.1:8765 keep 5 name vrk-status"},
      {{"--host=sim1:4333", "--instance=P:7"},
       "nats://sim1:4333 7 127.0.0.1:8765 keep 5 name vrk-status"},
      {{"--listen=[::1]:9000", "--allow-remote"},
       "nats://127.0.0.1:4222 0 ::1:9000 remote keep 5 name vrk-status"},
      {{"--listen=0.0.0.0:80", "--allow-remote", "--allow-host", "status.example",
        "--allow-host=[fd00::7]", "--allow-host", "10.1.2.3"},
       "nats://127.0.0.1:4222 0 0.0.0.0:80 remote host status.example host [fd00::7] host 10.1.2.3 "
       "keep 5 name "
       "vrk-status"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

// Each message is matched whole. An empty value after '=' reaches the option's own check:
// "--keep-runs=" gets the range message, while "--listen" at the end gets "needs a value". The
// operator directory "d" is refused for its listen address without TLS, before anything looks at
// the directory.
TEST_F(StatusOptions, RefusesWhatCannotBeMeant) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A value given to the switch must not open the page to the network
      // as a side effect.
      {{"--listen=0.0.0.0:8765", "--allow-remote=no"}, "error: --allow-remote takes no value"},
      {{"--listen=0.0.0.0:8765"},
       "error: --listen 0.0.0.0:8765 is reachable from other machines; add --allow-remote if "
       "everyone "
       "who can reach it may see the runs"},
      {{"--keep-runs="}, "error: --keep-runs takes a number from 1 to 100, not \"\""},
      {{"--keep-runs=101"}, "error: --keep-runs takes a number from 1 to 100, not \"101\""},
      {{"--listen"}, "error: option --listen needs a value"},
      {{"--host"}, "error: option --host needs a value"},
      {{"--listen=localhost:80"},
       "error: --listen takes ADDR:PORT with an IP address (e.g. 127.0.0.1:8765), not "
       "\"localhost:80\""},
      {{"--frobnicate=1"}, "error: unknown argument \"--frobnicate\""},
      // A name as the Host header carries it, without port or anything else.
      {{"--allow-host"}, "error: option --allow-host needs a value"},
      {{"--allow-host="},
       "error: --allow-host takes a host name or IP address without port, not \"\""},
      {{"--allow-host", "status.example:8765"},
       "error: --allow-host takes a host name or IP address without port, not "
       "\"status.example:8765\""},
      {{"--allow-host", "*.example"},
       "error: --allow-host takes a host name or IP address without port, not \"*.example\""},
      {{"--allow-host", "a b"},
       "error: --allow-host takes a host name or IP address without port, not \"a b\""},
      {{"--allow-host", "[status.example]"},
       "error: --allow-host takes a host name or IP address without port, not "
       "\"[status.example]\""},
      // The operator token must not cross the network in clear.
      {{"--operator", "d", "--listen=0.0.0.0:8765", "--allow-remote"},
       "error: --operator on --listen 0.0.0.0:8765 needs --tls-cert and --tls-key: the token "
       "must not cross the network in clear"},
      {{"--operator="}, "error: option --operator needs a value"},
      {{"--token-file", "t"}, "error: --token-file is for --operator"},
      {{"--tls-cert", "c.pem"}, "error: --tls-cert and --tls-key go together"},
      {{"--tls-key", "k.pem"}, "error: --tls-cert and --tls-key go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

// The server's limits: connections at once and the client timeout.
TEST_F(StatusOptions, ServeLimits) {
  auto limits = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string prog = "vrk-status";
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const ParsedOptions p = parseOptions(static_cast<int>(argv.size()) - 1, argv.data());
    if (!p.options) return "error: " + p.error;
    return "connections " + std::to_string(p.options->serve.maxConnections) + " timeout " +
           std::to_string(p.options->serve.clientTimeoutSeconds);
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Both ends of each range are accepted. Zero, one past the top, trailing letters ("8x") and a
  // negative number are refused with the option's own message. A separate "-5" is taken as the
  // value, not as an option.
  const std::vector<Case> cases = {
      {{}, "connections 64 timeout 10"},
      {{"--max-connections", "1", "--client-timeout", "3600"}, "connections 1 timeout 3600"},
      {{"--max-connections=10000", "--client-timeout=1"}, "connections 10000 timeout 1"},
      {{"--max-connections=0"},
       "error: --max-connections takes a number from 1 to 10000, not \"0\""},
      {{"--max-connections", "10001"},
       "error: --max-connections takes a number from 1 to 10000, not \"10001\""},
      {{"--max-connections", "8x"},
       "error: --max-connections takes a number from 1 to 10000, not \"8x\""},
      {{"--client-timeout=0"}, "error: --client-timeout takes a number from 1 to 3600, not \"0\""},
      {{"--client-timeout", "-5"},
       "error: --client-timeout takes a number from 1 to 3600, not \"-5\""},
      {{"--client-timeout"}, "error: option --client-timeout needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(limits(c.args), c.want);
  }
}

}  // namespace
}  // namespace status
