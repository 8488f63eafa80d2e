// vrk-status as the status display of real vrk runs: a private nats-server,
// simrig-model in step mode, the real vrk, and vrk-status on a free loopback
// port. The test reads the state the way a browser does (HTTP and the
// WebSocket) and, when chromium is installed, looks at the page itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nats_connection.h"
#include "platform/peer.h"
#include "process.h"
#include "run_fixture.h"
#include "status/browser_test_support.h"
#include "status/status_test_support.h"

namespace {

using namespace statustest;

// What a headless browser shows: the page's DOM after it has had time to
// connect and draw, and optionally a screenshot. Every caller expects a run
// on the page; the browser's virtual time does not wait for the socket, so
// on a loaded machine the page can be dumped live but before the snapshot
// has arrived. Such a dump is taken again, a few times at most. The DOM
// comes from this process's Chromium, in a fresh context of its own, the
// way `chromium --dump-dom` prints it; the command line is left for a
// screenshot, and for a Chromium that did not start over DevTools.
testsupport::RunResult browse(const std::string& browser, const std::string& url,
                              const std::string& mode) {
  testsupport::RunResult r;
  for (int attempt = 0; attempt < 4; ++attempt) {
    PageChromium* chromium = mode == "--dump-dom" ? PageChromium::get() : nullptr;
    if (chromium) {
      Browser page(*chromium, url, 1400, 1200);
      std::optional<std::string> dom;
      std::string why = "no DevTools connection";
      if (page.ok()) dom = page.dumpDom(4000, why);
      r = testsupport::RunResult();
      r.exitCode = dom ? 0 : 1;
      r.out = dom ? *dom + "\n" : "";
      if (!dom) {
        r.err += "no DOM of " + url + " from the page Chromium: " + why + "\n";
        std::fprintf(stderr, "%s", r.err.c_str());
      }
    } else {
      std::string profile = testsupport::makeTempDir("vrk-status-chromium");
      r = testsupport::runProcess(
          {browser, "--headless", "--no-sandbox", "--disable-gpu",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--user-data-dir=" + profile, "--window-size=1400,1200",
           "--virtual-time-budget=4000", mode, url},
          {{"TMPDIR", profile}}, "", 90);
    }
    if (mode != "--dump-dom" || r.exitCode != 0 ||
        r.out.find("<main id=\"run\" hidden") == std::string::npos) {
      break;
    }
  }
  return r;
}

// Steps simulation time `seconds` at a time until `done` holds for the
// newest run; false after `maxSteps`.
bool stepUntil(RunFixture& fx, const StatusProcess& st,
               const std::function<bool(const json&)>& done, double seconds, int maxSteps) {
  auto holds = [&] {
    json r = lastRun(st);
    return r.is_object() && done(r);
  };
  for (int i = 0; i < maxSteps; ++i) {
    if (testsupport::waitFor(holds, 400)) return true;
    // A run that has just ended asks for no more time: the state it ended
    // in may still be on its way to the board.
    if (!fx.step(seconds) || !fx.waitForTimeQuery()) break;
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
  ASSERT_TRUE(stepUntil(
      fx, st,
      [](const json& r) {
        return r["timed"].size() == 2 && !r["timed"][0]["firedSim"].is_null() &&
               r["currentLine"] == 4 && r["outputs"].size() == 2 && !r["samples"].empty();
      },
      1.0, 20))
      << lastRun(st).dump(1) << fx.report() << st.errors();
  json r = lastRun(st);
  EXPECT_EQ(r["script"], "s.vrk");
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["listing"].size(), 8u);
  EXPECT_EQ(r["outputs"][0]["text"], "hello <b>&amp;\n");
  EXPECT_EQ(r["outputs"][1]["text"], "fired\n");
  EXPECT_EQ(r["fired"].dump(), "[3]");
  EXPECT_TRUE(r["timed"][1]["firedSim"].is_null());
  EXPECT_EQ(r["ramps"].dump().find("\"done\":true") != std::string::npos, true)
      << r["ramps"].dump();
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

  std::string browser = chromiumPath();
  if (browser.empty()) {
    std::printf(
        "chromium is not installed (scripts/install-deps.sh installs it): the page itself is not "
        "checked\n");
  } else {
    auto dom = browse(browser, st.url(), "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    // The running line, the fired block, the output, escaped as text. The
    // marks are the style sheet's pictures, named by an attribute: no
    // character that a browser's fonts might lack.
    EXPECT_TRUE(std::regex_search(
        dom.out, std::regex(R"(<div class="line ran current" data-line="4"[^>]*><span class="no">4)"
                            R"(</span><span class="mk" data-mark="current" title="[^"]+"></span>)"
                            R"(.*message\("fired"\))")))
        << dom.out;
    EXPECT_TRUE(std::regex_search(
        dom.out, std::regex(R"(<div class="line ran fired" data-line="3"[^>]*><span class="no">3)"
                            R"(</span><span class="mk" data-mark="fired" title="[^"]+"></span>)"
                            R"(.*at \(\[5\]\))")))
        << dom.out;
    EXPECT_TRUE(std::regex_search(
        dom.out,
        std::regex(R"(<div class="line timed" data-line="6"[^>]*><span class="no">6)"
                   R"(</span><span class="mk" data-mark="waiting" title="[^"]+"></span>)")))
        << dom.out;
    EXPECT_NE(dom.out.find("<span class=\"x\">hello &lt;b&gt;&amp;amp;</span>"), std::string::npos)
        << dom.out;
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
  ASSERT_TRUE(stepUntil(
      fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 10))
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

// The trend plots uPlot drew, as "unit|names|points" in page order: the
// unit of the plot ("" for none), its variables separated by blanks, and
// how many points uPlot was given. Only plots with their canvas count.
std::vector<std::string> trendPlots(const std::string& dom) {
  std::vector<std::string> out;
  std::regex plot(
      R"re(<div class="trend-plot" data-unit="([^"]*)" data-names="([^"]*)" data-points="([0-9]+)">[\s\S]*?<canvas)re");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), plot); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::string((*it)[1]) + "|" + std::string((*it)[2]) + "|" +
                  std::string((*it)[3]));
  }
  return out;
}

// What the cursor reads for `name` on the page ("" when it reads nothing):
// the text after the name in the reading line.
std::string cursorReading(const std::string& dom, const std::string& name) {
  std::smatch m;
  std::regex read("<span class=\"read\" data-name=\"" +
                  std::regex_replace(name, std::regex(R"([.])"), R"(\.)") +
                  R"re("><b>[^<]*</b> ([^<]*)</span>)re");
  return std::regex_search(dom, m, read) ? std::string(m[1]) : "";
}

// The row of the ramps table for the ramp on `line`, as the page prints it:
// "line|state|steps".
std::string rampRow(const std::string& dom, int line) {
  std::smatch m;
  std::regex row("<table id=\"ramps\">[\\s\\S]*?<tr class=\"(running|done)\"><td>" +
                 std::to_string(line) + "</td><td>([a-z]+)</td><td>([0-9]+)</td>");
  if (!std::regex_search(dom, m, row)) return "";
  return std::to_string(line) + "|" + std::string(m[2]) + "|" + std::string(m[3]) +
         (m[1] == m[2] ? "" : " (row class " + std::string(m[1]) + ")");
}

// A ramp while it runs and after it is done, and the trend of the variable
// it moves, sampled four times a second while the model is stepped.
TEST(StatusRun, ARampAndATrendAsTheBrowserSeesThem) {
#if defined(VRK_SANITIZED)
  // The page is dumped after a fixed budget of browser time; an instrumented
  // vrk-status is too slow to have sent the trend by then. The other browser
  // tests run here too; this one runs in the plain build.
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  std::string browser = chromiumPath();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  // The trend period is set the way the page sets it: over the WebSocket.
  std::string error;
  ASSERT_NE(firstSocketMessage(st.url(), "", error, R"({"type":"trend-period","ms":250})"), "")
      << error;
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
  ASSERT_TRUE(stepUntil(
      fx, st,
      [&](const json& r) {
        return r["ramps"].size() == 1 && r["ramps"][0]["steps"] >= 4 &&
               distinctTimes(r["samples"]["tank.level"]) >= 4;
      },
      1.0, 20))
      << lastRun(st).dump(1) << fx.report() << st.errors();
  json r = lastRun(st);
  ASSERT_EQ(r["ramps"][0]["done"], false) << r["ramps"].dump();
  const int steps = r["ramps"][0]["steps"];
  const json samples = r["samples"]["tank.level"];
  auto dom = browse(browser, st.url(), "--dump-dom");
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  EXPECT_EQ(rampRow(dom.out, 1), "1|running|" + std::to_string(steps)) << dom.out;
  // The listing marks the running ramp (with the style sheet's arrow).
  EXPECT_TRUE(std::regex_search(
      dom.out, std::regex("<div class=\"line[^\"]*\" data-line=\"1\"[^>]*><span "
                          "class=\"no\">1</span><span class=\"mk\" data-mark=\"ramp\" "
                          "title=\"[^\"]+\"></span>")))
      << dom.out;
  // One plot, drawn by uPlot, with a point at each simulation time the page
  // was sent a sample for; the cursor reads the trend rising with the ramp.
  auto plots = trendPlots(dom.out);
  ASSERT_EQ(plots.size(), 1u) << dom.out;
  const std::string points = plots[0].substr(plots[0].rfind('|') + 1);
  EXPECT_GE(std::stoul(points), distinctTimes(samples)) << dom.out;
  EXPECT_GE(std::stoul(points), 4u) << dom.out;
  auto readAt = [&](const json& sample) {
    auto page = browse(browser, st.url() + "#cursor=" + sample[0].dump(), "--dump-dom");
    std::string v = cursorReading(page.out, "tank.level");
    return v.empty() ? -1e9 : std::stod(v);
  };
  const double first = readAt(samples.front()), last = readAt(samples.back());
  // The model's time stands between steps, so a sample taken after vrk's
  // ramp step at that time may follow one taken before it: the value the
  // board settled on for a time is what the page must read there.
  const json settled = lastRun(st)["samples"]["tank.level"];
  auto settledAt = [&](const json& sample) {
    double v = sample[1].get<double>();
    for (const auto& p : settled) {
      if (p[0] == sample[0]) v = p[1].get<double>();
    }
    return v;
  };
  EXPECT_NEAR(first, settledAt(samples.front()), 1e-3);
  EXPECT_NEAR(last, settledAt(samples.back()), 1e-3);
  EXPECT_LT(first, last) << "the trend does not rise";
  // The legend shows the newest value.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(dom.out, m, std::regex(R"(<span>tank\.level = (-?[0-9.]+)</span>)")))
      << dom.out;
  EXPECT_NEAR(std::stod(m[1]), lastRun(st)["samples"]["tank.level"].back()[1].get<double>(), 1e-3);

  // The ramp ends with its tenth step, the end value.
  ASSERT_TRUE(stepUntil(
      fx, st, [](const json& r) { return r["ramps"][0]["done"] == true; }, 1.0, 15))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(lastRun(st)["ramps"][0]["steps"], 10);
  dom = browse(browser, st.url(), "--dump-dom");
  EXPECT_EQ(rampRow(dom.out, 1), "1|done|10") << dom.out;
  ASSERT_TRUE(
      std::regex_search(dom.out, m, std::regex(R"(<span>tank\.level = (-?[0-9.]+)</span>)")))
      << dom.out;
  EXPECT_EQ(std::string(m[1]), "10") << dom.out;

  ASSERT_TRUE(stepUntil(
      fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 6))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(fx.finish().exitCode, 0);
}

// Trends people can read: one plot per unit with the unit shown, a text
// variable as a state strip, a cursor that reads every trend at a time,
// and history from the run's start on a page opened later. Then the run
// downloaded over HTTP, as JSON and as CSV.
TEST(StatusRun, TrendsWithUnitsStatesACursorAndExports) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  testsupport::RunOptions o = noDisplay();
  o.modelToml =
      "name = \"units\"\n"
      "[[variable]]\nname = \"level\"\ntype = \"real\"\nvalue = 1.0\nunit = \"m\"\nmin = 0.0\n"
      "max = 8.0\n"
      "[[variable]]\nname = \"flow.in\"\ntype = \"real\"\nvalue = 0.0\nunit = \"m3/h\"\n"
      "[[variable]]\nname = \"flow.out\"\ntype = \"real\"\nvalue = 0.0\nunit = \"m3/h\"\n"
      "[[variable]]\nname = \"speed\"\ntype = \"real\"\nvalue = 0.0\nunit = \"rpm\"\n"
      "[[variable]]\nname = \"mode\"\ntype = \"string\"\nvalue = \"stopped\"\n";
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  ASSERT_EQ(socketExchange(st.url(), R"({"type":"trend-period","ms":250})").size(), 2u);
  ASSERT_TRUE(
      fx.startVrk("{mode} = \"filling\"\nramp({speed}, 100, 4, 1)\n{flow.in} = 2\n{flow.out} = 1\n"
                  "{level} = 3\nwait(5)\n{mode} = \"holding\"\nwait(30)\n"));
  // No page is open: vrk-status samples from the run's start all the same,
  // before simulation time has moved at all.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        json r = lastRun(st);
        return r.is_object() && r["state"] == "running" && r["samples"].contains("speed") &&
               r["states"].contains("mode") && r.contains("vars") && r["vars"].size() == 5;
      },
      20000))
      << lastRun(st).dump(1) << fx.report() << st.errors();
  json r = lastRun(st);
  EXPECT_EQ(r["samples"]["speed"][0][0], r["startSim"]) << r.dump(1);
  EXPECT_EQ(
      r["vars"].dump(),
      R"({"flow.in":{"unit":"m3/h"},"flow.out":{"unit":"m3/h"},"level":{"max":8.0,"min":0.0,"unit":"m"},)"
      R"("mode":{},"speed":{"unit":"rpm"}})");
  ASSERT_TRUE(stepUntil(
      fx, st,
      [](const json& r) {
        return !r["states"]["mode"].empty() && r["states"]["mode"].back()[1] == "holding" &&
               r["samples"]["speed"].back()[1] == 100;
      },
      1.0, 20))
      << lastRun(st).dump(1) << fx.report();
  r = lastRun(st);
  const double start = r["startSim"], late = r["samples"]["speed"].back()[0];

  std::string browser = chromiumPath();
  if (browser.empty()) {
    std::printf("chromium is not installed: the page itself is not checked\n");
  } else {
    // Opened now, the page still has the trends from the start: the cursor
    // at the start reads the first values, later the values then.
    auto early = browse(browser, st.url() + "#cursor=" + json(start).dump(), "--dump-dom");
    ASSERT_EQ(early.exitCode, 0) << early.err;
    EXPECT_EQ(cursorReading(early.out, "speed"), "0 rpm") << early.out;
    auto dom = browse(browser, st.url() + "#cursor=" + json(late).dump(), "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    EXPECT_EQ(cursorReading(dom.out, "speed"), "100 rpm") << dom.out;
    EXPECT_EQ(cursorReading(dom.out, "flow.in"), "2 m3/h") << dom.out;
    EXPECT_EQ(cursorReading(dom.out, "mode"), "holding") << dom.out;
    // One plot per unit, in the order the listing names the variables, the
    // two flows together on one scale; the unit over each plot.
    auto plots = trendPlots(dom.out);
    ASSERT_EQ(plots.size(), 3u) << dom.out;
    EXPECT_EQ(plots[0].substr(0, plots[0].rfind('|')), "rpm|speed");
    EXPECT_EQ(plots[1].substr(0, plots[1].rfind('|')), "m3/h|flow.in flow.out");
    EXPECT_EQ(plots[2].substr(0, plots[2].rfind('|')), "m|level");
    EXPECT_NE(dom.out.find("<span class=\"trend-unit\">m3/h</span>"), std::string::npos);
    EXPECT_NE(dom.out.find("model limits: level 0 to 8 m"), std::string::npos) << dom.out;
    // The text variable is a strip of its values, not a plot.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        dom.out, m, std::regex(R"re(<div class="strip" data-name="mode">[\s\S]*?</div></div>)re")))
        << dom.out;
    const std::string strip = m[0];
    EXPECT_NE(strip.find(">holding</span>"), std::string::npos) << strip;
    EXPECT_NE(strip.find(">filling</span>"), std::string::npos) << strip;
    EXPECT_NE(dom.out.find("<span>mode = holding</span>"), std::string::npos) << dom.out;
    // The downloads of the run, and uPlot's licence, from the page's own
    // resources.
    EXPECT_NE(dom.out.find("href=\"runs/" + std::to_string(r["id"].get<int>()) +
                           "/trends.csv\" download=\"\""),
              std::string::npos)
        << dom.out;
    auto licence = httpGet(st.url() + "vendor/uPlot-LICENSE.txt");
    EXPECT_EQ(licence.first, 200);
    EXPECT_NE(licence.second.find("The MIT License"), std::string::npos);
  }

  ASSERT_TRUE(stepUntil(
      fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 6))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(fx.finish().exitCode, 0);
  r = lastRun(st);
  const std::string id = std::to_string(r["id"].get<int>());
  // The JSON export is the run as state.json has it.
  auto exported = httpGet(st.url() + "runs/" + id + "/export.json");
  ASSERT_EQ(exported.first, 200);
  json run = json::parse(exported.second, nullptr, false)["run"];
  r.erase("full");
  EXPECT_EQ(run, r);
  // The CSV: the header with the units, a row per sampling time, the last
  // one with the values the run ended with.
  auto csv = httpGet(st.url() + "runs/" + id + "/trends.csv");
  ASSERT_EQ(csv.first, 200);
  std::vector<std::string> rows;
  std::stringstream lines(csv.second);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  std::set<double> times;
  for (const char* n : {"level", "flow.in", "flow.out", "speed"}) {
    for (auto& p : r["samples"][n]) times.insert(p[0].get<double>());
  }
  for (auto& p : r["states"]["mode"]) times.insert(p[0].get<double>());
  ASSERT_EQ(rows.size(), times.size() + 1) << csv.second;
  EXPECT_EQ(rows[0], "sim,mode,speed [rpm],flow.in [m3/h],flow.out [m3/h],level [m]");
  EXPECT_TRUE(std::regex_match(rows.back(), std::regex("[0-9.]+,holding,100,2,1,3")))
      << rows.back();
  EXPECT_EQ(
      httpGet(st.url() + "runs/" + std::to_string(r["id"].get<int>() + 1) + "/trends.csv").first,
      404);
}

// A run started by another's execute stands under it, and the page follows
// the run a person started, not its newest child.
TEST(StatusRun, RunsStartedByExecuteAsATree) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  fx.writeFile("child.vrk", "message(\"child here\")\n");
  ASSERT_TRUE(fx.startVrk("message(\"parent here\")\nexecute(\"child.vrk\")\nwait(20)\n"));
  auto both = [&] {
    json s = state(st);
    return s.is_object() && s["runs"].size() == 2 && s["runs"][1]["state"] == "ended";
  };
  ASSERT_TRUE(testsupport::waitFor(both, 20000)) << state(st).dump(1) << fx.report();
  json s = state(st);
  const int parent = s["runs"][0]["id"], child = s["runs"][1]["id"];
  EXPECT_EQ(s["runs"][0]["script"], "s.vrk");
  EXPECT_FALSE(s["runs"][0].contains("parent"));
  EXPECT_EQ(s["runs"][1]["script"], "child.vrk");
  EXPECT_EQ(s["runs"][1]["parent"], parent) << s.dump(1);

  std::string browser = chromiumPath();
  if (!browser.empty()) {
    auto dom = browse(browser, st.url(), "--dump-dom");
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    EXPECT_NE(
        dom.out.find("<button class=\"selected\" data-run=\"" + std::to_string(parent) + "\">"),
        std::string::npos)
        << dom.out;
    EXPECT_NE(dom.out.find("<button class=\" child\" data-run=\"" + std::to_string(child) +
                           "\" data-parent=\"" + std::to_string(parent) + "\""),
              std::string::npos)
        << dom.out;
    EXPECT_NE(dom.out.find("<span class=\"x\">parent here</span>"), std::string::npos) << dom.out;
  }
  for (int i = 0; i < 6 && state(st)["runs"][0]["state"] != "ended"; ++i) {
    if (!fx.step(10.0) || !fx.waitForTimeQuery()) break;
    testsupport::waitFor([&] { return state(st)["runs"][0]["state"] == "ended"; }, 400);
  }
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
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          json r = lastRun(st);
          return r.is_object() && r["outputs"].size() == 1;
        },
        20000))
        << fx.report();
    if (c.stop) fx.sendStop();
    fx.finish();
    EXPECT_TRUE(testsupport::waitFor([&] { return lastRun(st)["state"] == "abnormal"; }, 10000))
        << c.script << lastRun(st).dump(1);
    EXPECT_EQ(lastRun(st)["endReason"], c.reason) << c.script;
  }
}

TEST(StatusRun, OffersLineBatchesAtLogOn) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  std::string error;
  auto conn = platform::NatsConnection::connect(
      platform::NetworkSettings{"nats://" + fx.hostOption(), "run"}, {}, error);
  ASSERT_TRUE(conn) << error;
  platform::Peer asker(*conn, platform::PeerOptions{platform::kTypeVrk, "asker"});
  platform::Peer::LogOnStatus status;
  std::vector<std::string> features;
  EXPECT_NE(asker.logOn(platform::kTypeStatusDisplay, 5000, status, 0.0, &features), 0);
  EXPECT_EQ(features, std::vector<std::string>{"line_batch"});
}

TEST(StatusRun, ListensOnLoopbackUnlessToldOtherwise) {
  auto r =
      testsupport::runProcess({std::string(VRK_BIN_DIR) + "/vrk-status", "--listen", "0.0.0.0:0"});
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
  [[maybe_unused]] long after = testsupport::vmRssKb(pid);
  ASSERT_GT(before, 0);
#if !defined(VRK_SANITIZED)
  // A leak of one socket object per connection (about 350 bytes) shows as
  // about 1 MB here.
  EXPECT_LT(after - before, 400) << "VmRSS " << before << " kB, " << after
                                 << " kB after 3000 requests";
#endif
}

// A request is judged on its headers: one the server will not serve is
// answered before its body is read, so a client that promises 128 MB and
// sends none of it still gets the refusal, and memory does not grow with
// bodies that are sent.
TEST(StatusRun, RequestsAreJudgedOnTheirHeadersBeforeAnyBody) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string big = "Content-Length: 134217728\r\n\r\n" + std::string(1000, 'x');
  const std::string crossSite = wsUpgrade(self, "http://evil.example");
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST /state.json HTTP/1.1\r\nHost: evil.example\r\n" + big, "HTTP/1.1 403 Forbidden"},
      {"POST /state.json HTTP/1.1\r\nHost: " + self + "\r\n" + big,
       "HTTP/1.1 405 Method Not Allowed"},
      {"PUT / HTTP/1.1\r\nHost: " + self + "\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET /state.json HTTP/1.1\r\nHost: " + self + "\r\n" + big,
       "HTTP/1.1 413 Request Entity Too Large"},
      {"GET /state.json HTTP/1.1\r\nHost: " + self +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {crossSite.substr(0, crossSite.size() - 2) + big, "HTTP/1.1 403 Forbidden"},
      // Two Host headers are refused, whichever comes first.
      {"GET /state.json HTTP/1.1\r\nHost: " + self + "\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET /state.json HTTP/1.1\r\nHost: evil.example\r\nHost: " + self + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      // Good clients as before, a small body included.
      {"GET /state.json HTTP/1.1\r\nHost: " + self + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK"},
      {wsUpgrade(self, "http://" + self), "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawStatusLine(port, c.request), c.want) << c.request.substr(0, 200);
  }

  // Four refused posts of 256 MB each, sent as fast as the server takes them.
  const int pid = st.process().pid();
  long before = testsupport::vmRssKb(pid);
  for (int i = 0; i < 4; ++i) {
    postBody(port,
             "POST /state.json HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 268435456\r\n\r\n",
             268435456);
  }
  [[maybe_unused]] long after = testsupport::vmRssKb(pid);
  ASSERT_GT(before, 0);
#if !defined(VRK_SANITIZED)
  EXPECT_LT(after - before, 16 * 1024)
      << "VmRSS " << before << " kB, " << after << " kB after the posts";
#endif
  EXPECT_EQ(httpGet(st.url() + "state.json").first, 200);
}

// --allow-remote opens the listen address, not the Host check: a web site
// whose DNS name points at this machine (DNS rebinding) is refused, the
// names given with --allow-host and the loopback names are served.
TEST(StatusRun, TheHostCheckStaysWithAllowRemote) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx,
                   {"--allow-remote", "--allow-host", "status.example", "--allow-host=10.1.2.3"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  const std::string p = ":" + std::to_string(port);
  auto get = [&](const std::string& host) {
    return rawStatusLine(port, "GET /state.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  };
  struct Case {
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"evil.example" + p, "HTTP/1.1 403 Forbidden"},
      {"evil.example", "HTTP/1.1 403 Forbidden"},
      {"status.example.evil.example" + p, "HTTP/1.1 403 Forbidden"},
      {"status.example:80x", "HTTP/1.1 400 Bad Request"},  // libsoup refuses it first
      {"10.1.2.4" + p, "HTTP/1.1 403 Forbidden"},
      {"status.example" + p, "HTTP/1.1 200 OK"},
      {"STATUS.Example", "HTTP/1.1 200 OK"},
      {"10.1.2.3" + p, "HTTP/1.1 200 OK"},
      {"127.0.0.1" + p, "HTTP/1.1 200 OK"},
      {"localhost" + p, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.host), c.want) << c.host;
  // The rebinding site's page opens the WebSocket with its own name as Host
  // and Origin; the page reached by an allowed name opens it as always.
  EXPECT_EQ(rawStatusLine(port, wsUpgrade("evil.example" + p, "http://evil.example" + p)),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(rawStatusLine(port, wsUpgrade("status.example" + p, "http://status.example" + p)),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(rawStatusLine(port, wsUpgrade("status.example" + p, "http://evil.example" + p)),
            "HTTP/1.1 403 Forbidden");
}

// The trend period the page asks for is applied when it is 0 (off) or 100 to
// 60000 ms; anything else, however large, is refused rather than read
// modulo 2^32.
TEST(StatusRun, TrendPeriodsOutOfRangeAreRefused) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  auto ask = [&](const std::string& ms) {
    auto texts = socketExchange(st.url(), R"({"type":"trend-period","ms":)" + ms + "}");
    return texts.size() == 2 ? json::parse(texts[1], nullptr, false) : json();
  };
  json r = ask("250");
  EXPECT_EQ(r["trendPeriodMs"], 250) << r.dump();
  for (const char* bad :
       {"4294967396", "4294967296", "4294967295", "18446744073709551615", "9223372036854775908",
        "-1", "-4294967046", "99", "60001", "1e3", "250.5", "\"500\"", "null"}) {
    r = ask(bad);
    EXPECT_EQ(r["type"], "refused") << bad << " " << r.dump();
    EXPECT_EQ(state(st)["trendPeriodMs"], 250) << bad;
  }
  for (const char* good : {"100", "60000", "0"}) {
    r = ask(good);
    EXPECT_EQ(r["trendPeriodMs"].dump(), good) << r.dump();
  }
}

// Variables named like the properties every JavaScript object has are
// trended like any other: the page draws a line for each.
TEST(StatusRun, VariablesNamedLikeJavaScriptPropertiesAreDrawn) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  std::string browser = chromiumPath();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  testsupport::RunOptions o = noDisplay();
  o.modelToml =
      "name = \"js\"\n"
      "[[variable]]\nname = \"constructor\"\ntype = \"real\"\nvalue = 0.0\n"
      "[[variable]]\nname = \"toString\"\ntype = \"real\"\nvalue = 0.0\n"
      "[[variable]]\nname = \"__proto__\"\ntype = \"real\"\nvalue = 0.0\n";
  RunFixture fx(o);
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  // First with the trends off: the names have no samples at all.
  ASSERT_EQ(socketExchange(st.url(), R"({"type":"trend-period","ms":0})").size(), 2u);
  ASSERT_TRUE(
      fx.startVrk("ramp({constructor}, 10, 10, 1)\nramp({toString}, 5, 10, 1)\nramp({__proto__}, "
                  "3, 10, 1)\nwait(30)\n"));
  ASSERT_TRUE(testsupport::waitFor([&] { return lastRun(st)["trendNames"].size() == 3; }, 20000))
      << lastRun(st).dump(1) << fx.report();
  auto bare = browse(browser, st.url(), "--dump-dom");
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  for (const char* n : {"constructor", "toString", "__proto__"}) {
    EXPECT_NE(bare.out.find(std::string("<span>") + n + "</span>"), std::string::npos) << n << "\n"
                                                                                       << bare.out;
  }
  EXPECT_TRUE(std::regex_search(bare.out, std::regex(R"(<div class="line[^"]*" data-line="4")")))
      << bare.out;

  // Then sampled.
  ASSERT_EQ(socketExchange(st.url(), R"({"type":"trend-period","ms":1000})").size(), 2u);
  ASSERT_TRUE(stepUntil(
      fx, st,
      [](const json& r) {
        for (const char* n : {"constructor", "toString", "__proto__"}) {
          if (!r["samples"].contains(n) || r["samples"][n].size() < 3) return false;
        }
        return true;
      },
      1.0, 20))
      << lastRun(st).dump(1) << fx.report() << st.errors();
  auto dom = browse(browser, st.url(), "--dump-dom");
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  for (const char* n : {"constructor", "toString", "__proto__"}) {
    EXPECT_TRUE(
        std::regex_search(dom.out, std::regex(std::string("<span>") + n + R"( = [0-9.]+</span>)")))
        << n << "\n"
        << dom.out;
  }
  // Three variables without a unit: a plot of its own for each.
  auto plots = trendPlots(dom.out);
  ASSERT_EQ(plots.size(), 3u) << dom.out;
  EXPECT_EQ(plots[0].substr(0, plots[0].rfind('|')), "|constructor");
  EXPECT_EQ(plots[1].substr(0, plots[1].rfind('|')), "|toString");
  EXPECT_EQ(plots[2].substr(0, plots[2].rfind('|')), "|__proto__");
  ASSERT_TRUE(stepUntil(
      fx, st, [](const json& r) { return r["state"] == "ended"; }, 10.0, 6))
      << lastRun(st).dump(1) << fx.report();
  EXPECT_EQ(fx.finish().exitCode, 0);
}

// A page open before the run gets the listing as it arrives, in parts:
// every row shows its own line's text, the lines that ran are marked up to
// the running one and none after it, also after scrolling away from it.
TEST(StatusRun, AListingArrivingInPartsShowsEveryLineInItsRow) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  Browser browser;
  if (!browser.installed())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(browser.ok());
  constexpr int kLines = 20000, kWaitLine = 15000;
  std::string script;
  for (int n = 1; n <= kLines; ++n)
    script += n == kWaitLine ? "wait(1000)\n" : "x = " + std::to_string(n) + "\n";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  browser.command("Page.navigate", {{"url", st.url()}});
  ASSERT_TRUE(browser.waitFor("document.body.dataset.conn === 'live'", 20000));
  ASSERT_TRUE(fx.startVrk(script));
  ASSERT_TRUE(browser.waitFor(
      "!!document.querySelector('#listing .line.current[data-line=\"15000\"]')", 30000))
      << fx.report() << st.errors();
  // The rows on the page: number, text, whether marked as run.
  const std::string rows =
      "[...document.querySelectorAll('#listing .line')].map((r) => [Number(r.dataset.line), "
      "r.querySelector('.no').textContent, r.querySelector('.tx').textContent, "
      "r.classList.contains('ran')])";
  auto check = [&](const char* where, int from, int to) {
    json got = browser.eval(rows);
    ASSERT_TRUE(got.is_array() && got.size() > 20) << where << ": " << got.dump().substr(0, 300);
    int previous = 0;
    for (const json& r : got) {
      const int n = r[0].get<int>();
      EXPECT_EQ(n, previous ? previous + 1 : n) << where << ": rows in order";
      previous = n;
      EXPECT_EQ(r[1], std::to_string(n)) << where;
      EXPECT_EQ(r[2], n == kWaitLine ? "wait(1000)" : "x = " + std::to_string(n)) << where;
      EXPECT_EQ(r[3].get<bool>(), n <= kWaitLine) << where << ": line " << n;
    }
    EXPECT_LE(got.front()[0].get<int>(), from) << where;
    EXPECT_GE(got.back()[0].get<int>(), to) << where;
  };
  check("around the running line", kWaitLine - 5, kWaitLine + 5);
  // Away from the running line: the start of the listing, and past the
  // running line near its end.
  browser.eval("document.getElementById('follow').checked = false");
  browser.eval("document.getElementById('listing').scrollTop = 0");
  ASSERT_TRUE(
      browser.waitFor("!!document.querySelector('#listing .line[data-line=\"1\"]')", 10000));
  check("at the start", 1, 20);
  browser.eval("document.getElementById('listing').scrollTop = 1e9");
  ASSERT_TRUE(
      browser.waitFor("!!document.querySelector('#listing .line[data-line=\"20000\"]')", 10000));
  check("at the end", kLines - 10, kLines);
  fx.sendStop();
}

// A long listing is drawn by window: the running line far down is on the
// page with its mark, lines far from it are not, and the two spacers with
// the rows drawn still stand for the whole listing (18 px a row).
TEST(StatusRun, ALongListingIsDrawnAroundTheRunningLine) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "timing of the page's updates in an instrumented build";
#endif
  std::string browser = chromiumPath();
  if (browser.empty())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  constexpr int kLines = 3000, kWaitLine = 2500;
  std::string script = "x = 0\n";
  for (int n = 2; n <= kLines; ++n) script += n == kWaitLine ? "wait(1000)\n" : "x = x + 1\n";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx);
  ASSERT_FALSE(st.url().empty()) << st.errors();
  ASSERT_TRUE(fx.startVrk(script));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        json r = lastRun(st);
        return r.is_object() && r["listing"].size() == kLines && r["currentLine"] == kWaitLine;
      },
      20000))
      << fx.report() << st.errors();
  auto dom = browse(browser, st.url(), "--dump-dom");
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  EXPECT_TRUE(std::regex_search(
      dom.out,
      std::regex(R"(<div class="line ran current" data-line="2500"[^>]*><span class="no">)"
                 R"(2500</span><span class="mk" data-mark="current" title="[^"]+"></span>)")))
      << dom.out;
  EXPECT_TRUE(std::regex_search(dom.out, std::regex(R"(<div class="line ran" data-line="2499")")));
  EXPECT_EQ(dom.out.find("data-line=\"1\""), std::string::npos);
  EXPECT_EQ(dom.out.find("data-line=\"3000\""), std::string::npos);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = dom.out.find("<div class=\"line", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_GT(rows, 20u);
  EXPECT_LT(rows, 200u);
  std::size_t pads = 0;
  const std::regex pad(R"(<div class="listing-pad" style="height: (\d+)px;">)");
  for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), pad);
       it != std::sregex_iterator(); ++it)
    pads += std::stoul((*it)[1].str());
  EXPECT_EQ(pads + rows * 18, kLines * 18u) << dom.out;
}
