// The page and its live updates: HTTP and WebSocket on the GLib main loop.
//
// GET /            the page (compiled into the binary, no files at run time)
// GET /status.css, /status.js
// GET /state.json  the whole state, as a new browser gets it, how many
//                  update messages the browsers have been sent (updatesSent)
//                  and how many pages were dropped (pagesDropped)
// WS  /ws          the whole state on connect, then the changes, at most
//                  about 20 messages a second; the browser may send
//                  {"type":"trend-period","ms":N}
// /api/...         with --operator: the operator station (operator_api.h),
//                  GET and POST, bodies up to kMaxApiBodyBytes
//
// Requests must name this server in their one Host header: a loopback name,
// the listen address or a name given with --allow-host. A web page elsewhere
// then cannot reach the server through a DNS name of its own that points at
// it (DNS rebinding). A WebSocket must come from the page itself (its Origin
// is this server), so another site open in the same browser cannot read the
// runs. Requests are judged on their headers, before any body is read: only
// GET and HEAD are served, with a body of at most kMaxRequestBody bytes.
//
// The state is encoded once per change and the same bytes go to every
// answer and page. Connections are capped and timed (connection_gate.h);
// what waits for the pages is bounded (page_sockets.h).
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "status/board.h"
#include "status/connection_gate.h"

namespace status {

class WebServer {
 public:
  /// Serves `board`, which must outlive the server. `allowedHosts`: the
  /// names a request's Host header may give besides the loopback names (the
  /// listen address and the --allow-host names), without port.
  /// `limits`: the connections allowed at once and how long a client may
  /// dawdle (connection_gate.h).
  WebServer(Board& board, std::vector<std::string> allowedHosts, ServeLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Listens on `host` (an IP literal) and `port` (0: any free port). False
  /// with `error` when the address cannot be bound.
  bool listen(const std::string& host, int port, std::string& error);
  /// The page's address, e.g. http://127.0.0.1:8765/.
  std::string url() const;
  /// Says that the board changed: the browsers get the change within about
  /// 50 ms, together with whatever else changes meanwhile.
  void boardChanged();
  /// Serves every request under /api/ with `api` once its body (at most
  /// kMaxApiBodyBytes) has been read; GET and POST are taken there. Without
  /// it, /api/ is like any other path (404, only GET).
  void setApi(std::function<void(SoupServerMessage*, const std::string& path)> api);
  /// Serves over TLS with the certificate and key in PEM files; call before
  /// listen(). False with `error` (one line) when they cannot be loaded.
  bool useTls(const std::string& certFile, const std::string& keyFile, std::string& error);
  /// Browsers connected now.
  std::size_t clients() const;
  /// Connections open now (plain requests and WebSockets).
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

/// The period asked for by a trend-period request ({"ms":N}): 0 (off) or
/// 100 to 60000 ms. nullopt for anything else: no ms, not an integer, or out
/// of range however large (4294967396 is not 100).
std::optional<int> trendPeriodOf(const nlohmann::json& request);

/// The page's file at `path` ("/", "/status.js", ...), nullptr when there is
/// none; with its content type in `type`. The caller unrefs the bytes.
GBytes* pageFile(const std::string& path, std::string& type);
/// The run id and file name of an export path `/runs/ID/FILE` (ID at most 9
/// digits); {0, ""} for any other path.
std::pair<int, std::string> exportPath(const std::string& path);

/// The largest request body read (a GET has none): a request that says it
/// brings more, or brings one of no stated length, is refused with 413
/// before any of it is read.
constexpr long long kMaxRequestBody = 4096;
/// The largest body of a request to /api/ (see setApi).
constexpr long long kMaxApiBodyBytes = 64 << 10;

/// Bytes of earlier encoded states that answers to state.json may hold
/// while they are written (slow readers while the board changes); beyond
/// it, a request gets the newest state encoded instead of a copy of its own.
constexpr std::size_t kSnapshotsBacklog = 16u << 20;

/// Whether a Host header names this machine's loopback (localhost,
/// 127.x.x.x, [::1], with or without a port).
bool isLoopbackHostHeader(const std::string& host);

/// Whether a Host header (with or without a port) is a loopback name or one
/// of `allowed` (names or IP literals, IPv6 with or without brackets),
/// compared without regard to case. False for an empty or malformed header.
bool isAllowedHostHeader(const std::string& host, const std::vector<std::string>& allowed);

/// Whether a WebSocket's Origin header may open it: absent, or the page's
/// own origin http://<host header>.
bool isSameOrigin(const std::string& origin, const std::string& host);
/// The same for a page served over `scheme` ("http" or "https").
bool isSameOrigin(const std::string& origin, const std::string& host, const std::string& scheme);

}  // namespace status
