// Creds files on the SIMRIG network: a server in operator mode that trusts
// one operator and knows one account, and a user per role whose JWT carries
// that role's permissions from data/nats-roles.conf. The test makes every
// key, JWT and creds file itself with libcrypto (tests/support/nkeys.h). A run
// completes with each role's own creds file; a status display cannot stop
// vrk or write to the model; a user the server cannot trace to its operator,
// a JWT changed after signing or expired, and a seed that does not match the
// JWT are refused, each peer saying so in one line; a creds setting that
// leads to no file stops every binary; no binary prints a seed or a JWT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nats_server.h"
#include "nkeys.h"
#include "peer_network.h"
#include "programs.h"

namespace {

using testsupport::Endpoint;
using testsupport::NatsNode;
using testsupport::Nkey;
using testsupport::NkeyKind;
using testsupport::PeerNetwork;
using testsupport::RunResult;
using testsupport::UserPermissions;

const std::string kSourceDir = VRK_SOURCE_DIR;

const char* kModel = R"(name = "rig"
[[variable]]
name = "x"
type = "integer"
)";

const char* kScript = "{x} = 1\nwait(10)\n{x} = 2\n";

const std::vector<std::string> kRoles = {"vrk", "model", "display", "operator", "monitor"};

// nats-server 2.9.10 with nats.c 3.4.1 now and then refuses a valid user JWT
// at connect ("authentication error" in the server's log): seen a few times
// in some hundreds of connections on a loaded machine, the same creds file
// connecting just before and after. Where the creds are valid, a refused
// connect is tried again, so that these tests check permissions and
// refusals, not that.
bool startModelWithValidCreds(PeerNetwork& net, const Endpoint& at) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (net.startModel(at, kModel)) return true;
    if (net.error().find("Authentication Violation") == std::string::npos) return false;
  }
  return false;
}

RunResult pmxctlWithValidCreds(PeerNetwork& net, const Endpoint& at, const std::vector<std::string>& args) {
  RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = net.pmxctl(at, args);
    if (r.err.find("Authentication Violation") == std::string::npos) break;
  }
  return r;
}

// A step as `at`, whose pmxctl is refused at connect the same way now and
// then: tried again only then, when the model cannot have had it.
std::optional<double> stepWithValidCreds(PeerNetwork& net, const Endpoint& at, double seconds) {
  std::optional<double> now;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t before = net.toolOutput().size();
    now = net.step(at, seconds);
    if (now || net.toolOutput().find("Authentication Violation", before) == std::string::npos) break;
  }
  return now;
}

// vrk with valid creds: a refused connect ends it at once with that line,
// and it is started again (see above); a run that got in goes on.
bool startVrkWithValidCreds(PeerNetwork& net, const Endpoint& at) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!net.startVrk(at, kScript)) return false;
    if (!net.vrk()->waitEnd(2.0)) return true;
    if (net.vrk()->err().find("Authentication Violation") == std::string::npos) return true;
  }
  return false;
}

// vrk-status serving its page with valid creds in `env`, once it says where
// or has ended; started again only when its connect was refused (see above).
std::unique_ptr<testsupport::BackgroundProcess> startStatusPageWithValidCreds(
    const std::map<std::string, std::string>& env) {
  std::unique_ptr<testsupport::BackgroundProcess> page;
  for (int attempt = 0; attempt < 3; ++attempt) {
    page = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::program("vrk-status"), "--listen", "127.0.0.1:0"},
        env);
    if (!page->started()) break;
    testsupport::waitFor(
        [&] {
          return page->errorOutput().find("vrk-status: status display at address") !=
                     std::string::npos ||
                 !page->running();
        },
        20000);
    if (page->running() ||
        page->errorOutput().find("Authentication Violation") == std::string::npos) {
      break;
    }
  }
  return page;
}

// ======================= the encodings =======================

TEST(Nkeys, EncodingsMatchTheirPublishedVectors) {
  // CRC-16/XMODEM's check value, and RFC 4648's and base64url's test vectors.
  EXPECT_EQ(testsupport::crc16Xmodem("123456789"), 0x31C3);
  const std::vector<std::pair<std::string, std::string>> base32 = {
      {"", ""},          {"f", "MY"},         {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : base32) {
    EXPECT_EQ(testsupport::base32(plain), coded) << plain;
    EXPECT_EQ(testsupport::base32Decode(coded), plain) << coded;
  }
  EXPECT_EQ(testsupport::base32Decode("MZXW6YTBO1"), std::nullopt);  // '1' is not base32
  EXPECT_EQ(testsupport::base64Url("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(testsupport::base64Url("foob"), "Zm9vYg");
}

// The user key pair of the NATS documentation's nkey examples: the public
// key that libcrypto derives from the seed, encoded here, must be the one
// published with it.
TEST(Nkeys, KnownSeedGivesItsPublishedPublicKey) {
  std::string why;
  auto key = Nkey::fromSeed("SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VY", why);
  ASSERT_TRUE(key) << why;
  EXPECT_EQ(key->kind(), NkeyKind::kUser);
  EXPECT_EQ(key->publicKey(), "UDXU4RCSJNZOIQHZNWXHXORDPRTGNJAHAHFRGZNEEJCPQTT2M7NLCNF4");
  // One character changed: the checksum no longer matches.
  EXPECT_FALSE(Nkey::fromSeed("SUACSSL3UAHUDXKFSNVUZRF5UHPMWZ6BFDTJ7M6USDXIEDNPPQYYYCU3VZ", why));
}

TEST(Nkeys, FreshKeysRoundTripThroughTheirSeeds) {
  const std::vector<std::pair<NkeyKind, std::string>> kinds = {
      {NkeyKind::kOperator, "O"}, {NkeyKind::kAccount, "A"}, {NkeyKind::kUser, "U"}};
  for (const auto& [kind, letter] : kinds) {
    std::string why;
    auto key = Nkey::generate(kind, why);
    ASSERT_TRUE(key) << why;
    EXPECT_EQ(key->publicKey().substr(0, 1), letter);
    EXPECT_EQ(key->seed().substr(0, 2), "S" + letter);
    auto again = Nkey::fromSeed(key->seed(), why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->publicKey(), key->publicKey());
  }
}

// ======================= the operator's network =======================

// The permissions of `role` as data/nats-roles.conf grants them, so the
// JWTs carry exactly what the shipped file does.
std::optional<UserPermissions> rolePermissions(const std::string& conf, const std::string& role) {
  std::string name = role;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t start = conf.find("\n  " + name + " = {");
  if (start == std::string::npos) return std::nullopt;
  std::string block = conf.substr(start, conf.find('}', start) - start);
  auto list = [&](const std::string& key) {
    std::vector<std::string> items;
    std::size_t at = block.find(key + " = [");
    if (at == std::string::npos) return items;
    std::string text = block.substr(at, block.find(']', at) - at);
    for (std::size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q)) {
      std::size_t end = text.find('"', q + 1);
      items.push_back(text.substr(q + 1, end - q - 1));
      q = end + 1;
    }
    return items;
  };
  UserPermissions p;
  p.publish = list("publish");
  p.subscribe = list("subscribe");
  p.allowResponses = block.find("allow_responses = true") != std::string::npos;
  if (p.publish.empty() || p.subscribe.empty()) return std::nullopt;
  return p;
}

testsupport::JwtClaims claims(const std::string& subject, const std::string& name,
                              const std::string& nats) {
  testsupport::JwtClaims c;
  c.subject = subject;
  c.name = name;
  c.nats = nats;
  return c;
}

// A server that trusts one operator and knows one account with a user for
// each role, each in its own creds file.
class OperatorServer {
 public:
  explicit OperatorServer(const PeerNetwork& net) : net_(net) {}

  bool start(std::string& why) {
    const std::string conf = testsupport::readFile(kSourceDir + "/data/nats-roles.conf");
    operator_ = key(NkeyKind::kOperator, why);
    account_ = key(NkeyKind::kAccount, why);
    if (!operator_ || !account_) return false;
    std::string operatorJwt = sign(
        *operator_, claims(operator_->publicKey(), "simrig test operator", testsupport::operatorNats()),
        why);
    std::string accountJwt =
        sign(*operator_, claims(account_->publicKey(), "simrig", testsupport::accountNats()), why);
    if (operatorJwt.empty() || accountJwt.empty()) return false;
    for (const auto& role : kRoles) {
      auto permissions = rolePermissions(conf, role);
      if (!permissions) {
        why = "no permissions for " + role + " in data/nats-roles.conf";
        return false;
      }
      auto user = key(NkeyKind::kUser, why);
      if (!user) return false;
      std::string jwt = userJwt(*account_, *user, role, *permissions, why);
      if (jwt.empty()) return false;
      users_[role] = user->publicKey();
      creds_[role] = writeCreds(role, jwt, user->seed());
    }
    std::string config = "operator: \"" + net_.writeFile("operator.jwt", operatorJwt) +
                         "\"\nresolver: MEMORY\nresolver_preload: {\n  " +
                         account_->publicKey() + ": \"" + accountJwt + "\"\n}\n";
    node_ = std::make_unique<NatsNode>("server", net_.dir(), testsupport::freeLoopbackPort(),
                                       std::vector<std::string>{"-c", net_.writeFile("server.conf", config)});
    if (!node_->start()) {
      why = node_->error();
      return false;
    }
    return true;
  }

  std::string url() const { return node_->url(); }
  const Nkey& account() const { return *account_; }
  const Nkey& operatorKey() const { return *operator_; }

  // How a peer of `role` connects: its own creds file and nothing else.
  Endpoint as(const std::string& role) const {
    return Endpoint{url(), {{"SIMRIG_NATS_CREDS", creds_.at(role)}}};
  }

  // A fresh key of `kind` whose seed counts as a secret of this run.
  std::optional<Nkey> key(NkeyKind kind, std::string& why) {
    auto k = Nkey::generate(kind, why);
    if (k) secrets_.push_back(k->seed());
    return k;
  }

  // A signed JWT that counts as a secret of this run, the signature alone
  // too (a peer that printed part of it would show that).
  std::string sign(const Nkey& issuer, const testsupport::JwtClaims& claims, std::string& why) {
    std::string jwt = testsupport::signJwt(issuer, claims, why);
    if (!jwt.empty()) {
      secrets_.push_back(jwt);
      secrets_.push_back(jwt.substr(jwt.rfind('.') + 1));
    }
    return jwt;
  }

  std::string userJwt(const Nkey& issuer, const Nkey& user, const std::string& name,
                      const UserPermissions& permissions, std::string& why, long long expires = 0) {
    testsupport::JwtClaims c = claims(user.publicKey(), name, testsupport::userNats(permissions));
    c.expires = expires;
    return sign(issuer, c, why);
  }

  // A creds file in the run's directory, readable by its owner only.
  std::string writeCreds(const std::string& name, const std::string& jwt, const std::string& seed) {
    std::string path = net_.dir() + "/" + name + ".creds";
    testsupport::writePrivateFile(path, testsupport::credsText(jwt, seed));
    return path;
  }

  std::vector<std::string> secrets() const { return secrets_; }

  // The publishes the server refused, one "role subject" line each, sorted.
  std::string refusals() const {
    std::istringstream log(node_->log());
    std::multiset<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("Publish Violation") == std::string::npos) continue;
      std::string who = "?";
      for (const auto& [role, pub] : users_) {
        if (line.find(pub) != std::string::npos) who = role;
      }
      std::size_t s = line.find("Subject \"");
      std::string subject = s == std::string::npos ? line : line.substr(s + 9, line.find('"', s + 9) - s - 9);
      lines.insert(who + " " + subject);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  NatsNode& node() { return *node_; }

 private:
  const PeerNetwork& net_;
  std::optional<Nkey> operator_, account_;
  std::map<std::string, std::string> users_;  // role -> public key
  std::map<std::string, std::string> creds_;  // role -> creds file
  std::vector<std::string> secrets_;
  std::unique_ptr<NatsNode> node_;
};

void expectNoSecret(const std::string& output, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    EXPECT_EQ(output.find(s), std::string::npos) << "a seed or JWT was printed";
  }
}

// ======================= a run with each role's own creds file =======================

TEST(CredsRun, CompletesAndRolesKeepToTheirSubjects) {
  PeerNetwork net("creds");
  ASSERT_TRUE(net.error().empty()) << net.error();
  OperatorServer server(net);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(startModelWithValidCreds(net, server.as("model"))) << net.error();
  ASSERT_TRUE(net.startDisplay(server.as("display"))) << net.error();
  // The browser status display with the display's creds too, on an
  // instance of its own: one display per instance gets the run.
  std::map<std::string, std::string> pageEnv = server.as("display").env;
  pageEnv.insert({{"SIMRIG_NATS_URL", server.url()}, {"SIMRIG_INSTANCE", "creds-page"},
                  {"SIMRIG_NATS_TOKEN", ""}, {"SIMRIG_NATS_USER", ""},
                  {"SIMRIG_NATS_PASSWORD", ""}, {"SIMRIG_NATS_CA", ""}});
  auto pageProcess = startStatusPageWithValidCreds(pageEnv);
  ASSERT_TRUE(pageProcess->started());
  testsupport::BackgroundProcess& page = *pageProcess;
  ASSERT_TRUE(page.running()) << page.errorOutput();
  ASSERT_NE(page.errorOutput().find("vrk-status: status display at address"), std::string::npos)
      << page.errorOutput();
  ASSERT_TRUE(startVrkWithValidCreds(net, server.as("vrk"))) << net.report();
  ASSERT_TRUE(net.waitForDisplay("508 i2")) << net.report();  // vrk waits

  // The read-only user sees everyone.
  RunResult who = pmxctlWithValidCreds(net, server.as("monitor"), {"who"});
  EXPECT_EQ(who.exitCode, 0) << who.err;
  for (const char* type : {" 0x10000 ", " 0x40000 ", " 0x800000 "}) {
    EXPECT_NE(who.out.find(type), std::string::npos) << who.out;
  }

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
  for (const auto& [user, args] : refused) (void)pmxctlWithValidCreds(net, server.as(user), args);
  const std::string expected = "display simrig.creds.addr." + std::to_string(vrkAddress) +
                               "\n"
                               "display simrig.creds.type.10000\n"
                               "display simrig.creds.type.800000\n"
                               "monitor simrig.creds.type.10000\n"
                               "monitor simrig.creds.type.800000\n";
  // The server has refused each of them (and so delivered none).
  ASSERT_TRUE(testsupport::waitFor([&] { return server.refusals() == expected; }, 20000))
      << server.refusals() << server.node().log();
  EXPECT_FALSE(net.vrk()->ended()) << "a refused stop message stopped the run";

  ASSERT_TRUE(stepWithValidCreds(net, server.as("operator"), 10)) << net.report();
  auto r = net.finishVrk(60);
  ASSERT_FALSE(r.timedOut) << net.report();
  EXPECT_EQ(r.exitCode, 0) << net.report();
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(net.waitForDisplay("513")) << net.report();
  EXPECT_EQ(net.setValues(), "48 \"   \" s\"x\" i1\n48 \"   \" s\"x\" i2\n");
  // Every role's subscriptions fit its JWT: the server refused none.
  EXPECT_EQ(server.node().log().find("Subscription Violation"), std::string::npos)
      << server.node().log();
  page.stop();
  expectNoSecret(net.allOutput() + page.output() + page.errorOutput(), server.secrets());
}

// ======================= who cannot connect =======================

struct RefusedCase {
  const char* name;
  // Writes the creds file of the peer that tries and answers its path; a
  // seed or JWT it makes goes through the server's key() and sign(), so the
  // output checks look for it too.
  std::string (*creds)(OperatorServer&, std::string& why);
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

UserPermissions displayPermissions() {
  return *rolePermissions(testsupport::readFile(kSourceDir + "/data/nats-roles.conf"), "display");
}

// A user whose account the server does not know.
std::string unknownAccount(OperatorServer& s, std::string& why) {
  auto account = s.key(NkeyKind::kAccount, why);
  auto user = s.key(NkeyKind::kUser, why);
  if (!account || !user) return "";
  std::string jwt = s.userJwt(*account, *user, "display", displayPermissions(), why);
  return jwt.empty() ? "" : s.writeCreds("intruder", jwt, user->seed());
}

// A user issued by another operator's key.
std::string foreignOperator(OperatorServer& s, std::string& why) {
  auto other = s.key(NkeyKind::kOperator, why);
  auto user = s.key(NkeyKind::kUser, why);
  if (!other || !user) return "";
  std::string jwt = s.userJwt(*other, *user, "display", displayPermissions(), why);
  return jwt.empty() ? "" : s.writeCreds("intruder", jwt, user->seed());
}

// A user issued by the trusted operator itself: users belong to accounts.
std::string issuedByTheOperator(OperatorServer& s, std::string& why) {
  auto user = s.key(NkeyKind::kUser, why);
  if (!user) return "";
  std::string jwt = s.userJwt(s.operatorKey(), *user, "display", displayPermissions(), why);
  return jwt.empty() ? "" : s.writeCreds("intruder", jwt, user->seed());
}

// A valid JWT with the seed of another key.
std::string wrongSeed(OperatorServer& s, std::string& why) {
  auto user = s.key(NkeyKind::kUser, why);
  auto other = s.key(NkeyKind::kUser, why);
  if (!user || !other) return "";
  std::string jwt = s.userJwt(s.account(), *user, "display", displayPermissions(), why);
  return jwt.empty() ? "" : s.writeCreds("intruder", jwt, other->seed());
}

// A display user that gave itself every subject after its account signed
// the JWT: the signature no longer fits the claims.
std::string widenedPermissions(OperatorServer& s, std::string& why) {
  auto user = s.key(NkeyKind::kUser, why);
  if (!user) return "";
  std::string jwt = s.userJwt(s.account(), *user, "display", displayPermissions(), why);
  if (jwt.empty()) return "";
  UserPermissions all;
  all.publish = all.subscribe = {">"};
  testsupport::JwtClaims widened = claims(user->publicKey(), "display", testsupport::userNats(all));
  std::string forged = s.sign(*user, widened, why);  // any key: only its claims part is used
  if (forged.empty()) return "";
  std::size_t a = jwt.find('.'), b = forged.find('.');
  std::string body = forged.substr(b, forged.rfind('.') - b);
  std::string tampered = jwt.substr(0, a) + body + jwt.substr(jwt.rfind('.'));
  return s.writeCreds("intruder", tampered, user->seed());
}

// A user whose JWT expired an hour ago.
std::string expired(OperatorServer& s, std::string& why) {
  auto user = s.key(NkeyKind::kUser, why);
  if (!user) return "";
  long long hourAgo = static_cast<long long>(std::time(nullptr)) - 3600;
  std::string jwt = s.userJwt(s.account(), *user, "display", displayPermissions(), why, hourAgo);
  return jwt.empty() ? "" : s.writeCreds("intruder", jwt, user->seed());
}

class RefusedCreds : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCreds, NoPeerConnectsAndEachSaysSoInOneLine) {
  const RefusedCase& c = GetParam();
  PeerNetwork net("refused");
  ASSERT_TRUE(net.error().empty()) << net.error();
  OperatorServer server(net);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  // A model with the right creds, so that vrk's failure is its own.
  ASSERT_TRUE(startModelWithValidCreds(net, server.as("model"))) << net.error();
  const std::string creds = c.creds(server, why);
  ASSERT_FALSE(creds.empty()) << why;
  Endpoint intruder{server.url(), {{"SIMRIG_NATS_CREDS", creds}}};
  const std::string refusal = "cannot connect to the NATS server at " + server.url() + ": ";

  RunResult tool = net.pmxctl(intruder, {"who"});
  EXPECT_EQ(tool.exitCode, 1) << tool.out << tool.err;
  EXPECT_EQ(tool.err, "pmxctl: " + refusal + "Authentication Violation\n");

  std::map<std::string, std::string> env = {{"SIMRIG_NATS_URL", intruder.url},
                                            {"SIMRIG_INSTANCE", net.instance()},
                                            {"SIMRIG_NATS_CREDS", creds},
                                            {"SIMRIG_NATS_TOKEN", ""},
                                            {"SIMRIG_NATS_USER", ""},
                                            {"SIMRIG_NATS_PASSWORD", ""},
                                            {"SIMRIG_NATS_CA", ""}};
  RunResult model = testsupport::runProcess(
      {testsupport::program("simrig-model"), "--step", net.writeFile("other.toml", kModel)},
      env, "", 60);
  EXPECT_EQ(model.exitCode, 1) << model.err;
  EXPECT_EQ(model.err, "simrig-model: " + refusal + "Authentication Violation\n");

  ASSERT_TRUE(net.startVrk(intruder, "{x} = 1\n"));
  auto r = net.finishVrk(60);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "vrk: " + refusal + "Authentication Violation\n") << "stdout: " << r.out;
  EXPECT_EQ(net.setValues(), "");

  expectNoSecret(net.allOutput() + model.out + model.err, server.secrets());
}

INSTANTIATE_TEST_SUITE_P(
    Creds, RefusedCreds,
    ::testing::Values(RefusedCase{"UnknownAccount", unknownAccount},
                      RefusedCase{"ForeignOperator", foreignOperator},
                      RefusedCase{"IssuedByTheOperator", issuedByTheOperator},
                      RefusedCase{"WrongSeed", wrongSeed},
                      RefusedCase{"WidenedPermissions", widenedPermissions},
                      RefusedCase{"Expired", expired}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ======================= a creds setting that is not a creds file =======================

struct BadPathCase {
  const char* name;
  // The SIMRIG_NATS_CREDS value, made in `dir`.
  std::string (*path)(OperatorServer&, const std::string& dir);
  // What each binary says after "NAME: ", as its last line.
  const char* says;
};

void PrintTo(const BadPathCase& c, std::ostream* os) {
  *os << c.name;
}

std::string missingFile(OperatorServer&, const std::string& dir) {
  return dir + "/nowhere/vrk.creds";
}
std::string aDirectory(OperatorServer&, const std::string& dir) {
  return dir;
}
std::string emptyFile(OperatorServer&, const std::string& dir) {
  testsupport::writePrivateFile(dir + "/empty.creds", "");
  return dir + "/empty.creds";
}
// A FIFO nobody writes to would block a reader for ever.
std::string aFifo(OperatorServer&, const std::string& dir) {
  ::mkfifo((dir + "/fifo.creds").c_str(), 0600);
  return dir + "/fifo.creds";
}
// Far larger than any creds file (64 KiB at most).
std::string aHugeFile(OperatorServer&, const std::string& dir) {
  testsupport::writePrivateFile(dir + "/huge.creds", std::string((64 << 10) + 1, 'x'));
  return dir + "/huge.creds";
}
// The JWT part of the vrk user's creds file without its seed.
std::string jwtWithoutSeed(OperatorServer& s, const std::string& dir) {
  std::string creds = testsupport::readFile(s.as("vrk").env.at("SIMRIG_NATS_CREDS"));
  std::string jwtOnly = creds.substr(0, creds.find("\n\n") + 1);
  testsupport::writePrivateFile(dir + "/noseed.creds", jwtOnly);
  return dir + "/noseed.creds";
}

class BadCredsPath : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(BadCredsPath, EveryBinaryRefusesToStartAndSaysWhy) {
  const BadPathCase& c = GetParam();
  PeerNetwork net("badpath");
  ASSERT_TRUE(net.error().empty()) << net.error();
  OperatorServer server(net);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const std::string creds = c.path(server, net.dir());
  const std::map<std::string, std::string> env = {{"SIMRIG_NATS_URL", server.url()},
                                                  {"SIMRIG_INSTANCE", net.instance()},
                                                  {"SIMRIG_NATS_CREDS", creds},
                                                  {"SIMRIG_NATS_TOKEN", ""},
                                                  {"SIMRIG_NATS_USER", ""},
                                                  {"SIMRIG_NATS_PASSWORD", ""},
                                                  {"SIMRIG_NATS_CA", ""},
                                                  {"VRK_EXIT_PAUSE", "0"}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> binaries = {
      {"pmxctl", {"who"}},
      {"simrig-model", {"--step", net.writeFile("m.toml", kModel)}},
      {"vrk-status", {"--listen", "127.0.0.1:0"}},
      {"vrk", {net.writeFile("s.vrk", "{x} = 1\n")}},
  };
  for (const auto& [name, args] : binaries) {
    std::vector<std::string> argv = {testsupport::program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = testsupport::runProcess(argv, env, "", 60);
    EXPECT_EQ(r.exitCode, 1) << name << ": " << r.out << r.err;
    std::string last = r.err.empty() ? "" : r.err.substr(0, r.err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, name + ": " + c.says) << r.err;
    expectNoSecret(r.out + r.err, server.secrets());
  }
}

const char* kCannotUse = "the NATS credentials or TLS settings from SIMRIG_NATS_* could not be used";

INSTANTIATE_TEST_SUITE_P(
    Creds, BadCredsPath, ::testing::Values(BadPathCase{"MissingFile", missingFile, kCannotUse}),
    [](const ::testing::TestParamInfo<BadPathCase>& i) { return std::string(i.param.name); });

// A SIMRIG_NATS_CREDS that names something other than a creds file is a bad
// setting like a missing file: nats.c on its own ignores a directory or an
// empty file (and a server without authorization would let the peer in
// without the identity it was given) and refuses a file without a seed with
// a bare "Error".
INSTANTIATE_TEST_SUITE_P(
    NotACredsFile, BadCredsPath,
    ::testing::Values(BadPathCase{"Directory", aDirectory, kCannotUse},
                      BadPathCase{"EmptyFile", emptyFile, kCannotUse},
                      BadPathCase{"JwtWithoutSeed", jwtWithoutSeed, kCannotUse},
                      BadPathCase{"Fifo", aFifo, kCannotUse},
                      BadPathCase{"HugeFile", aHugeFile, kCannotUse}),
    [](const ::testing::TestParamInfo<BadPathCase>& i) { return std::string(i.param.name); });

// vrk says it once, in the words the other binaries use.
TEST(BadCredsPathVrk, SaysItOnce) {
  PeerNetwork net("badpath");
  ASSERT_TRUE(net.error().empty()) << net.error();
  OperatorServer server(net);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(net.startVrk({server.url(), {{"SIMRIG_NATS_CREDS", missingFile(server, net.dir())}}},
                           "{x} = 1\n"));
  auto r = net.finishVrk(60);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string("vrk: ") + kCannotUse + "\n");
}

}  // namespace
