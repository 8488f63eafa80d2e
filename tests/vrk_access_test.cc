// Access control on the SIMRIG network: a server that wants a token, or
// users with the per-role permissions of data/nats-roles.conf, also over TLS
// with a CA that the test makes. A run completes with each role's own user;
// a status display cannot stop vrk or write to the model; an unknown user or
// a wrong secret cannot connect. No binary ever prints a secret.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "nats_server.h"
#include "peer_network.h"
#include "programs.h"

namespace {

using testsupport::Endpoint;
using testsupport::NatsNode;
using testsupport::PeerNetwork;
using testsupport::RunResult;

const std::string kSourceDir = VRK_SOURCE_DIR;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
)";

const char* kScript = "{x} = 1\nwait(10)\n{x} = 2\n";

// kUsersTlsSystemStore: TLS with no CA of vrk's own, the test CA standing in
// for the system's store (through SSL_CERT_FILE, as OpenSSL reads it).
enum class Auth { kToken, kUsers, kUsersTls, kUsersTlsSystemStore };

const std::vector<std::string> kRoles = {"vrk", "model", "display", "operator", "monitor"};

// 32 hex digits from the kernel's random source: different in every run, so
// finding one in an output can only mean it was printed. It starts with a
// digit, the kind of secret the server misreads unless it is quoted (see
// serverValue).
std::string randomSecret() {
  unsigned char bytes[16] = {};
  std::ifstream("/dev/urandom", std::ios::binary)
      .read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string out = "9";
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// The server reads an environment variable named in its configuration as a
// configuration value, not as text: 9e3f... would be a number or an error.
// Quoted, it is the text itself.
std::string serverValue(const std::string& secret) { return "\"" + secret + "\""; }

std::string openssl() {
  for (const char* p : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "openssl";
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir` (the
// run's private directory); the keys are readable by their owner only.
bool makeCertificates(const std::string& dir, std::string& why) {
  testsupport::writeFile(dir + "/san.cnf", "subjectAltName=IP:127.0.0.1\n");
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  const std::vector<std::vector<std::string>> steps = {
      {openssl(), "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
       dir + "/ca-key.pem", "-out", dir + "/ca.pem", "-days", "1", "-subj", "/CN=simrig test CA"},
      {openssl(), "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
       dir + "/server-key.pem", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {openssl(), "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca-key.pem", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "1",
       "-extfile", dir + "/san.cnf"},
  };
  for (const auto& argv : steps) {
    RunResult r = testsupport::runProcess(argv);
    if (r.exitCode != 0) {
      why = "openssl " + argv[1] + ": " + r.err;
      return false;
    }
  }
  return ::chmod((dir + "/ca-key.pem").c_str(), 0600) == 0 &&
         ::chmod((dir + "/server-key.pem").c_str(), 0600) == 0;
}

// One server that wants credentials, and the secrets of this run.
class SecuredServer {
 public:
  SecuredServer(const PeerNetwork& net, Auth auth) : net_(net), auth_(auth) {
    for (const auto& role : kRoles) passwords_[role] = randomSecret();
    token_ = randomSecret();
  }

  bool start(std::string& why) {
    std::string conf;
    std::map<std::string, std::string> env;
    if (auth_ == Auth::kToken) {
      conf = "authorization { token: $SIMRIG_TOKEN }\n";
      env["SIMRIG_TOKEN"] = serverValue(token_);
    } else {
      // The shipped file itself, with the passwords from the environment.
      net_.writeFile("nats-roles.conf",
                     testsupport::readFile(kSourceDir + "/data/nats-roles.conf"));
      conf = "include \"nats-roles.conf\"\n";
      for (const auto& role : kRoles) env["SIMRIG_PW_" + upper(role)] = serverValue(passwords_[role]);
    }
    if (tls()) {
      if (!makeCertificates(net_.dir(), why)) return false;
      conf += "tls {\n  cert_file: \"" + net_.dir() + "/server.pem\"\n  key_file: \"" + net_.dir() +
              "/server-key.pem\"\n}\n";
    }
    std::string path = net_.writeFile("server.conf", conf);
    node_ = std::make_unique<NatsNode>("server", net_.dir(), testsupport::freeLoopbackPort(),
                                       std::vector<std::string>{"-c", path}, env);
    if (!node_->start()) {
      why = node_->error();
      return false;
    }
    return true;
  }

  bool tls() const { return auth_ == Auth::kUsersTls || auth_ == Auth::kUsersTlsSystemStore; }
  std::string url() const { return node_->url(tls() ? "tls" : "nats"); }

  // How a peer of `role` connects: its own user, or the shared token.
  Endpoint as(const std::string& role) const {
    Endpoint e{url(), {}};
    if (auth_ == Auth::kToken) {
      e.env["SIMRIG_NATS_TOKEN"] = token_;
    } else {
      e.env["SIMRIG_NATS_USER"] = role;
      e.env["SIMRIG_NATS_PASSWORD"] = passwords_.at(role);
    }
    if (auth_ == Auth::kUsersTls) e.env["SIMRIG_NATS_CA"] = net_.dir() + "/ca.pem";
    if (auth_ == Auth::kUsersTlsSystemStore) e.env["SSL_CERT_FILE"] = net_.dir() + "/ca.pem";
    return e;
  }

  // Every secret of this run: none may show up in any output.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = {token_};
    for (const auto& [role, pw] : passwords_) all.push_back(pw);
    return all;
  }

  // Server log lines that refuse a publish by `user`.
  int refusals(const std::string& user) const {
    std::string log = node_->log();
    int n = 0;
    const std::string what = "Publish Violation - User \"" + user + "\"";
    for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  NatsNode& node() { return *node_; }

 private:
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  const PeerNetwork& net_;
  Auth auth_;
  std::map<std::string, std::string> passwords_;
  std::string token_;
  std::unique_ptr<NatsNode> node_;
};

void expectNoSecret(const std::string& output, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    EXPECT_EQ(output.find(s), std::string::npos) << "a secret was printed";
}

// ======================= a run with each role's own user =======================

struct AuthCase {
  const char* name;
  Auth auth;
};

void PrintTo(const AuthCase& c, std::ostream* os) {
  *os << c.name;
}

class SecuredRun : public ::testing::TestWithParam<AuthCase> {};

TEST_P(SecuredRun, CompletesAndRolesKeepToTheirSubjects) {
  const AuthCase& c = GetParam();
  PeerNetwork net("secured");
  ASSERT_TRUE(net.error().empty()) << net.error();
  SecuredServer server(net, c.auth);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(net.startModel(server.as("model"), kModel)) << net.error();
  ASSERT_TRUE(net.startDisplay(server.as("display"))) << net.error();
  ASSERT_TRUE(net.startVrk(server.as("vrk"), kScript));
  ASSERT_TRUE(net.waitForDisplay("508 i2")) << net.report();  // vrk waits

  // The read-only user sees everyone.
  RunResult who = net.pmxctl(server.as("monitor"), {"who"});
  EXPECT_EQ(who.exitCode, 0) << who.err;
  for (const char* type : {" 0x10000 ", " 0x40000 ", " 0x800000 "}) {
    EXPECT_NE(who.out.find(type), std::string::npos) << who.out;
  }

  if (c.auth != Auth::kToken) {
    // What a status display, or a look-only pmxctl, must not send: the stop
    // message to every vrk and to this one's address, and a set-value.
    const long long vrkAddress = testsupport::vrkAddressFromSetValues(net.modelMessages());
    ASSERT_NE(vrkAddress, 0);
    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        {"display", {"send", "0x800000", "514"}},
        {"display", {"send", std::to_string(vrkAddress), "514"}},
        {"display", {"send", "0x10000", "48", "s:x", "i:99"}},
        {"monitor", {"send", "0x800000", "514"}},
        {"monitor", {"send", "0x10000", "48", "s:x", "i:99"}},
    };
    for (const auto& [user, args] : refused) (void)net.pmxctl(server.as(user), args);
    // The server has refused each of them (and so delivered none).
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return server.refusals("display") == 3 && server.refusals("monitor") == 2; }, 20000))
        << server.node().log();
    EXPECT_TRUE(net.vrk()->ended() == false) << "a refused stop message stopped the run";
  }

  ASSERT_TRUE(net.step(server.as("operator"), 10)) << net.report();
  auto r = net.finishVrk(60);
  ASSERT_FALSE(r.timedOut) << net.report();
  EXPECT_EQ(r.exitCode, 0) << net.report();
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(net.waitForDisplay("513")) << net.report();
  EXPECT_EQ(net.setValues(), "48 \"   \" s\"x\" i1\n48 \"   \" s\"x\" i2\n");
  expectNoSecret(net.allOutput(), server.secrets());
}

INSTANTIATE_TEST_SUITE_P(Access, SecuredRun,
                         ::testing::Values(AuthCase{"Token", Auth::kToken},
                                           AuthCase{"Users", Auth::kUsers},
                                           AuthCase{"UsersOverTls", Auth::kUsersTls},
                                           AuthCase{"UsersOverTlsSystemStore",
                                                    Auth::kUsersTlsSystemStore}),
                         [](const ::testing::TestParamInfo<AuthCase>& i) {
                           return std::string(i.param.name);
                         });

// ======================= who cannot connect =======================

struct RefusedCase {
  const char* name;
  Auth auth;
  // The environment of the peer that tries, given the server and one fresh
  // secret that it must not print.
  std::map<std::string, std::string> (*credentials)(const SecuredServer&, const std::string&);
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

std::map<std::string, std::string> unknownUser(const SecuredServer&, const std::string& secret) {
  return {{"SIMRIG_NATS_USER", "intruder"}, {"SIMRIG_NATS_PASSWORD", secret}};
}
std::map<std::string, std::string> wrongPassword(const SecuredServer&, const std::string& secret) {
  return {{"SIMRIG_NATS_USER", "vrk"}, {"SIMRIG_NATS_PASSWORD", secret}};
}
std::map<std::string, std::string> nothing(const SecuredServer&, const std::string&) {
  return {};
}
std::map<std::string, std::string> wrongToken(const SecuredServer&, const std::string& secret) {
  return {{"SIMRIG_NATS_TOKEN", secret}};
}
// The right user over TLS, but without the CA: the server's certificate
// cannot be checked.
std::map<std::string, std::string> withoutCa(const SecuredServer& s, const std::string&) {
  auto env = s.as("vrk").env;
  env.erase("SIMRIG_NATS_CA");
  return env;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NoPeerConnectsAndNoSecretIsPrinted) {
  const RefusedCase& c = GetParam();
  PeerNetwork net("refused");
  ASSERT_TRUE(net.error().empty()) << net.error();
  SecuredServer server(net, c.auth);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  // A model with the right credentials, so that vrk's failure is its own.
  ASSERT_TRUE(net.startModel(server.as("model"), kModel)) << net.error();
  const std::string secret = randomSecret();
  Endpoint intruder{server.url(), c.credentials(server, secret)};

  RunResult tool = net.pmxctl(intruder, {"who"});
  EXPECT_EQ(tool.exitCode, 1) << tool.out << tool.err;
  EXPECT_NE(tool.err.find("pmxctl: cannot connect to the NATS server at " + server.url()),
            std::string::npos)
      << tool.err;

  std::string modelFile = net.writeFile("other.toml", kModel);
  std::map<std::string, std::string> env = {{"SIMRIG_NATS_URL", intruder.url},
                                            {"SIMRIG_INSTANCE", net.instance()},
                                            {"SIMRIG_NATS_CREDS", ""},
                                            {"SIMRIG_NATS_TOKEN", ""},
                                            {"SIMRIG_NATS_USER", ""},
                                            {"SIMRIG_NATS_PASSWORD", ""},
                                            {"SIMRIG_NATS_CA", ""}};
  for (const auto& [k, v] : intruder.env) env[k] = v;
  RunResult model = testsupport::runProcess(
      {testsupport::program("simrig-model"), "--step", modelFile}, env, "", 30);
  EXPECT_EQ(model.exitCode, 1) << model.err;
  EXPECT_NE(model.err.find("simrig-model: cannot connect to the NATS server at " + server.url()),
            std::string::npos)
      << model.err;

  ASSERT_TRUE(net.startVrk(intruder, "{x} = 1\n"));
  auto r = net.finishVrk(30);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(net.setValues(), "");

  std::vector<std::string> secrets = server.secrets();
  secrets.push_back(secret);
  expectNoSecret(net.allOutput() + tool.out + tool.err + model.out + model.err, secrets);
}

INSTANTIATE_TEST_SUITE_P(
    Access, Refused,
    ::testing::Values(RefusedCase{"UnknownUser", Auth::kUsers, unknownUser},
                      RefusedCase{"WrongPassword", Auth::kUsers, wrongPassword},
                      RefusedCase{"NoCredentials", Auth::kUsers, nothing},
                      RefusedCase{"WrongToken", Auth::kToken, wrongToken},
                      RefusedCase{"TlsWithoutTheCa", Auth::kUsersTls, withoutCa}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// vrk says why when the server refuses its credentials, in the words
// pmxctl and simrig-model use, so an operator can tell a wrong password from
// a missing model (which still ends the run silently).
TEST(RefusedVrk, SaysWhyItCannotConnect) {
  PeerNetwork net("refused");
  ASSERT_TRUE(net.error().empty()) << net.error();
  SecuredServer server(net, Auth::kUsers);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(net.startModel(server.as("model"), kModel)) << net.error();
  const std::string secret = randomSecret();
  ASSERT_TRUE(net.startVrk({server.url(), unknownUser(server, secret)}, "{x} = 1\n"));
  auto r = net.finishVrk(30);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot connect to the NATS server at " + server.url()), std::string::npos)
      << "stdout: " << r.out << "stderr: " << r.err;
  EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
}

// `pmxctl send` must not report success for a message the server refused.
// The server answers a publish outside the user's permissions with a
// permissions violation and drops the message. pmxctl must not pass that
// for sent, or a station script that stops vrk with the wrong user believes
// the run was stopped: exit code 1 and one line that says the server
// refused the message (no secret).
TEST(RefusedSend, PmxctlSaysWhenTheServerRefusesAMessage) {
  PeerNetwork net("refused");
  ASSERT_TRUE(net.error().empty()) << net.error();
  SecuredServer server(net, Auth::kUsers);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  RunResult r = net.pmxctl(server.as("display"), {"send", "0x800000", "514"});
  ASSERT_TRUE(testsupport::waitFor([&] { return server.refusals("display") == 1; }, 20000));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find(": the server refused it: ")),
            "pmxctl: the message to type 0x800000 was not delivered")
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  expectNoSecret(r.out + r.err, server.secrets());
}

}  // namespace
