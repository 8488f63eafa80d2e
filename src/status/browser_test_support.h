// A headless Chromium driven over its DevTools protocol, for the tests of
// the page: a test opens the page, types and clicks as a person would, and
// reads what the page shows.
//
// Starting Chromium costs about three CPU-seconds, whatever the page, and a
// page test may look at its page several times. Those looks share one
// Chromium per test process (`PageChromium`): each is a browser context of
// its own in it, as fresh as a new profile (no cookies, no storage, its own
// renderer), in the only window, closed before the next look. One Chromium
// per test process, not one for a whole ctest run: Chromium runs the
// renderers of all windows but the one in front at a lower priority, and on
// a loaded machine the pages of tests running side by side then stood still
// for tens of seconds.
#pragma once

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "status/status_test_support.h"

namespace statustest {

/// One DevTools WebSocket: commands answered by id, and the events it was
/// sent since the last `clearEvents`.
class DevToolsSocket {
 public:
  DevToolsSocket() = default;
  DevToolsSocket(const DevToolsSocket&) = delete;
  DevToolsSocket& operator=(const DevToolsSocket&) = delete;
  ~DevToolsSocket() { close(); }

  /// False when no connection was made within 10 s.
  bool connect(const std::string& url) {
    session_ = soup_session_new();
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!msg) return false;
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          auto* s = static_cast<DevToolsSocket*>(self);
          s->conn_ = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          s->connectDone_ = true;
          if (!s->conn_) return;
          soup_websocket_connection_set_max_incoming_payload_size(s->conn_, 64 << 20);
          g_signal_connect(s->conn_, "message",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* m, gpointer q) {
                             gsize n = 0;
                             auto* d = static_cast<const char*>(g_bytes_get_data(m, &n));
                             json j = json::parse(d, d + n, nullptr, false);
                             if (!j.is_object()) return;
                             auto* me = static_cast<DevToolsSocket*>(q);
                             auto& to = j.contains("id") ? me->answers_ : me->events_;
                             to.push_back(std::move(j));
                           }),
                           s);
        },
        this);
    g_object_unref(msg);
    pumpUntil([&] { return connectDone_; }, 10000);
    return conn_ != nullptr;
  }
  void close() {
    if (conn_) {
      g_signal_handlers_disconnect_by_data(conn_, this);
      soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    if (session_) g_object_unref(session_);
    session_ = nullptr;
  }
  bool ok() const { return conn_ != nullptr; }

  /// One command and its result; null after 20 s or on an error answer.
  json command(const std::string& method, const json& params) {
    if (!conn_) return json();
    const int id = ++lastId_;
    std::string text = json{{"id", id}, {"method", method}, {"params", params}}.dump();
    soup_websocket_connection_send_text(conn_, text.c_str());
    json answer;
    pumpUntil(
        [&] {
          for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if ((*it)["id"] == id) {
              answer = std::move(*it);
              answers_.erase(it);
              return true;
            }
          }
          return false;
        },
        20000);
    lastError_ = answer.is_null()           ? "no answer to " + method + " in 20 s"
                 : answer.contains("error") ? method + ": " + answer["error"].dump()
                                            : "";
    return answer.contains("result") ? answer["result"] : json();
  }
  /// Why the last command had no result; "" when it had one.
  const std::string& lastError() const { return lastError_; }
  void clearEvents() { events_.clear(); }
  /// The events seen, for a failure message: method, and a lifecycle
  /// event's name.
  std::string eventSummary() const {
    std::string out;
    for (const json& e : events_) {
      out += e.value("method", "?");
      if (e.contains("params") && e["params"].contains("name"))
        out += "(" + e["params"].value("name", "") + ")";
      out += " ";
    }
    return out;
  }
  /// Waits for an event `match` accepts; false after `timeoutMs`.
  bool waitForEvent(const std::function<bool(const json&)>& match, int timeoutMs) {
    return pumpUntil(
        [&] {
          for (const json& e : events_) {
            if (match(e)) return true;
          }
          return false;
        },
        timeoutMs);
  }

 private:
  static bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!done()) {
      if (g_get_monotonic_time() >= deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
  }

  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* conn_ = nullptr;
  bool connectDone_ = false;
  int lastId_ = 0;
  std::vector<json> answers_, events_;
  std::string lastError_;
};

/// The installed Chromium, "" when there is none. Its headless shell comes
/// first: the same engine without the browser around it, it starts and loads
/// a page in less than half the CPU time (1.3 s against 3.1 s a page). The
/// shell's program itself, not the script in /usr/bin that starts it as a
/// child: stopping that script left the browser running.
inline std::string chromiumPath() {
  for (const char* p : {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium",
                        "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

/// Starts the Chromium at `path` headless, with DevTools on a port of its
/// choosing and its profile in `profile`, after `prefix` (a command that
/// runs it). The port and the browser's DevTools path are set once Chromium
/// has written them; both stay "" when it did not within 30 s.
inline std::unique_ptr<testsupport::BackgroundProcess> startChromium(
    const std::string& path, const std::string& profile, std::vector<std::string> prefix,
    std::string& port, std::string& browserPath) {
  std::vector<std::string> argv = std::move(prefix);
  argv.insert(argv.end(),
              {path, "--headless", "--no-sandbox", "--disable-gpu",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--no-first-run", "--remote-debugging-port=0", "--remote-allow-origins=*",
               "--user-data-dir=" + profile, "about:blank"});
  // Its temporary files (the profile's lock socket among them) go in the
  // profile too, and with it when it is removed: Chromium leaves them in
  // /tmp when it is stopped.
  auto proc = std::make_unique<testsupport::BackgroundProcess>(
      argv, std::map<std::string, std::string>{{"TMPDIR", profile}});
  std::string p, b;
  testsupport::waitFor(
      [&] {
        std::ifstream in(profile + "/DevToolsActivePort");
        return std::getline(in, p) && std::getline(in, b) && !p.empty();
      },
      30000);
  if (!b.empty()) port = p, browserPath = b;
  return proc;
}

/// A headless Chromium of this process with its DevTools port, started on
/// first use and ended with the process (or after ten minutes, should the
/// process die first). Null when Chromium is not installed or did not start.
class PageChromium {
 public:
  static PageChromium* get() {
    static PageChromium chromium;
    return chromium.port_.empty() ? nullptr : &chromium;
  }
  const std::string& port() const { return port_; }
  const std::string& browserPath() const { return browserPath_; }

 private:
  PageChromium() {
    const std::string path = chromiumPath();
    if (path.empty()) return;
    profile_ = testsupport::makeTempDir("vrk-page-chromium");
    std::string port, browserPath;
    proc_ = startChromium(path, profile_, {"/usr/bin/timeout", "600"}, port, browserPath);
    if (port.empty()) return;
    // Its first window goes: each look opens the only one.
    DevToolsSocket browser;
    if (!browser.connect("ws://127.0.0.1:" + port + browserPath)) return;
    json targets = browser.command("Target.getTargets", json::object());
    if (targets.is_object() && targets["targetInfos"].is_array()) {
      for (const json& t : targets["targetInfos"]) {
        if (t.value("type", "") == "page")
          browser.command("Target.closeTarget", {{"targetId", t.value("targetId", "")}});
      }
    }
    port_ = port;
    browserPath_ = browserPath;
  }
  // Its profile goes with the test process's other temporary directories.
  ~PageChromium() {
    if (proc_) proc_->stop();
  }

  std::string profile_, port_, browserPath_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
};

class Browser {
 public:
  /// A page of its own, in a Chromium of its own.
  Browser() {
    path_ = chromiumPath();
    if (!path_.empty()) openOwn();
  }
  /// A page opened on `url` in a fresh browser context of `chromium`, in a
  /// window `width` by `height` pixels large.
  Browser(const PageChromium& chromium, const std::string& url, int width, int height) {
    path_ = chromiumPath();
    openIn(chromium, url, width, height);
  }
  ~Browser() {
    page_.close();
    if (browser_.ok()) {
      browser_.command("Target.closeTarget", {{"targetId", targetId_}});
      browser_.command("Target.disposeBrowserContext", {{"browserContextId", contextId_}});
    }
    browser_.close();
    if (proc_) proc_->stop();
  }
  bool installed() const { return !path_.empty(); }
  bool ok() const { return page_.ok(); }
  /// The profile folder of a Browser's own Chromium; "" in a shared one.
  const std::string& profile() const { return profile_; }

  /// One DevTools command of the page and its result; null after 20 s.
  json command(const std::string& method, const json& params) {
    return page_.command(method, params);
  }
  /// The value of a JavaScript expression in the page.
  json eval(const std::string& expression) {
    json r = command("Runtime.evaluate",
                     {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    return r.is_object() && r.contains("result") ? r["result"].value("value", json()) : json();
  }
  bool waitFor(const std::string& expression, int timeoutMs) {
    return testsupport::waitFor([&] { return eval(expression) == true; }, timeoutMs);
  }

  /// The page this Browser was opened on, as `chromium --headless
  /// --dump-dom --virtual-time-budget=budgetMs` prints it: loaded, then
  /// given `budgetMs` of virtual time (which stands still while a fetch is
  /// pending), then its DOM serialized with its doctype. nullopt, with the
  /// step that failed in `why`, when the page did not load or the browser
  /// did not answer.
  std::optional<std::string> dumpDom(int budgetMs, std::string& why) {
    // Asked, not awaited as an event: a page is loaded when its document
    // says so, whenever the test started to listen. Asked every 50 ms: an
    // answer can take seconds while the page is still being set up, and
    // the next question must not wait in proportion.
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    bool loaded = false;
    while (!loaded && g_get_monotonic_time() < deadline) {
      loaded =
          eval("location.href !== 'about:blank' && document.readyState === 'complete'") == true;
      if (!loaded) g_usleep(50000);
    }
    if (!loaded) {
      why = "the page did not load in 60 s: " +
            eval("location.href + ' ' + document.readyState").dump() + " " + page_.lastError();
      return std::nullopt;
    }
    page_.clearEvents();
    page_.command("Emulation.setVirtualTimePolicy", {{"policy", "pauseIfNetworkFetchesPending"},
                                                     {"budget", budgetMs},
                                                     {"maxVirtualTimeTaskStarvationCount", 9999}});
    if (!page_.waitForEvent(
            [](const json& e) {
              return e.value("method", "") == "Emulation.virtualTimeBudgetExpired";
            },
            60000)) {
      why = "the virtual time budget did not expire in 60 s; " + page_.lastError() +
            "; events: " + page_.eventSummary();
      return std::nullopt;
    }
    json dom = eval(
        "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\\n' : '')"
        " + document.documentElement.outerHTML");
    if (!dom.is_string()) {
      why = "no DOM from Runtime.evaluate: " + page_.lastError();
      return std::nullopt;
    }
    return dom.get<std::string>();
  }

 private:
  void openIn(const PageChromium& chromium, const std::string& url, int width, int height) {
    const std::string& port = chromium.port();
    if (!browser_.connect("ws://127.0.0.1:" + port + chromium.browserPath())) return;
    // Disposed by Chromium when this connection ends, should the test die.
    json ctx = browser_.command("Target.createBrowserContext", {{"disposeOnDetach", true}});
    if (!ctx.is_object() || !ctx.contains("browserContextId")) return;
    contextId_ = ctx["browserContextId"];
    json target = browser_.command("Target.createTarget", {{"url", url},
                                                           {"browserContextId", contextId_},
                                                           {"newWindow", true},
                                                           {"width", width},
                                                           {"height", height}});
    if (!target.is_object() || !target.contains("targetId")) return;
    targetId_ = target["targetId"];
    page_.connect("ws://127.0.0.1:" + port + "/devtools/page/" + targetId_);
  }

  void openOwn() {
    profile_ = testsupport::makeTempDir("vrk-operator-chromium");
    std::string port, browserPath;
    proc_ = startChromium(path_, profile_, {}, port, browserPath);
    if (port.empty()) return;
    json targets;
    testsupport::waitFor(
        [&] {
          targets = json::parse(httpGet("http://127.0.0.1:" + port + "/json/list").second, nullptr,
                                false);
          return targets.is_array() && !targets.empty();
        },
        10000);
    std::string ws;
    for (const json& t : targets) {
      if (t.value("type", "") == "page") ws = t.value("webSocketDebuggerUrl", "");
    }
    if (!ws.empty()) page_.connect(ws);
  }

  std::string path_, profile_, contextId_, targetId_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
  DevToolsSocket browser_, page_;
};

}  // namespace statustest
