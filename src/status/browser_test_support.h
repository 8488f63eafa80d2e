// A headless Chromium driven over its DevTools protocol, for the tests of
// the page: a test opens the page, types and clicks as a person would, and
// reads what the page shows.
#pragma once

#include <libsoup/soup.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "status/status_test_support.h"

namespace statustest {

class Browser {
 public:
  Browser() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (access(p, X_OK) == 0) path_ = p;
    }
    if (path_.empty()) return;
    profile_ = testsupport::makeTempDir("vrk-operator-chromium");
    proc_ = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        path_, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run",
        "--remote-debugging-port=0", "--remote-allow-origins=*", "--user-data-dir=" + profile_,
        "about:blank"});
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
    if (ws.empty()) return;
    session_ = soup_session_new();
    SoupMessage* msg = soup_message_new("GET", ws.c_str());
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          auto* b = static_cast<Browser*>(self);
          b->conn_ = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          b->connectDone_ = true;
          if (!b->conn_) return;
          soup_websocket_connection_set_max_incoming_payload_size(b->conn_, 64 << 20);
          g_signal_connect(b->conn_, "message",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* m, gpointer q) {
                             gsize n = 0;
                             auto* d = static_cast<const char*>(g_bytes_get_data(m, &n));
                             json j = json::parse(d, d + n, nullptr, false);
                             if (j.is_object() && j.contains("id"))
                               static_cast<Browser*>(q)->answers_.push_back(std::move(j));
                           }),
                           b);
        },
        this);
    g_object_unref(msg);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!connectDone_ && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  }
  ~Browser() {
    if (conn_) {
      g_signal_handlers_disconnect_by_data(conn_, this);
      soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(conn_);
    }
    if (session_) g_object_unref(session_);
    if (proc_) proc_->stop();
  }
  bool installed() const { return !path_.empty(); }
  bool ok() const { return conn_ != nullptr; }

  /// One DevTools command and its result; null after 20 s.
  json command(const std::string& method, const json& params) {
    const int id = ++lastId_;
    std::string text = json{{"id", id}, {"method", method}, {"params", params}}.dump();
    soup_websocket_connection_send_text(conn_, text.c_str());
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if ((*it)["id"] == id) {
          json r = std::move(*it);
          answers_.erase(it);
          return r.contains("result") ? r["result"] : json();
        }
      }
      g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    }
    return json();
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

 private:
  std::string path_, profile_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* conn_ = nullptr;
  bool connectDone_ = false;
  int lastId_ = 0;
  std::vector<json> answers_;
};

}  // namespace statustest
