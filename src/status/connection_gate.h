// The door of the web server: accepts connections on the listen sockets,
// keeps their number under a cap, backs off when the process runs out of
// file descriptors, and closes connections that do not get on with their
// request.
//
// Connections are accepted here and handed to the HTTP server as streams:
// libsoup 3.2's own listener leaks the socket of every connection it accepts
// (about 350 bytes each), which a poller of state.json or a page reloaded all
// day would turn into unbounded growth.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace status {

/// What the web server allows its clients.
struct ServeLimits {
  /// Connections open at once (HTTP and WebSocket together). Beyond it, new
  /// connections wait in the kernel's listen queue until one closes.
  std::size_t maxConnections = 64;
  /// Seconds a client has to send its request (headers and body), and seconds a
  /// connection may go without taking any of what is sent to it (a
  /// WebSocket: without taking any of its waiting messages) before it is
  /// closed.
  int clientTimeoutSeconds = 10;
};

/// Bytes the peer of a TCP socket has taken from this side since it was
/// opened: acknowledged by it, or still in the kernel's send queue. 0 when
/// the socket cannot say (not TCP).
std::uint64_t bytesHandedToKernel(GSocket* socket);

class ConnectionGate {
 public:
  /// Hands every accepted connection to `accept`, which takes its own
  /// reference when it keeps it.
  ConnectionGate(ServeLimits limits, std::function<void(GSocketConnection*)> accept);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  /// Listens on `address` as well. False with `error` when it cannot be
  /// bound; `bound` gets the address bound (the port picked for port 0).
  bool listen(GSocketAddress* address, GSocketAddress** bound, std::string& error);
  /// Starts accepting on every address listened on.
  void start();
  /// The socket of the open connection whose peer is `remote` (libsoup
  /// knows a connection handed over as a stream by its addresses only);
  /// nullptr when there is none.
  GSocket* socketOf(GSocketAddress* remote) const;
  /// The request on `socket` has been read: it is no longer timed for it.
  void requestRead(GSocket* socket);
  /// The connection of `socket` asks to become a WebSocket: once its request
  /// has been read, it may stay quiet as long as it likes (the web server
  /// watches what it takes).
  void becameWebSocket(GSocket* socket);
  /// Ends the connection of `socket` now: the peer sees it closed, and what
  /// was waiting for it is dropped.
  static void cut(GSocket* socket);
  /// Connections open now.
  std::size_t open() const { return open_.size(); }

 private:
  struct Open {
    guint requestDeadline = 0;
    std::string peer;  // the remote address, as socketOf looks it up
  };
  void accept();
  void accepted(GSocketConnection* connection, GError* error);
  void track(GSocketConnection* connection);
  static void onGone(gpointer self, GObject* socket);
  void backOff(const char* why);

  ServeLimits limits_;
  std::function<void(GSocketConnection*)> hand_;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancel_ = nullptr;
  bool started_ = false;
  bool accepting_ = false;  // an accept is pending
  guint retry_ = 0;         // the back-off's timer
  int backOffMs_ = 0;
  std::uint64_t failed_ = 0;  // accepts failed since the last that worked
  std::unordered_map<GSocket*, Open> open_;
  std::unordered_map<std::string, GSocket*> byPeer_;
};

}  // namespace status
