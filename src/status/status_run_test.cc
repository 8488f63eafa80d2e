// vrk-status as the status display of real vrk runs: a private nats-server,
// simrig-model in step mode, the real vrk, and vrk-status on a free loopback
// port. The test reads the state the way a browser does (HTTP and the
// WebSocket) and, when chromium is installed, looks at the page itself.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "run_fixture.h"

namespace {

// The fixture's peers without its own status display: vrk-status is the one.
testsupport::RunOptions noDisplay() {
  testsupport::RunOptions o;
  o.statusDisplay = false;
  return o;
}


using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::RunFixture;

// One status display of the fixture's network, serving on a free port.
class StatusProcess {
 public:
  explicit StatusProcess(const RunFixture& fx, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {std::string(VRK_BIN_DIR) + "/vrk-status", "-host", fx.hostOption(),
                                     "-instance", "sim:run", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"SIMRIG_NATS_URL", ""}, {"SIMRIG_INSTANCE", ""},
                                                 {"SIMRIG_NATS_CREDS", ""}, {"SIMRIG_NATS_TOKEN", ""},
                                                 {"SIMRIG_NATS_USER", ""}, {"SIMRIG_NATS_PASSWORD", ""},
                                                 {"SIMRIG_NATS_CA", ""}});
    testsupport::waitFor([&] { return proc_->errorOutput().find("page at http") != std::string::npos; },
                         20000);
    std::smatch m;
    std::string err = proc_->errorOutput();
    if (std::regex_search(err, m, std::regex("page at (http://[^ \n]+)"))) url_ = m[1];
  }
  const std::string& url() const { return url_; }
  std::string errors() const { return proc_->errorOutput(); }
  BackgroundProcess& process() { return *proc_; }

 private:
  std::unique_ptr<BackgroundProcess> proc_;
  std::string url_;
};

// GET with libsoup; the status and body, or -1 when nothing answered.
std::pair<int, std::string> httpGet(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  for (auto& [k, v] : headers) soup_message_headers_replace(soup_message_get_request_headers(msg), k.c_str(), v.c_str());
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, &err);
  std::pair<int, std::string> out{-1, ""};
  if (body) {
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(body, &n));
    out = {static_cast<int>(soup_message_get_status(msg)), std::string(d, n)};
    g_bytes_unref(body);
  }
  if (err) g_error_free(err);
  g_object_unref(msg);
  g_object_unref(session);
  return out;
}

json state(const StatusProcess& st) {
  auto [code, body] = httpGet(st.url() + "state.json");
  if (code != 200) return json();
  return json::parse(body, nullptr, false);
}

// The newest run of the state, or null.
json lastRun(const StatusProcess& st) {
  json s = state(st);
  if (!s.is_object() || s["runs"].empty()) return json();
  return s["runs"].back();
}

// The first text message a WebSocket gets; `origin` empty: none sent. Once
// it has come, `reply` (when not empty) is sent back, as the page sends its
// requests.
std::string firstSocketMessage(const std::string& url, const std::string& origin, std::string& error,
                               const std::string& reply = "") {
  std::string wsUrl = "ws" + url.substr(4) + "ws";
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", wsUrl.c_str());
  if (!origin.empty()) soup_message_headers_replace(soup_message_get_request_headers(msg), "Origin", origin.c_str());
  struct Ctx {
    SoupWebsocketConnection* conn = nullptr;
    std::string text, error;
    bool done = false;
  } ctx;
  soup_session_websocket_connect_async(
      session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        GError* e = nullptr;
        c->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &e);
        if (!c->conn) {
          c->error = e ? e->message : "connect failed";
          if (e) g_error_free(e);
          c->done = true;
          return;
        }
        g_signal_connect(c->conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer q) {
                           auto* c2 = static_cast<Ctx*>(q);
                           gsize n = 0;
                           auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                           if (!c2->done) c2->text.assign(d, n);
                           c2->done = true;
                         }),
                         c);
      },
      &ctx);
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!ctx.done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  if (ctx.conn && !reply.empty() && !ctx.text.empty()) {
    soup_websocket_connection_send_text(ctx.conn, reply.c_str());
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  }
  if (ctx.conn) {
    g_signal_handlers_disconnect_by_data(ctx.conn, &ctx);
    soup_websocket_connection_close(ctx.conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    g_object_unref(ctx.conn);
  }
  g_object_unref(msg);
  g_object_unref(session);
  error = ctx.done ? ctx.error : "no answer";
  return ctx.text;
}

std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// What a headless browser shows: the page's DOM after it has had time to
// connect and draw, and optionally a screenshot.
testsupport::RunResult browse(const std::string& browser, const std::string& url, const std::string& mode) {
  std::string profile = testsupport::makeTempDir("vrk-status-chromium");
  return testsupport::runProcess({browser, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                                  "--window-size=1400,1200", "--virtual-time-budget=4000", mode, url},
                                 {}, "", 90);
}

// Steps simulation time `seconds` at a time until `done` holds for the
// newest run; false after `maxSteps`.
bool stepUntil(RunFixture& fx, const StatusProcess& st, const std::function<bool(const json&)>& done,
               double seconds, int maxSteps) {
  auto holds = [&] {
    json r = lastRun(st);
    return r.is_object() && done(r);
  };
  for (int i = 0; i < maxSteps; ++i) {
    if (testsupport::waitFor(holds, 400)) return true;
    if (!fx.step(seconds) || !fx.waitForTimeQuery()) return false;
  }
  return testsupport::waitFor(holds, 5000);
}

const char* kScript =
    "message(\"hello <b>&amp;\")\n"
    "ramp({tank.level}, 3, 4, 2)\n"
    "at ([5])\n"
    "  message(\"fired\")\n"
    "end\n"
    "at ([30])\n"
    "  message(\"late\")\n"
    "end\n";

TEST(StatusRun, ARunAsTheBrowserSeesIt) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  ASSERT_TRUE(fx.startVrk(kScript));

  // The first block fires at 5 s; the second waits for 30 s and keeps the
  // run alive meanwhile.
  ASSERT_TRUE(stepUntil(fx, st, [](const json& r) {
    return r["timed"].size() == 2 && !r["timed"][0]["firedSim"].is_null() && r["currentLine"] == 4 &&
           r["outputs"].size() == 2 && !r["samples"].empty();
  }, 1.0, 20)) << lastRun(st).dump(1) << fx.report() << st.errors();
  json r = lastRun(st);
  EXPECT_EQ(r["script"], "s.vrk");
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["listing"].size(), 8u);
  EXPECT_EQ(r["outputs"][0]["text"], "hello <b>&amp;\n");
  EXPECT_EQ(r["outputs"][1]["text"], "fired\n");
  EXPECT_EQ(r["fired"].dump(), "[3]");
  EXPECT_TRUE(r["timed"][1]["firedSim"].is_null());
  EXPECT_EQ(r["ramps"].dump().find("\"done\":true") != std::string::npos, true) << r["ramps"].dump();
  EXPECT_EQ(r["ramps"][0]["steps"], 2);
  // What the run waits for: only the late block, after the main sequence.
  EXPECT_EQ(r["waits"].dump(), R"([{"kind":"at block","line":6}])");
  EXPECT_EQ(r["mainEnded"], true);
  EXPECT_EQ(r["trendNames"].dump(), "[\"tank.level\"]");
  EXPECT_GE(r["samples"]["tank.level"].size(), 1u);

  // The WebSocket's first message is the whole state; a page from another
  // origin is refused.
  std::string error;
  std::string first = firstSocketMessage(st.url(), "", error);
  json snap = json::parse(first, nullptr, false);
  ASSERT_TRUE(snap.is_object()) << error << first;
  EXPECT_EQ(snap["type"], "snapshot");
  EXPECT_EQ(snap["runs"].back()["currentLine"], 4);
  EXPECT_EQ(firstSocketMessage(st.url(), "http://evil.example", error), "");
  EXPECT_NE(error, "");
  EXPECT_EQ(httpGet(st.url() + "state.json", {{"Host", "evil.example:8765"}}).first, 403);
  EXPECT_EQ(httpGet(st.url() + "nothing").first, 404);

  std::string browser = chromium();
  if (browser.empty()) {
    std::printf("chromium is not installed (scripts/install-deps.sh installs it): the page itself is not checked\n");
  } else {
    auto dom = browse(browser, st.url(), "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    // The running line, the fired block, the output, escaped as text.
    EXPECT_TRUE(std::regex_search(dom.out, std::regex(R"(<div class="line ran current" data-line="4"[^>]*>.*message\("fired"\))")))
        << dom.out;
    EXPECT_TRUE(std::regex_search(dom.out, std::regex(R"(<div class="line ran fired" data-line="3"[^>]*>.*at \(\[5\]\))")))
        << dom.out;
    EXPECT_TRUE(std::regex_search(dom.out, std::regex(R"(<div class="line timed" data-line="6")"))) << dom.out;
    EXPECT_NE(dom.out.find("<span class=\"x\">hello &lt;b&gt;&amp;amp;</span>"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("<span class=\"x\">fired</span>"), std::string::npos);
    EXPECT_NE(dom.out.find("<tr class=\"fired\"><td>3</td>"), std::string::npos);
    EXPECT_NE(
        dom.out.find(
            "<p id=\"waits-head\">The main sequence has ended; the run goes on while "
            "these are pending:</p><ul id=\"waits\"><li class=\"wait\">line 6: at block</li></ul>"),
        std::string::npos)
        << dom.out;
    EXPECT_NE(dom.out.find("data-conn=\"live\""), std::string::npos);
  }

  // The run ends; its end is on the page.
  ASSERT_TRUE(stepUntil(fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 10))
      << lastRun(st).dump(1) << fx.report();
  auto outcome = fx.finish();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(lastRun(st)["endReason"], "run end");
  if (!browser.empty()) {
    auto dom = browse(browser, st.url(), "--dump-dom");
    EXPECT_NE(dom.out.find("ended \xe2\x80\x94 run end"), std::string::npos) << dom.out;
    if (const char* shot = std::getenv("VRK_STATUS_SCREENSHOT")) {
      auto r2 = browse(browser, st.url(), std::string("--screenshot=") + shot);
      EXPECT_EQ(r2.exitCode, 0) << r2.err;
    }
  }
}

// The points of the trend plot's line for the first variable: the
// `points` of the polyline in the trends picture, as x,y pairs.
std::vector<std::pair<double, double>> trendPoints(const std::string& dom) {
  std::vector<std::pair<double, double>> out;
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex(R"re(<svg id="trends"[^>]*>[\s\S]*?<polyline points="([^"]*)")re"))) return out;
  std::string pts = m[1];
  std::regex pair(R"((-?[0-9.]+),(-?[0-9.]+))");
  for (auto it = std::sregex_iterator(pts.begin(), pts.end(), pair); it != std::sregex_iterator(); ++it) {
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return out;
}

// The row of the ramps table for the ramp on `line`, as the page prints it:
// "line|state|steps".
std::string rampRow(const std::string& dom, int line) {
  std::smatch m;
  std::regex row("<table id=\"ramps\">[\\s\\S]*?<tr class=\"(running|done)\"><td>" + std::to_string(line) +
                 "</td><td>([a-z]+)</td><td>([0-9]+)</td>");
  if (!std::regex_search(dom, m, row)) return "";
  return std::to_string(line) + "|" + std::string(m[2]) + "|" + std::string(m[3]) +
         (m[1] == m[2] ? "" : " (row class " + std::string(m[1]) + ")");
}

// A ramp while it runs and after it is done, and the trend of the variable
// it moves, sampled four times a second while the model is stepped.
TEST(StatusRun, ARampAndATrendAsTheBrowserSeesThem) {
#if defined(__SANITIZE_ADDRESS__)
  // The page is dumped after a fixed budget of browser time; an instrumented
  // vrk-status is too slow to have sent the trend by then. The other browser
  // tests run here too; this one runs in the plain build.
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  // The trend period is set the way the page sets it: over the WebSocket.
  std::string error;
  ASSERT_NE(firstSocketMessage(st.url(), "", error, R"({"type":"trend-period","ms":250})"), "") << error;
  ASSERT_TRUE(testsupport::waitFor([&] { return state(st)["trendPeriodMs"] == 250; }, 5000))
      << state(st).dump(1);
  EXPECT_TRUE(state(st)["updatesSent"].is_number_unsigned()) << state(st).dump(1);
  ASSERT_TRUE(fx.startVrk("ramp({tank.level}, 10, 10, 1)\nwait(30)\nmessage(\"done\")\n"));

  // Samples at several simulation times, with the ramp half-way.
  auto distinctTimes = [](const json& samples) {
    std::set<double> t;
    for (auto& p : samples) t.insert(p[0].get<double>());
    return t.size();
  };
  ASSERT_TRUE(stepUntil(fx, st, [&](const json& r) {
    return r["ramps"].size() == 1 && r["ramps"][0]["steps"] >= 4 && distinctTimes(r["samples"]["tank.level"]) >= 4;
  }, 1.0, 20)) << lastRun(st).dump(1) << fx.report() << st.errors();
  json r = lastRun(st);
  ASSERT_EQ(r["ramps"][0]["done"], false) << r["ramps"].dump();
  const int steps = r["ramps"][0]["steps"];
  const json samples = r["samples"]["tank.level"];
  auto dom = browse(browser, st.url(), "--dump-dom");
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  EXPECT_EQ(rampRow(dom.out, 1), "1|running|" + std::to_string(steps)) << dom.out;
  // The listing marks the running ramp with an arrow.
  EXPECT_TRUE(std::regex_search(dom.out, std::regex("<div class=\"line[^\"]*\" data-line=\"1\"[^>]*><span class=\"no\">1</span><span class=\"mk\">\xe2\x86\x97</span>")))
      << dom.out;
  // One plotted point per sample the page was sent, at as many places
  // along the time axis as there were simulation times, rising with the
  // ramp.
  auto pts = trendPoints(dom.out);
  EXPECT_GE(pts.size(), samples.size()) << dom.out;
  std::set<double> xs;
  for (auto& p : pts) xs.insert(p.first);
  EXPECT_GE(xs.size(), 4u) << dom.out;
  if (pts.size() >= 2) {
    EXPECT_LT(pts.back().second, pts.front().second) << "the line does not rise: " << dom.out;
  }
  // The legend shows the newest value.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex(R"(<span>tank\.level = (-?[0-9.]+)</span>)"))) << dom.out;
  EXPECT_NEAR(std::stod(m[1]), lastRun(st)["samples"]["tank.level"].back()[1].get<double>(), 1e-3);

  // The ramp ends with its tenth step, the end value.
  ASSERT_TRUE(stepUntil(fx, st, [](const json& r) { return r["ramps"][0]["done"] == true; }, 1.0, 15))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(lastRun(st)["ramps"][0]["steps"], 10);
  dom = browse(browser, st.url(), "--dump-dom");
  EXPECT_EQ(rampRow(dom.out, 1), "1|done|10") << dom.out;
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex(R"(<span>tank\.level = (-?[0-9.]+)</span>)"))) << dom.out;
  EXPECT_EQ(std::string(m[1]), "10") << dom.out;

  ASSERT_TRUE(stepUntil(fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 6))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(fx.finish().exitCode, 0);
}

// Runs that end without a run end: vrk logs off (stop message), or simply
// vanishes (abort), and the display notices it leaving the network.
TEST(StatusRun, RunsThatEndAbnormally) {
  struct Case {
    const char* script;
    bool stop;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"message(\"x\")\nwhen (0)\nend\n", true,
       "vrk logged off without a run end (stopped, or the model was lost)"},
      {"message(\"x\")\nabort\n", false, "vrk left the network without a run end"},
  };
  for (const auto& c : cases) {
    RunFixture fx(noDisplay());
    ASSERT_TRUE(fx.ok()) << fx.error();
    StatusProcess st(fx);
    ASSERT_FALSE(st.url().empty()) << st.errors();
    ASSERT_TRUE(fx.startVrk(c.script));
    ASSERT_TRUE(testsupport::waitFor([&] {
      json r = lastRun(st);
      return r.is_object() && r["outputs"].size() == 1;
    }, 20000)) << fx.report();
    if (c.stop) fx.sendStop();
    fx.finish();
    EXPECT_TRUE(testsupport::waitFor([&] { return lastRun(st)["state"] == "abnormal"; }, 10000))
        << c.script << lastRun(st).dump(1);
    EXPECT_EQ(lastRun(st)["endReason"], c.reason) << c.script;
  }
}

TEST(StatusRun, ListensOnLoopbackUnlessToldOtherwise) {
  auto r = testsupport::runProcess({std::string(VRK_BIN_DIR) + "/vrk-status", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("add --allow-remote"), std::string::npos) << r.err;
}

}  // namespace

// A page reloaded all day, or a script that polls state.json, opens a
// connection per request: memory must not grow with their number.
TEST(StatusRun, ManyRequestsDoNotGrowMemory) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int pid = st.process().pid();
  auto poll = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(httpGet(st.url() + "state.json").first, 200);
  };
  poll(300);  // the allocator's pools fill up first
  long before = testsupport::vmRssKb(pid);
  poll(3000);
  long after = testsupport::vmRssKb(pid);
  ASSERT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // A leak of one socket object per connection (about 350 bytes) shows as
  // about 1 MB here.
  EXPECT_LT(after - before, 400) << "VmRSS " << before << " kB, " << after << " kB after 3000 requests";
#endif
}
