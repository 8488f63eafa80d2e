// vrk-status --operator against real parts: a private nats-server,
// simrig-model in step mode, vrk started by vrk-status itself, and the HTTP
// API as a script or the page uses it.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "run_fixture.h"
#include "status/browser_test_support.h"
#include "status/status_test_support.h"

namespace {

using namespace statustest;

// status stays -1 when no response arrived (connection or TLS failure). body is discarded when the
// reply is not JSON, and setCookie is empty without that header.
struct Answer {
  int status = -1;
  json body;
  std::string setCookie;
};

// One request with libsoup: no cookie jar, so only the headers given go.
// `anyCertificate`: take whatever certificate an https server shows (the
// TLS test's own, made for it).
Answer apiCall(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               bool anyCertificate = false) {
  // A fresh session per call keeps cookies and connections from one call out of the next.
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new(method.c_str(), url.c_str());
  if (anyCertificate) {
    // Returning TRUE accepts any certificate the server presents.
    g_signal_connect(msg, "accept-certificate",
                     G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  // replace keeps one value per header name.
  for (auto& [k, v] : headers)
    soup_message_headers_replace(soup_message_get_request_headers(msg), k.c_str(), v.c_str());
  if (!body.empty()) {
    GBytes* b = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", b);
    g_bytes_unref(b);
  }
  GError* err = nullptr;
  // A synchronous round trip. got is null on transport failure, and then the Answer keeps its
  // defaults.
  GBytes* got = soup_session_send_and_read(session, msg, nullptr, &err);
  Answer a;
  if (got) {
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(got, &n));
    a.status = static_cast<int>(soup_message_get_status(msg));
    a.body = json::parse(d, d + n, nullptr, false);
    const char* c =
        soup_message_headers_get_one(soup_message_get_response_headers(msg), "Set-Cookie");
    a.setCookie = c ? c : "";
    g_bytes_unref(got);
  }
  if (err) g_error_free(err);
  g_object_unref(msg);
  g_object_unref(session);
  return a;
}

// The token written to the token file and sent in bearer headers; tests also check it never shows
// in stderr or cookies.
const char* kToken = "tok-0123456789abcdef-tok";

// Defaults to the right token; tests pass altered ones to check refusals.
std::vector<std::pair<std::string, std::string>> bearer(const std::string& token = kToken) {
  return {{"Authorization", "Bearer " + token}};
}

// The processes vrk-status has started and not yet reaped.
std::vector<pid_t> childPids(pid_t pid) {
  // Reads the kernel's list of children of the main thread only.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t c; in >> c;) pids.push_back(c);
  return pids;
}
std::size_t childrenOf(pid_t pid) {
  return childPids(pid).size();
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool hasEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat file means the process is gone.
  if (!std::getline(in, stat)) return true;
  // The last ')' ends the command name, which may itself hold spaces or ')'; the state letter
  // follows one space later. Example: "42 (vrk) Z 1 ..." has 'Z' at close+2.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Log-on questions the model has had: one per vrk that came up.
std::size_t modelLogOns(const RunFixture& fx) {
  std::size_t n = 0;
  // Each message with opcode 0 adds one.
  for (const auto& m : fx.modelMessages()) n += m.opcode == 0;
  return n;
}

// A scripts directory with a token file beside it.
struct OperatorSetup {
  std::string base, dir, tokenFile, outside;
  // Directories are 0700 and the token file 0600; OptionsThatWouldExposeTheToken loosens the file
  // to 0644 to get a refusal.
  OperatorSetup() {
    base = testsupport::makeTempDir("vrk-operator");
    dir = base + "/scripts";
    outside = base + "/outside";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/sub").c_str(), 0700);
    ::mkdir(outside.c_str(), 0700);
    tokenFile = base + "/token";
    std::ofstream(tokenFile) << kToken << "\n";
    ::chmod(tokenFile.c_str(), 0600);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir + "/" + name) << text;
  }
  // The options that start vrk-status with operator mode on this directory and token file.
  std::vector<std::string> args() const { return {"--operator", dir, "--token-file", tokenFile}; }
};

// The run tests wait for the first two statements to show on the station as op 205 and op 203.
const char* kStationScript =
    "message(\"hello station\")\n"
    "action(\"open valve 3\")\n"
    "at ([1000])\n"
    "  message(\"late\")\n"
    "end\n";

// vrk pauses before it exits after a stop; not here.
const std::vector<std::string> kNoExitPause = {"/usr/bin/env", "VRK_EXIT_PAUSE=0"};

// Steps the model until `done` holds; false after `maxSteps` steps.
bool stepUntil(RunFixture& fx, const std::function<bool()>& done, int maxSteps = 30) {
  // Each round waits up to 300 ms before stepping the model by 0.5. After maxSteps rounds a last 3
  // s wait runs with no further step.
  for (int i = 0; i < maxSteps; ++i) {
    if (testsupport::waitFor(done, 300)) return true;
    fx.step(0.5);
  }
  return testsupport::waitFor(done, 3000);
}

// One full pass through the API: list scripts, start, watch, stop, then check a script with an
// error.
TEST(OperatorRun, StartsWatchesAndStopsARun) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  OperatorSetup setup;
  setup.write("station.vrk", kStationScript);
  setup.write("sub/other.vrf", "message(1)\n");
  setup.write("notes.txt", "");
  StatusProcess st(fx, setup.args(), kNoExitPause);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  // The token must not appear in anything vrk-status writes to stderr.
  EXPECT_EQ(st.errors().find(kToken), std::string::npos) << "the token was shown";

  Answer scripts = apiCall("GET", st.url() + "api/scripts", "", bearer());
  EXPECT_EQ(scripts.status, 200);
  // notes.txt is left out; only .vrk and .vrf files are listed, with paths relative to the
  // directory.
  EXPECT_EQ(scripts.body.dump(), R"({"scripts":["station.vrk","sub/other.vrf"]})");

  Answer started = apiCall("POST", st.url() + "api/runs", R"({"script":"station.vrk"})", bearer());
  ASSERT_EQ(started.status, 201) << started.body.dump();
  const std::string run = st.url() + "api/runs/" + std::to_string(started.body["run"].get<int>());

  json got;
  ASSERT_TRUE(stepUntil(fx,
                        [&] {
                          got = apiCall("GET", run, "", bearer()).body;
                          // Polls the run while stepping the model until at least two station
                          // entries have arrived.
                          return got.is_object() && got["station"].size() >= 2;
                        }))
      << got.dump(1) << st.errors();
  EXPECT_EQ(got["state"], "running");
  EXPECT_TRUE(got["exitCode"].is_null());
  EXPECT_EQ(got["station"].dump(),
            R"([{"op":205,"text":"hello station\n"},{"op":203,"text":"open valve 3"}])");
  // The status display of the same process shows the run too.
  EXPECT_TRUE(testsupport::waitFor([&] { return lastRun(st).is_object(); }, 5000));

  // 202 acknowledges the stop; the run reaches "ended" only later, hence the poll.
  Answer stop = apiCall("POST", run + "/stop", "", bearer());
  EXPECT_EQ(stop.status, 202) << stop.body.dump();
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        got = apiCall("GET", run, "", bearer()).body;
        return got.is_object() && got["state"] == "ended";
      },
      20000))
      << got.dump(1);
  // A stopped run reports vrk's exit code and its reason line.
  EXPECT_EQ(got["exitCode"], 1);
  EXPECT_EQ(got["reason"], "vrk: Execution stopped - aborting!") << got["output"];
  // Stopping an ended run is a 409; an unknown id is a 404.
  EXPECT_EQ(apiCall("POST", run + "/stop", "", bearer()).status, 409);
  EXPECT_EQ(apiCall("GET", st.url() + "api/runs/99", "", bearer()).status, 404);

  // A check: the findings against the listing.
  setup.write("bad.vrk", "message(1)\nfoo(\n");
  Answer check = apiCall("POST", st.url() + "api/check", R"({"script":"bad.vrk"})", bearer());
  EXPECT_EQ(check.status, 200);
  // Listing lines have no newline.
  EXPECT_EQ(check.body["listing"].dump(), R"x(["message(1)","foo("])x");
  ASSERT_FALSE(check.body["diagnostics"].empty()) << check.body.dump();
  EXPECT_EQ(check.body["diagnostics"][0]["file"], "bad.vrk");
  EXPECT_EQ(check.body["diagnostics"][0]["line"], 2);
}

// Each refused request is checked for its status, and then for having started no process and no
// run.
TEST(OperatorRun, RefusedRequestsStartNothing) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  OperatorSetup setup;
  setup.write("ok.vrk", kStationScript);
  std::ofstream(setup.outside + "/x.vrk") << kStationScript;
  // A link to a file outside, and a link to a directory outside, both placed inside the scripts
  // directory.
  ASSERT_EQ(::symlink((setup.outside + "/x.vrk").c_str(), (setup.dir + "/out.vrk").c_str()), 0);
  ASSERT_EQ(::symlink(setup.outside.c_str(), (setup.dir + "/outdir").c_str()), 0);
  StatusProcess st(fx, setup.args(), kNoExitPause);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const std::size_t logOns = modelLogOns(fx);
  const std::string runs = st.url() + "api/runs";
  const std::string host = st.url().substr(7, st.url().size() - 8);
  const std::string ok = R"({"script":"ok.vrk"})";

  struct Case {
    std::string name, method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", "POST", runs, ok, {}, 401},
      {"wrong token", "POST", runs, ok, bearer("tok-0123456789abcdef-toX"), 401},
      {"token as a prefix", "POST", runs, ok, bearer("tok-0123456789abcdef"), 401},
      {"token in the URL", "POST", runs + "?token=" + kToken, ok, {}, 401},
      {"foreign origin",
       "POST",
       runs,
       ok,
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}},
       403},
      {"cookie without origin", "POST", runs, ok, {{"Cookie", "vrk_operator=x"}}, 403},
      {"parent", "POST", runs, R"({"script":"../outside/x.vrk"})", bearer(), 400},
      {"inner parent", "POST", runs, R"({"script":"sub/../ok.vrk"})", bearer(), 400},
      {"absolute", "POST", runs, R"({"script":")" + setup.outside + R"(/x.vrk"})", bearer(), 400},
      {"link out", "POST", runs, R"({"script":"out.vrk"})", bearer(), 400},
      {"through a linked directory", "POST", runs, R"({"script":"outdir/x.vrk"})", bearer(), 400},
      {"missing", "POST", runs, R"({"script":"none.vrk"})", bearer(), 404},
      {"not a string", "POST", runs, R"({"script":["ok.vrk"]})", bearer(), 400},
      {"not JSON", "POST", runs, "script=ok.vrk", bearer(), 400},
      {"bad mid", "POST", runs, R"({"script":"ok.vrk","mid":"-x y"})", bearer(), 400},
      {"read without token", "GET", st.url() + "api/scripts", "", {}, 401},
      {"login with a wrong token",
       "POST",
       st.url() + "api/login",
       R"({"token":"tok-0123456789abcdef-toX"})",
       {},
       401},
      {"PUT", "PUT", runs, ok, bearer(), 405},
      {"a body over 64 KiB", "POST", runs, std::string(70000, ' ') + ok, bearer(), 413},
  };
  for (const Case& c : cases) {
    Answer a = apiCall(c.method, c.url, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.dump();
    // Refusals with these statuses must carry a string error field.
    if (a.status == 401 || a.status == 403 || a.status == 400 || a.status == 404) {
      EXPECT_TRUE(a.body.is_object() && a.body["error"].is_string()) << c.name;
    }
  }
  // Nothing started: no run kept, no child of vrk-status, no vrk at the model.
  EXPECT_EQ(apiCall("GET", runs, "", bearer()).body.dump(), R"({"runs":[]})");
  EXPECT_EQ(childrenOf(st.process().pid()), 0u);
  // A step gives any vrk that was started the chance to log on; the count must stay where it was.
  fx.step(0.5);
  EXPECT_EQ(modelLogOns(fx), logOns);

  // The page's way in: the token once, then a cookie that is not the token;
  // its POSTs carry the page's own Origin.
  Answer login =
      apiCall("POST", st.url() + "api/login", std::string(R"({"token":")") + kToken + R"("})",
              {{"Origin", "http://" + host}});
  ASSERT_EQ(login.status, 204);
  EXPECT_NE(login.setCookie.find("HttpOnly"), std::string::npos) << login.setCookie;
  EXPECT_NE(login.setCookie.find("SameSite=Strict"), std::string::npos) << login.setCookie;
  // The cookie's value is not the token itself.
  EXPECT_EQ(login.setCookie.find(kToken), std::string::npos) << login.setCookie;
  // Keeps only name=value, the part before the first ';', as a browser would send it back.
  const std::string cookie = login.setCookie.substr(0, login.setCookie.find(';'));
  // A GET by cookie needs no Origin, since only POSTs are origin-checked.
  EXPECT_EQ(apiCall("GET", st.url() + "api/scripts", "", {{"Cookie", cookie}}).status, 200);
  // A cookie POST from a foreign Origin is 403 even though the cookie is valid.
  EXPECT_EQ(
      apiCall("POST", runs, ok, {{"Cookie", cookie}, {"Origin", "http://evil.example"}}).status,
      403);
  Answer started = apiCall("POST", runs, ok, {{"Cookie", cookie}, {"Origin", "http://" + host}});
  EXPECT_EQ(started.status, 201) << started.body.dump();
  // One run at a time may be starting.
  EXPECT_TRUE(testsupport::waitFor([&] { return modelLogOns(fx) == logOns + 1; }, 10000));
  // The started run is the only child of vrk-status.
  const std::vector<pid_t> runs1 = childPids(st.process().pid());
  ASSERT_EQ(runs1.size(), 1u);

  // vrk-status stops the runs it started when it ends, rather than leave
  // them without the pipe their output goes to.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return apiCall("GET", runs + "/1", "", bearer()).body["address"].is_number(); },
      10000));
  // SIGTERM must end vrk-status with status 0, and the run it started must end too.
  st.process().signal(SIGTERM);
  EXPECT_EQ(st.process().wait(10000), 0);
  EXPECT_TRUE(testsupport::waitFor([&] { return hasEnded(runs1[0]); }, 10000));
}

// vrk as a stand-in that writes down how it was started and never logs on.
TEST(OperatorRun, StartsVrkFromAnArgumentVectorOneAtATime) {
  // The vrk program here is a shell script that records how it was started and stays alive without
  // logging on.
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  OperatorSetup setup;
  const std::string bin = setup.base + "/bin";
  ::mkdir(bin.c_str(), 0700);
  {
    std::ofstream vrk(bin + "/vrk");
    // Writes each argument, then the working directory and SIMRIG_NATS_URL, one per line, into
    // vrk.args beside the script, then sleeps 20 seconds.
    vrk << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$PWD\" \"$SIMRIG_NATS_URL\" > \"$0.args\"\n"
           "exec sleep 20\n";
  }
  ::chmod((bin + "/vrk").c_str(), 0700);
  // A name a shell would read as two words and a command.
  const std::string odd = "a b;$(touch pwned).vrk";
  setup.write(odd, kStationScript);
  setup.write("second.vrk", kStationScript);
  // SIMRIG_BIN points vrk-status at the directory holding this vrk.
  StatusProcess st(fx, setup.args(), {"/usr/bin/env", "SIMRIG_BIN=" + bin});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const std::string runs = st.url() + "api/runs";

  // dump escapes the name as a JSON string.
  Answer first = apiCall("POST", runs, json{{"script", odd}}.dump(), bearer());
  ASSERT_EQ(first.status, 201) << first.body.dump();
  std::string args;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::ifstream in(bin + "/vrk.args");
        std::stringstream ss;
        ss << in.rdbuf();
        args = ss.str();
        // The NATS URL is the last line written, so seeing it means the file is complete.
        return args.find("nats://") != std::string::npos;
      },
      10000));
  // The expected script path and working directory use the resolved directory, since the test
  // directory may sit behind a symlink.
  char* real = ::realpath(setup.dir.c_str(), nullptr);
  const std::string root = real;
  std::free(real);
  // Arguments in order: -instance opsc:run, -mid OPS, the script's full path, then the working
  // directory and the NATS URL.
  EXPECT_EQ(args, "-instance\nopsc:run\n-mid\nOPS\n" + root + "/" + odd + "\n" + root + "\n" +
                      fx.hostOption().insert(0, "nats://") + "\n");
  EXPECT_NE(access((setup.dir + "/pwned").c_str(), F_OK), 0) << "a shell read the name";
  EXPECT_NE(access((root + "/pwned").c_str(), F_OK), 0) << "a shell read the name";

  // The first has not logged on: the second would be mistaken for it.
  Answer second = apiCall("POST", runs, R"({"script":"second.vrk"})", bearer());
  // A second start is refused with 409 while the first is still starting, and no second child
  // appears.
  EXPECT_EQ(second.status, 409) << second.body.dump();
  EXPECT_EQ(childrenOf(st.process().pid()), 1u);
  json run = apiCall("GET", runs + "/1", "", bearer()).body;
  EXPECT_EQ(run["state"], "starting");
  EXPECT_TRUE(run["address"].is_null());
  // A stop before the log-on waits for it.
  EXPECT_EQ(apiCall("POST", runs + "/1/stop", "", bearer()).status, 202);
  EXPECT_EQ(apiCall("GET", runs + "/1", "", bearer()).body["stopAsked"], true);
  // Killing the sleeping process ends the run by signal: exitCode null, and the reason names
  // signal 9.
  for (pid_t pid : childPids(st.process().pid())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return apiCall("GET", runs + "/1", "", bearer()).body["state"] == "ended"; }, 10000));
  run = apiCall("GET", runs + "/1", "", bearer()).body;
  EXPECT_TRUE(run["exitCode"].is_null());
  EXPECT_EQ(run["reason"], "ended by signal 9");
  // With the first gone, the next may start.
  EXPECT_EQ(apiCall("POST", runs, R"({"script":"second.vrk"})", bearer()).status, 201);
  // Kills the second run's process so nothing outlives the test.
  for (pid_t pid : childPids(st.process().pid())) ::kill(pid, SIGKILL);
}

// Each case starts vrk-status on loopback with an unreachable -host and expects a given exit code,
// a given stderr fragment and no token in stderr.
TEST(OperatorRun, OptionsThatWouldExposeTheToken) {
  OperatorSetup setup;
  ::chmod(setup.tokenFile.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  } cases[] = {
      {{"--operator", setup.dir, "--token-file", setup.tokenFile}, 1, "others than its owner"},
      {{"--operator", setup.dir, "--listen", "0.0.0.0:0", "--allow-remote"},
       2,
       "needs --tls-cert and --tls-key"},
      {{"--operator", setup.base + "/none"}, 1, "--operator"},
      {{"--token-file", setup.tokenFile}, 2, "--token-file is for --operator"},
      {{"--tls-cert", setup.tokenFile}, 2, "go together"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {std::string(VRK_BIN_DIR) + "/vrk-status", "--listen",
                                     "127.0.0.1:0", "-host", "127.0.0.1:1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A 20 second limit keeps a vrk-status that does not refuse from hanging the test.
    testsupport::RunResult r = testsupport::runProcess(argv, {}, "", 20);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.error << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
  }
}

// Runs the API over https with a self-signed certificate made by openssl; skipped when openssl
// cannot make one.
TEST(OperatorRun, ServesOverTls) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  OperatorSetup setup;
  setup.write("a.vrk", kStationScript);
  const std::string cert = setup.base + "/cert.pem", key = setup.base + "/key.pem";
  testsupport::RunResult made =
      testsupport::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                              {}, "", 60);
  if (made.exitCode != 0) GTEST_SKIP() << "openssl could not make a certificate: " << made.err;
  std::vector<std::string> args = setup.args();
  args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
  StatusProcess st(fx, args);
  std::smatch m;
  const std::string err = st.errors();
  // The page's https URL is taken from vrk-status's stderr.
  ASSERT_TRUE(std::regex_search(err, m, std::regex("page at (https://[^ \n]+)"))) << err;
  const std::string url = m[1];
  const std::string host = url.substr(8, url.size() - 9);

  EXPECT_EQ(apiCall("GET", url + "api/scripts", "", bearer(), true).body.dump(),
            R"({"scripts":["a.vrk"]})");
  // The token is still required over TLS.
  EXPECT_EQ(apiCall("GET", url + "api/scripts", "", {}, true).status, 401);
  Answer login = apiCall("POST", url + "api/login", std::string(R"({"token":")") + kToken + R"("})",
                         {{"Origin", "https://" + host}}, true);
  EXPECT_EQ(login.status, 204);
  // Over TLS the login cookie is marked Secure.
  EXPECT_NE(login.setCookie.find("; Secure"), std::string::npos) << login.setCookie;
  // The page's origin is https now: the http one is another.
  EXPECT_EQ(apiCall("POST", url + "api/login", std::string(R"({"token":")") + kToken + R"("})",
                    {{"Origin", "http://" + host}}, true)
                .status,
            403);
  // No plain http on the same port, and no https without trusting the
  // certificate.
  EXPECT_NE(apiCall("GET", "http://" + host + "/api/scripts", "", bearer()).status, 200);
  // Without anyCertificate the self-signed certificate is not accepted, so no 200 comes back.
  EXPECT_NE(apiCall("GET", url + "api/scripts", "", bearer()).status, 200);
}

// A test's Chromium ends with it. /usr/bin/chromium-headless-shell starts the
// browser as its child, and stopping that script left browsers running, a
// few more with every page test, for the rest of the suite.
TEST(OperatorRun, TheBrowserLeavesNoProcessBehind) {
  // The browser's profile option, used to find any of its processes by command line.
  std::string ownProfile;  // any process of its Chromium names it
  {
    Browser browser;
    if (!browser.installed()) {
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(browser.ok()) << "no DevTools connection to chromium";
    ownProfile = "--user-data-dir=" + browser.profile();
    // A nonzero result means a process with this profile option is running.
    ASSERT_NE(testsupport::findProcess("", ownProfile), 0);
  }
  // After the browser object goes out of scope, every process carrying its profile must be gone
  // within 10 seconds.
  EXPECT_TRUE(
      testsupport::waitFor([&] { return testsupport::findProcess("", ownProfile) == 0; }, 10000))
      << "process " << testsupport::findProcess("", ownProfile) << " of its Chromium still runs";
}

// Drives the operator page in a headless browser through login, start, watching and stop.
TEST(OperatorRun, ThePageStartsWatchesAndStopsARun) {
  Browser browser;
  if (!browser.installed()) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  }
  ASSERT_TRUE(browser.ok()) << "no DevTools connection to chromium";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  OperatorSetup setup;
  setup.write("station.vrk", kStationScript);
  StatusProcess st(fx, setup.args(), kNoExitPause);
  ASSERT_FALSE(st.url().empty()) << st.errors();

  browser.command("Page.enable", json::object());
  browser.command("Page.navigate", {{"url", st.url()}});
  // Waits for the page to show its login form.
  ASSERT_TRUE(browser.waitFor("!document.getElementById('op-login').hidden", 20000))
      << "the page did not ask for the token";
  // Fills in the token and submits the form as a user would.
  browser.eval(std::string("document.getElementById('op-token').value = '") + kToken +
               "'; document.getElementById('op-login').requestSubmit(); true");
  // The script list appearing shows the login succeeded.
  ASSERT_TRUE(browser.waitFor(
      "[...document.querySelectorAll('#op-scripts option')].map(o => o.value).join() == "
      "'station.vrk'",
      20000))
      << browser.eval("document.getElementById('op-panel').innerText");
  // The login is in a cookie the page's scripts cannot read.
  EXPECT_EQ(browser.eval("document.cookie"), "");
  // The page clears the token field after login.
  EXPECT_EQ(browser.eval("document.getElementById('op-token').value"), "");

  // Starts a run of the selected script.
  browser.eval("document.getElementById('op-start').click(); true");
  const std::string station = "document.getElementById('op-station').innerText";
  // Steps the model until the station pane shows the action text.
  ASSERT_TRUE(stepUntil(fx,
                        [&] {
                          json text = browser.eval(station);
                          return text.is_string() &&
                                 text.get<std::string>().find("open valve 3") != std::string::npos;
                        }))
      << browser.eval("document.getElementById('op-panel').innerText") << st.errors();
  // The message keeps its trailing newline; the action has none.
  EXPECT_EQ(browser.eval("document.querySelector('#op-station .op-message .tx').textContent"),
            "hello station\n");
  EXPECT_EQ(browser.eval("document.querySelector('#op-station .op-action .tx').textContent"),
            "open valve 3");
  EXPECT_EQ(browser.eval("document.getElementById('op-run-state').textContent"), "running");

  // Stops the run from the page.
  browser.eval("document.getElementById('op-stop').click(); true");
  // The exit code 1 appearing on the page marks the run as ended.
  ASSERT_TRUE(browser.waitFor("document.getElementById('op-exit').textContent == '1'", 20000))
      << browser.eval("document.getElementById('op-panel').innerText");
  EXPECT_EQ(browser.eval("document.getElementById('op-run-state').textContent"), "ended");
  EXPECT_EQ(browser.eval("document.getElementById('op-reason').textContent"),
            "vrk: Execution stopped - aborting!");
}

}  // namespace
