// The page and its live updates: HTTP and WebSocket on the GLib main loop.
//
// GET /            the page (compiled into the binary, no files at run time)
// GET /status.css, /status.js
// GET /state.json  the whole state, as a new browser gets it, and how many
//                  update messages the browsers have been sent (updatesSent)
// WS  /ws          the whole state on connect, then the changes, at most
//                  about 20 messages a second; the browser may send
//                  {"type":"trend-period","ms":N}
//
// Requests must name a loopback host when the server listens on loopback
// (a web page elsewhere cannot reach it through a DNS name that points at
// 127.0.0.1), and a WebSocket must come from the page itself (its Origin is
// this server), so another site open in the same browser cannot read the
// runs.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>

#include "status/board.h"

namespace status {

class WebServer {
 public:
  /// Serves `board`, which must outlive the server. `allowRemote`: the host
  /// check is off (a listen address beyond loopback was asked for).
  WebServer(Board& board, bool allowRemote);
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
  /// Browsers connected now.
  std::size_t clients() const;

  struct Impl;

 private:
  static gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                             gpointer self);
  std::unique_ptr<Impl> impl_;
  GSocketService* service_ = nullptr;
  std::string url_;
};

/// The page's file at `path` ("/", "/status.js", ...), nullptr when there is
/// none; with its content type in `type`. The caller unrefs the bytes.
GBytes* pageFile(const std::string& path, std::string& type);

/// Whether a Host header names this machine's loopback (localhost,
/// 127.x.x.x, [::1], with or without a port).
bool isLoopbackHostHeader(const std::string& host);

/// Whether a WebSocket's Origin header may open it: absent, or the page's
/// own origin http://<host header>.
bool isSameOrigin(const std::string& origin, const std::string& host);

}  // namespace status
