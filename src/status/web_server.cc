#include "status/web_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/text.h"
#include "status/connection_gate.h"
#include "status/page_sockets.h"

extern "C" GResource* vrk_status_get_resource(void);

namespace status {

namespace {

constexpr int kCoalesceMs = 50;  // at most about 20 updates a second
constexpr const char* kResourcePrefix = "/vrk/status";

std::string dump(const nlohmann::json& j) {
  // Scripts come from anywhere, in any encoding: bytes that are not UTF-8
  // are shown as U+FFFD rather than failing the whole update.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

}  // namespace

namespace {

// The host of a Host header without its port, lower case, IPv6 without
// brackets; false when the header does not read as host[:port].
bool hostOfHeader(const std::string& hostHeader, std::string& host) {
  std::string h = platform::asciiLower(hostHeader);
  // Strip the port: "[::1]:8765", "127.0.0.1:8765", "localhost".
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    std::string rest = h.substr(close + 1);
    if (!rest.empty() &&
        (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    h = h.substr(1, close - 1);
  } else if (auto colon = h.find(':'); colon != std::string::npos) {
    if (h.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    h = h.substr(0, colon);
  }
  if (h.empty()) return false;
  host = h;
  return true;
}

std::string bareName(const std::string& name) {
  std::string n = platform::asciiLower(name);
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  return n;
}

}  // namespace

bool isLoopbackHostHeader(const std::string& hostHeader) {
  std::string h;
  if (!hostOfHeader(hostHeader, h)) return false;
  if (h == "localhost") return true;
  GInetAddress* addr = g_inet_address_new_from_string(h.c_str());
  if (!addr) return false;
  bool loop = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  return loop;
}

bool isAllowedHostHeader(const std::string& hostHeader, const std::vector<std::string>& allowed) {
  if (isLoopbackHostHeader(hostHeader)) return true;
  std::string h;
  if (!hostOfHeader(hostHeader, h)) return false;
  GInetAddress* ip = g_inet_address_new_from_string(h.c_str());
  bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    std::string name = bareName(a);
    if (name == h) return true;
    // The same address written differently (fd00::7, fd00:0::7).
    GInetAddress* other = ip ? g_inet_address_new_from_string(name.c_str()) : nullptr;
    bool same = other && g_inet_address_equal(ip, other);
    if (other) g_object_unref(other);
    return same;
  });
  if (ip) g_object_unref(ip);
  return ok;
}

bool isSameOrigin(const std::string& origin, const std::string& host) {
  return isSameOrigin(origin, host, "http");
}

bool isSameOrigin(const std::string& origin, const std::string& host, const std::string& scheme) {
  if (origin.empty()) return true;  // not a browser: nothing to protect from
  return !host.empty() &&
         platform::asciiLower(origin) == scheme + "://" + platform::asciiLower(host);
}

std::optional<int> trendPeriodOf(const nlohmann::json& request) {
  auto it = request.find("ms");
  if (it == request.end() || !it->is_number_integer()) return std::nullopt;
  // Read at full width: a value past int's range must not wrap into it.
  if (it->is_number_unsigned()) {
    auto ms = it->get<std::uint64_t>();
    if (ms == 0 || (ms >= 100 && ms <= 60000)) return static_cast<int>(ms);
    return std::nullopt;
  }
  auto ms = it->get<std::int64_t>();
  if (ms == 0 || (ms >= 100 && ms <= 60000)) return static_cast<int>(ms);
  return std::nullopt;
}

std::pair<int, std::string> exportPath(const std::string& path) {
  // /runs/<digits>/<file>; the id at most 9 digits, so it fits an int.
  const std::string prefix = "/runs/";
  if (path.rfind(prefix, 0) != 0) return {0, ""};
  std::size_t i = prefix.size(), j = i;
  while (j < path.size() && j - i < 10 && path[j] >= '0' && path[j] <= '9') ++j;
  if (j == i || j - i > 9 || j >= path.size() || path[j] != '/') return {0, ""};
  return {std::stoi(path.substr(i, j - i)), path.substr(j + 1)};
}

GBytes* pageFile(const std::string& path, std::string& type) {
  std::string file = path == "/" ? "/index.html" : path;
  if (file.find("..") != std::string::npos) return nullptr;
  GBytes* data = g_resource_lookup_data(vrk_status_get_resource(), (kResourcePrefix + file).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!data) return nullptr;
  auto ends = [&](const char* suffix) {
    std::string s = suffix;
    return file.size() >= s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0;
  };
  type = ends(".html")  ? "text/html; charset=utf-8"
         : ends(".css") ? "text/css; charset=utf-8"
         : ends(".js")  ? "text/javascript; charset=utf-8"
         : ends(".png") ? "image/png"
         : ends(".txt") ? "text/plain; charset=utf-8"
                        : "application/octet-stream";
  return data;
}

namespace {

// Bytes of encoded states alive: held by the cache, by answers being
// written, or both.
std::size_t liveSnapshotBytes = 0;

// The text as bytes that every answer and page shares, counted while alive.
GBytes* sharedBytes(std::string text) {
  auto* owned = new std::string(std::move(text));
  liveSnapshotBytes += owned->size();
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) {
        auto* s = static_cast<std::string*>(p);
        liveSnapshotBytes -= s->size();
        if (s->size() >= (1u << 20)) returnMemorySoon();
        delete s;
      },
      owned);
}

}  // namespace

struct WebServer::Impl {
  Board& board;
  std::vector<std::string> allowedHosts;
  ServeLimits limits;
  SoupServer* server = nullptr;
  std::unique_ptr<ConnectionGate> gate;
  std::unique_ptr<PageSockets> pages;
  guint flushSource = 0;
  std::uint64_t updatesSent = 0;  // update messages sent, over all browsers
  std::uint64_t pagesDropped = 0;
  // The state as last encoded, and the version of the board it shows: one
  // copy for every answer and page while the board stays as it is.
  GBytes* snapshot = nullptr;
  std::uint64_t snapshotVersion = 0;
  std::uint64_t version = 1;  // moves on with every change of what a snapshot shows
  std::function<void(SoupServerMessage*, const std::string&)> api;
  GTlsCertificate* tls = nullptr;

  bool isApi(const char* path) const { return api && strncmp(path, "/api/", 5) == 0; }
  const char* scheme() const { return tls ? "https" : "http"; }

  Impl(Board& b, std::vector<std::string> hosts, ServeLimits l)
      : board(b), allowedHosts(std::move(hosts)), limits(l) {}

  // The whole state now, as a new reference. A page must get it only while
  // no update is pending (else the update would bring some of it twice).
  GBytes* currentSnapshot() {
    if (!snapshot || snapshotVersion != version) {
      nlohmann::json snap = board.snapshot();
      snap["updatesSent"] = updatesSent;
      snap["pagesDropped"] = pagesDropped;
      std::string text = dump(snap);
      snap = nullptr;
      if (text.size() >= (1u << 20)) returnMemorySoon();  // the tree it was built from
      if (snapshot) g_bytes_unref(snapshot);
      snapshot = sharedBytes(std::move(text));
      snapshotVersion = version;
    }
    return g_bytes_ref(snapshot);
  }

  // The state for state.json: the current one, unless answers still being
  // written hold kSnapshotsBacklog bytes of earlier ones (slow readers while
  // the board changes): they then get the newest encoded, a moment old,
  // rather than a copy each.
  GBytes* stateForAnswer() {
    if (snapshot && snapshotVersion != version && liveSnapshotBytes >= kSnapshotsBacklog) {
      return g_bytes_ref(snapshot);
    }
    return currentSnapshot();
  }

  // One Host header naming this server. Two Host headers (which proxies and
  // servers may read differently) are refused, whatever they say.
  bool hostAllowed(SoupServerMessage* msg) const {
    const char* all =
        soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Host");
    if (!all || strchr(all, ',')) return false;
    return isAllowedHostHeader(all, allowedHosts);
  }

  static void refuse(SoupServerMessage* msg, guint code, const char* why) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, why,
                                     strlen(why));
    // A refusal ends the connection.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
  }

  // What the headers alone decide: 0 for a request this server serves,
  // else the refusal's status and text.
  guint judge(SoupServerMessage* msg, const char* path, const char*& why) const {
    const bool socket = strcmp(path, "/ws") == 0;
    const bool api = isApi(path);
    if (!hostAllowed(msg)) return why = "host not allowed\n", SOUP_STATUS_FORBIDDEN;
    if (socket && !isSameOrigin(header(msg, "Origin"), header(msg, "Host"), scheme())) {
      return why = "origin not allowed\n", SOUP_STATUS_FORBIDDEN;
    }
    const char* method = soup_server_message_get_method(msg);
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 &&
        !(api && strcmp(method, "POST") == 0)) {
      return why = api ? "only GET and POST\n" : "only GET\n", SOUP_STATUS_METHOD_NOT_ALLOWED;
    }
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    SoupEncoding enc = soup_message_headers_get_encoding(h);
    if ((enc != SOUP_ENCODING_NONE && enc != SOUP_ENCODING_CONTENT_LENGTH) ||
        (enc == SOUP_ENCODING_CONTENT_LENGTH &&
         soup_message_headers_get_content_length(h) > (api ? kMaxApiBodyBytes : kMaxRequestBody))) {
      return why = "request body too large\n", SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    }
    return 0;
  }

  // Runs once the headers are read. libsoup would read a refused request's
  // body to its end before answering (hundreds of megabytes, if the client
  // says so), so a refusal takes the connection from it: the answer is
  // written here, the body is never read, and the connection is closed a
  // moment later (at once, and the client might lose the answer to the
  // reset that unread data causes).
  static void onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (GSocket* socket = impl->gate->socketOf(soup_server_message_get_remote_address(msg))) {
      // libsoup starts reading a WebSocket before its handler runs: it must
      // be untimed before that.
      if (strcmp(path, "/ws") == 0) impl->gate->becameWebSocket(socket);
      // A WebSocket's message has given its connection away by the time
      // the socket handler runs, and with it the socket.
      g_object_set_data_full(G_OBJECT(msg), "vrk-socket", g_object_ref(socket), g_object_unref);
    }
    const char* why = nullptr;
    guint code = impl->judge(msg, path, why);
    if (code == 0) return;
    GIOStream* io = soup_server_message_steal_connection(msg);
    if (!io) return refuse(msg, code, why);
    std::string text = "HTTP/1.1 " + std::to_string(code) + " " + soup_status_get_phrase(code) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(strlen(why)) + "\r\nConnection: close\r\n\r\n";
    if (strcmp(soup_server_message_get_method(msg), "HEAD") != 0) text += why;
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(io), data, size, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* out, GAsyncResult* res, gpointer stream) {
          g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), res, nullptr, nullptr);
          auto* io = static_cast<GIOStream*>(stream);
          if (G_IS_SOCKET_CONNECTION(io)) {
            g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(io)), FALSE, TRUE,
                              nullptr);
          }
          g_timeout_add_seconds_full(
              G_PRIORITY_DEFAULT, 1,
              [](gpointer s) -> gboolean {
                g_io_stream_close(static_cast<GIOStream*>(s), nullptr, nullptr);
                return G_SOURCE_REMOVE;
              },
              io, g_object_unref);
        },
        io);
    // The write holds the text until it is done.
    g_object_set_data_full(G_OBJECT(io), "vrk-refusal", bytes,
                           reinterpret_cast<GDestroyNotify>(g_bytes_unref));
  }

  static void secureHeaders(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // The page loads nothing from elsewhere and runs no inline script.
    soup_message_headers_replace(h, "Content-Security-Policy",
                                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                                 "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    // Each plain request has a connection of its own (see onIncoming); say
    // so, so that a client does not try to send a second one on it.
    soup_message_headers_replace(h, "Connection", "close");
  }

  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* why = nullptr;
    if (guint code = impl->judge(msg, path, why)) return refuse(msg, code, why);
    secureHeaders(msg);
    std::string p = path;
    if (impl->isApi(path)) return impl->api(msg, p);
    if (p == "/state.json") {
      GBytes* body = impl->stateForAnswer();
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg),
                                            "application/json", nullptr);
      // The answer holds the shared bytes, not a copy of them.
      soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
      g_bytes_unref(body);
      return;
    }
    if (p.rfind("/runs/", 0) == 0) return impl->exportRun(msg, p);
    std::string type;
    GBytes* data = pageFile(p, type);
    if (!data) return refuse(msg, SOUP_STATUS_NOT_FOUND, "not found\n");
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, bytes, size);
    g_bytes_unref(data);
  }

  // GET /runs/ID/export.json and /runs/ID/trends.csv: a kept run as a
  // download. Anything else under /runs/ is 404.
  void exportRun(SoupServerMessage* msg, const std::string& path) {
    auto [id, file] = exportPath(path);
    std::optional<std::string> body;
    const char* type = "application/json";
    if (file == "export.json") {
      body = board.exportJson(id);
    } else if (file == "trends.csv") {
      body = board.exportCsv(id);
      type = "text/csv; charset=utf-8";
    }
    if (!body) return refuse(msg, SOUP_STATUS_NOT_FOUND, "no such run\n");
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    const std::string disposition = "attachment; filename=\"vrk-run-" + std::to_string(id) +
                                    (file == "export.json" ? ".json" : "-trends.csv") + "\"";
    soup_message_headers_replace(h, "Content-Disposition", disposition.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    auto* text = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    soup_message_headers_set_content_type(h, type, nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    g_bytes_unref(bytes);
  }

  static void onSocket(SoupServer*, SoupServerMessage* msg, const char*,
                       SoupWebsocketConnection* conn, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->hostAllowed(msg) ||
        !isSameOrigin(header(msg, "Origin"), header(msg, "Host"), impl->scheme())) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "not allowed");
      return;
    }
    auto* socket = static_cast<GSocket*>(g_object_get_data(G_OBJECT(msg), "vrk-socket"));
    if (!socket) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, nullptr);
      return;
    }
    soup_websocket_connection_set_max_incoming_payload_size(conn, 4096);
    soup_websocket_connection_set_keepalive_interval(conn, 15);
    g_signal_connect(conn, "message", G_CALLBACK(onSocketMessage), impl);
    g_signal_connect(conn, "closed", G_CALLBACK(onSocketClosed), impl);
    // Whatever the others have not been sent yet goes out first; the
    // snapshot then holds it, and every later delta applies on top.
    impl->flush();
    impl->pages->add(conn, socket);
  }

  static void onSocketMessage(SoupWebsocketConnection* conn, gint type, GBytes* message,
                              gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (j.value("type", "") != "trend-period") return;
    if (auto ms = trendPeriodOf(j)) {
      impl->board.setTrendPeriodMs(*ms);
      impl->changed();
    } else {
      // The page shows only snapshots and updates; a client of its own
      // reads why nothing changed.
      impl->pages->reply(
          conn, R"({"type":"refused","text":"trend-period takes ms 0 (off) or 100 to 60000"})");
    }
  }

  static void onSocketClosed(SoupWebsocketConnection* conn, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    g_signal_handlers_disconnect_by_data(conn, impl);
    impl->pages->remove(conn);
  }

  void changed() {
    ++version;
    if (flushSource) return;
    flushSource = g_timeout_add(
        kCoalesceMs,
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          impl->flushSource = 0;
          impl->flush();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void flush() {
    // Updates go in the page's compact form; the whole state (the first
    // message, and state.json) keeps the form scripts read.
    nlohmann::json delta = board.takeDelta(JsonForm::kPage);
    if (delta.is_null()) return;
    ++version;
    GBytes* text = sharedBytes(dump(delta));
    delta = nullptr;
    updatesSent += pages->broadcast(text);
    g_bytes_unref(text);
  }
};

WebServer::WebServer(Board& board, std::vector<std::string> allowedHosts, ServeLimits limits)
    : impl_(std::make_unique<Impl>(board, std::move(allowedHosts), limits)) {
  Impl* impl = impl_.get();
  impl->server = soup_server_new("server-header", "vrk-status", nullptr);
  // Pages get their updates uncompressed: what a page has taken is read
  // from the socket (bytes acknowledged) and set against the sizes of the
  // frames handed over, so compressed frames would never add up to what
  // was handed, and a page that reads every byte would count as behind and
  // be dropped on a long run. The updates are small and go to few pages.
  soup_server_remove_websocket_extension(impl->server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  soup_server_add_early_handler(impl->server, nullptr, &Impl::onEarly, impl, nullptr);
  soup_server_add_early_handler(impl->server, "/ws", &Impl::onEarly, impl, nullptr);
  soup_server_add_websocket_handler(impl->server, "/ws", nullptr, nullptr, &Impl::onSocket, impl,
                                    nullptr);
  soup_server_add_handler(impl->server, nullptr, &Impl::onRequest, impl, nullptr);
  // A request's time runs until it has been read whole, body included.
  g_signal_connect(impl->server, "request-read",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     auto* impl = static_cast<Impl*>(self);
                     GSocket* socket =
                         impl->gate->socketOf(soup_server_message_get_remote_address(msg));
                     if (socket) impl->gate->requestRead(socket);
                   }),
                   impl);
  impl->pages = std::make_unique<PageSockets>(
      limits.clientTimeoutSeconds,
      [impl]() -> GBytes* { return impl->board.dirty() ? nullptr : impl->currentSnapshot(); },
      [impl] {
        ++impl->pagesDropped;
        ++impl->version;
      });
  impl->gate = std::make_unique<ConnectionGate>(limits, [impl](GSocketConnection* connection) {
    GError* err = nullptr;
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    GIOStream* stream = G_IO_STREAM(connection);
    GIOStream* secured = nullptr;
    if (impl->tls) {
      // The handshake happens on the first read, within the client's time.
      secured = g_tls_server_connection_new(stream, impl->tls, &err);
      if (!secured) {
        if (err) g_error_free(err);
        err = nullptr;
        g_io_stream_close(stream, nullptr, nullptr);
        stream = nullptr;
      } else {
        stream = secured;
      }
    }
    if (stream && local && remote &&
        !soup_server_accept_iostream(impl->server, stream, local, remote, &err)) {
      if (err) g_error_free(err);
    }
    if (secured) g_object_unref(secured);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
  });
}

WebServer::~WebServer() {
  if (impl_->flushSource) g_source_remove(impl_->flushSource);
  impl_->pages->closeAll(impl_.get());
  impl_->gate.reset();
  soup_server_disconnect(impl_->server);
  g_object_unref(impl_->server);
  if (impl_->snapshot) g_bytes_unref(impl_->snapshot);
  if (impl_->tls) g_object_unref(impl_->tls);
}

void WebServer::setApi(std::function<void(SoupServerMessage*, const std::string&)> api) {
  impl_->api = std::move(api);
}

bool WebServer::useTls(const std::string& certFile, const std::string& keyFile,
                       std::string& error) {
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(certFile.c_str(), keyFile.c_str(), &err);
  if (!cert) {
    error = "cannot load the TLS certificate " + certFile + " and key " + keyFile + ": " +
            (err ? err->message : "?");
    if (err) g_error_free(err);
    return false;
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    g_object_unref(cert);
    error = "this GLib has no TLS support (install glib-networking)";
    return false;
  }
  if (impl_->tls) g_object_unref(impl_->tls);
  impl_->tls = cert;
  return true;
}

bool WebServer::listen(const std::string& host, int port, std::string& error) {
  GSocketAddress* addr =
      g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(port));
  if (!addr) {
    error = "not an IP address: " + host;
    return false;
  }
  GSocketAddress* bound = nullptr;
  std::string why;
  bool ok = impl_->gate->listen(addr, &bound, why);
  g_object_unref(addr);
  if (!ok) {
    error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " + why;
    return false;
  }
  if (url_.empty() && bound) {
    GInetAddress* ip = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(bound));
    gchar* text = g_inet_address_to_string(ip);
    std::string h = text;
    g_free(text);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    url_ = std::string(impl_->scheme()) + "://" + h + ":" +
           std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound))) + "/";
  }
  if (bound) g_object_unref(bound);
  impl_->gate->start();
  return true;
}

std::string WebServer::url() const {
  return url_;
}

void WebServer::boardChanged() {
  impl_->changed();
}

std::size_t WebServer::clients() const {
  return impl_->pages->size();
}

std::size_t WebServer::connections() const {
  return impl_->gate->open();
}

}  // namespace status
