// Helpers of the vrk-status tests: a vrk-status process on the fixture's
// network, and clients that read its state the way a browser does or speak
// HTTP and WebSocket by hand.
#pragma once

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "run_fixture.h"

namespace statustest {

using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::RunFixture;

// The fixture's peers without its own status display: vrk-status is the one.
inline testsupport::RunOptions noDisplay() {
  testsupport::RunOptions o;
  o.statusDisplay = false;
  return o;
}

// One status display of the fixture's network, serving on a free port.
class StatusProcess {
 public:
  /// `wrapper`: a command that runs vrk-status in its place (prlimit ...).
  explicit StatusProcess(const RunFixture& fx, std::vector<std::string> extra = {},
                         std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = {std::string(VRK_BIN_DIR) + "/vrk-status",
                                     "-host",
                                     fx.hostOption(),
                                     "-instance",
                                     "sim:run",
                                     "--listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    proc_ = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"SIMRIG_NATS_URL", ""},
                                                 {"SIMRIG_INSTANCE", ""},
                                                 {"SIMRIG_NATS_CREDS", ""},
                                                 {"SIMRIG_NATS_TOKEN", ""},
                                                 {"SIMRIG_NATS_USER", ""},
                                                 {"SIMRIG_NATS_PASSWORD", ""},
                                                 {"SIMRIG_NATS_CA", ""}});
    testsupport::waitFor(
        [&] { return proc_->errorOutput().find("page at http") != std::string::npos; }, 20000);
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
inline std::pair<int, std::string> httpGet(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  for (auto& [k, v] : headers)
    soup_message_headers_replace(soup_message_get_request_headers(msg), k.c_str(), v.c_str());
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

inline json state(const StatusProcess& st) {
  auto [code, body] = httpGet(st.url() + "state.json");
  if (code != 200) return json();
  return json::parse(body, nullptr, false);
}

// The newest run of the state, or null.
inline json lastRun(const StatusProcess& st) {
  json s = state(st);
  if (!s.is_object() || s["runs"].empty()) return json();
  return s["runs"].back();
}

// The first text message a WebSocket gets; `origin` empty: none sent. Once
// it has come, `reply` (when not empty) is sent back, as the page sends its
// requests.
inline std::string firstSocketMessage(const std::string& url, const std::string& origin,
                                      std::string& error, const std::string& reply = "") {
  std::string wsUrl = "ws" + url.substr(4) + "ws";
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", wsUrl.c_str());
  if (!origin.empty())
    soup_message_headers_replace(soup_message_get_request_headers(msg), "Origin", origin.c_str());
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
        g_signal_connect(c->conn, "message",
                         G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer q) {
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
  while (!ctx.done && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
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

// The port of a page address http://127.0.0.1:PORT/.
inline int portOf(const std::string& url) {
  auto colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

// Sends `request` as it is to 127.0.0.1:`port` and returns the status line
// of the answer ("HTTP/1.1 403 Forbidden"), or "no answer" when none came
// within 10 s. Nothing beyond `request` is sent: a request that promises a
// body it never sends is answered only by a server that does not wait for
// the body.
inline std::string rawStatusLine(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (got.find("\r\n") == std::string::npos && g_get_monotonic_time() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = got.find("\r\n");
  return end == std::string::npos ? "no answer" : got.substr(0, end);
}

// Sends a request head that promises `bodyBytes` and then that many bytes,
// as fast as the server takes them, until it has them all or closes.
inline void postBody(int port, const std::string& head, std::size_t bodyBytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string data = head;
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    std::string chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bodyBytes;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bodyBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

inline std::string wsUpgrade(const std::string& host, const std::string& origin,
                             const std::string& extraHeaders = "") {
  return "GET /ws HTTP/1.1\r\nHost: " + host + "\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + extraHeaders +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// The messages a WebSocket gets: the snapshot, then, once `request` has been
// sent, the next message (the server's answer to it or the update it
// causes). Fewer when none came within 10 s.
inline std::vector<std::string> socketExchange(const std::string& url, const std::string& request) {
  std::string wsUrl = "ws" + url.substr(4) + "ws";
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", wsUrl.c_str());
  struct Ctx {
    SoupWebsocketConnection* conn = nullptr;
    std::vector<std::string> texts;
    bool failed = false;
  } ctx;
  soup_session_websocket_connect_async(
      session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        c->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
        if (!c->conn) {
          c->failed = true;
          return;
        }
        g_signal_connect(c->conn, "message",
                         G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer q) {
                           gsize n = 0;
                           auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                           static_cast<Ctx*>(q)->texts.emplace_back(d, n);
                         }),
                         c);
      },
      &ctx);
  auto pumpUntil = [&](std::size_t count) {
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!ctx.failed && ctx.texts.size() < count && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    }
  };
  pumpUntil(1);
  if (ctx.texts.size() == 1) {
    soup_websocket_connection_send_text(ctx.conn, request.c_str());
    pumpUntil(2);
  }
  if (ctx.conn) {
    g_signal_handlers_disconnect_by_data(ctx.conn, &ctx);
    soup_websocket_connection_close(ctx.conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    g_object_unref(ctx.conn);
  }
  g_object_unref(msg);
  g_object_unref(session);
  return ctx.texts;
}

}  // namespace statustest
