// A headless Chromium driven over its DevTools protocol, for the tests of
// the page: a test opens the page, types and clicks as a person would, and
// reads what the page shows.
//
// Starting Chromium costs about three CPU-seconds, whatever the page, and
// the page tests look at pages a dozen times a pass. Under ctest they share
// one Chromium that a fixture starts (tests/support/shared_chromium.sh,
// VRK_TEST_CHROMIUM_DIR): each Browser is a browser context of its own in
// it, as fresh as a new profile (no cookies, no storage, its own renderer),
// closed with the Browser. Run by hand, without the fixture, a Browser
// starts its own Chromium as before.
#pragma once

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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
    return answer.contains("result") ? answer["result"] : json();
  }
  void clearEvents() { events_.clear(); }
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
};

/// The installed Chromium, "" when there is none.
inline std::string chromiumPath() {
  for (const char* p :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

/// Whether the fixture's shared Chromium is up (its DevTools port written).
inline bool sharedChromiumRunning() {
  const char* dir = std::getenv("VRK_TEST_CHROMIUM_DIR");
  if (!dir || !*dir) return false;
  return access((std::string(dir) + "/profile/DevToolsActivePort").c_str(), R_OK) == 0;
}

class Browser {
 public:
  /// A page of its own; `width` and `height` (both or neither) size its
  /// window, as Chromium's --window-size does.
  explicit Browser(int width = 0, int height = 0) {
    path_ = chromiumPath();
    if (path_.empty()) return;
    if (!openShared(width, height)) openOwn(width, height);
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

  /// The page at `url` as `chromium --headless --dump-dom
  /// --virtual-time-budget=budgetMs` prints it: loaded, then given
  /// `budgetMs` of virtual time (which stands still while a fetch is
  /// pending), then its DOM serialized with its doctype. nullopt when the
  /// page did not load or the browser did not answer.
  std::optional<std::string> dumpDom(const std::string& url, int budgetMs) {
    page_.command("Page.enable", json::object());
    page_.command("Page.setLifecycleEventsEnabled", {{"enabled", true}});
    page_.clearEvents();
    json nav = page_.command("Page.navigate", {{"url", url}});
    if (!nav.is_object() || !nav.contains("frameId")) return std::nullopt;
    const json frame = nav["frameId"];
    if (!page_.waitForEvent(
            [&](const json& e) {
              return e.value("method", "") == "Page.lifecycleEvent" &&
                     e["params"].value("name", "") == "load" && e["params"]["frameId"] == frame;
            },
            30000)) {
      return std::nullopt;
    }
    page_.command("Emulation.setVirtualTimePolicy", {{"policy", "pauseIfNetworkFetchesPending"},
                                                     {"budget", budgetMs},
                                                     {"maxVirtualTimeTaskStarvationCount", 9999}});
    if (!page_.waitForEvent(
            [](const json& e) {
              return e.value("method", "") == "Emulation.virtualTimeBudgetExpired";
            },
            60000)) {
      return std::nullopt;
    }
    json dom = eval(
        "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\\n' : '')"
        " + document.documentElement.outerHTML");
    if (!dom.is_string()) return std::nullopt;
    return dom.get<std::string>();
  }

 private:
  // A browser context and a page in the fixture's Chromium; false when there
  // is no such Chromium.
  bool openShared(int width, int height) {
    const char* dir = std::getenv("VRK_TEST_CHROMIUM_DIR");
    if (!dir || !*dir) return false;
    std::ifstream in(std::string(dir) + "/profile/DevToolsActivePort");
    std::string port, path;
    if (!std::getline(in, port) || !std::getline(in, path) || port.empty()) return false;
    if (!browser_.connect("ws://127.0.0.1:" + port + path)) return false;
    // Disposed by Chromium when this connection ends, should the test die.
    json ctx = browser_.command("Target.createBrowserContext", {{"disposeOnDetach", true}});
    if (!ctx.is_object() || !ctx.contains("browserContextId")) return false;
    contextId_ = ctx["browserContextId"];
    json params = {{"url", "about:blank"}, {"browserContextId", contextId_}};
    if (width > 0) params.update({{"width", width}, {"height", height}});
    json target = browser_.command("Target.createTarget", params);
    if (!target.is_object() || !target.contains("targetId")) return false;
    targetId_ = target["targetId"];
    return page_.connect("ws://127.0.0.1:" + port + "/devtools/page/" + targetId_);
  }

  void openOwn(int width, int height) {
    browser_.close();
    profile_ = testsupport::makeTempDir("vrk-operator-chromium");
    std::vector<std::string> argv = {path_,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--remote-debugging-port=0",
                                     "--remote-allow-origins=*",
                                     "--user-data-dir=" + profile_};
    if (width > 0)
      argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    argv.push_back("about:blank");
    proc_ = std::make_unique<testsupport::BackgroundProcess>(argv);
    std::string port;
    testsupport::waitFor(
        [&] {
          std::ifstream in(profile_ + "/DevToolsActivePort");
          return static_cast<bool>(std::getline(in, port)) && !port.empty();
        },
        30000);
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
