#include "status/connection_gate.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace status {

namespace {

constexpr int kFirstBackOffMs = 100;
constexpr int kLastBackOffMs = 2000;

// The request deadline of one connection.
struct Deadline {
  ConnectionGate* gate;
  GSocket* socket;
};

// "address port" of a socket address; empty when it is no IP address.
std::string peerKey(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return "";
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = std::string(ip) + " " + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(ip);
  return key;
}

}  // namespace

std::uint64_t bytesHandedToKernel(GSocket* socket) {
  int fd = g_socket_get_fd(socket);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return 0;
  }
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
}

ConnectionGate::ConnectionGate(ServeLimits limits, std::function<void(GSocketConnection*)> accept)
    : limits_(limits), hand_(std::move(accept)) {
  listener_ = g_socket_listener_new();
  cancel_ = g_cancellable_new();
}

ConnectionGate::~ConnectionGate() {
  g_cancellable_cancel(cancel_);
  if (retry_) g_source_remove(retry_);
  for (auto& [socket, open] : open_) {
    if (open.requestDeadline) g_source_remove(open.requestDeadline);
    g_object_weak_unref(G_OBJECT(socket), &ConnectionGate::onGone, this);
  }
  g_socket_listener_close(listener_);
  g_object_unref(listener_);
  g_object_unref(cancel_);
}

bool ConnectionGate::listen(GSocketAddress* address, GSocketAddress** bound, std::string& error) {
  GError* err = nullptr;
  bool ok = g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM,
                                          G_SOCKET_PROTOCOL_TCP, nullptr, bound, &err);
  if (!ok) {
    error = err ? err->message : "unknown error";
    if (err) g_error_free(err);
  }
  return ok;
}

void ConnectionGate::start() {
  started_ = true;
  accept();
}

// One accept at a time, and none while the cap is reached or the back-off
// runs: the listen queue holds the rest meanwhile.
void ConnectionGate::accept() {
  if (!started_ || accepting_ || retry_ || open_.size() >= limits_.maxConnections) return;
  accepting_ = true;
  g_socket_listener_accept_async(
      listener_, cancel_,
      [](GObject* listener, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        GSocketConnection* c =
            g_socket_listener_accept_finish(G_SOCKET_LISTENER(listener), res, nullptr, &err);
        // Cancelled: the gate is gone.
        if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(err);
          return;
        }
        static_cast<ConnectionGate*>(self)->accepted(c, err);
      },
      this);
}

void ConnectionGate::accepted(GSocketConnection* connection, GError* error) {
  accepting_ = false;
  if (!connection) {
    backOff(error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  if (failed_ > 0) {
    std::fprintf(stderr, "vrk-status: accepting connections again (%llu accepts had failed)\n",
                 static_cast<unsigned long long>(failed_));
    std::fflush(stderr);
    failed_ = 0;
  }
  backOffMs_ = 0;
  track(connection);
  hand_(connection);
  g_object_unref(connection);
  accept();
}

// An accept fails when the process (or the system) has no file descriptor
// left, and fails again at once for as long as that lasts: accepting again
// only after a pause keeps the process from spinning, and one line says so
// instead of one a failure.
void ConnectionGate::backOff(const char* why) {
  if (failed_++ == 0) {
    std::fprintf(stderr,
                 "vrk-status: cannot accept a connection: %s; trying again every %d ms at most "
                 "(failures are counted)\n",
                 why, kLastBackOffMs);
    std::fflush(stderr);
  }
  backOffMs_ = backOffMs_ == 0 ? kFirstBackOffMs : std::min(backOffMs_ * 2, kLastBackOffMs);
  retry_ = g_timeout_add(
      static_cast<guint>(backOffMs_),
      [](gpointer self) -> gboolean {
        auto* gate = static_cast<ConnectionGate*>(self);
        gate->retry_ = 0;
        gate->accept();
        return G_SOURCE_REMOVE;
      },
      this);
}

void ConnectionGate::track(GSocketConnection* connection) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  // No progress on a read or a write for this long fails it, and libsoup
  // then closes the connection: a client that stops reading its answer.
  g_socket_set_timeout(socket, static_cast<guint>(limits_.clientTimeoutSeconds));
  Open& open = open_[socket];
  if (GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr)) {
    open.peer = peerKey(remote);
    g_object_unref(remote);
    if (!open.peer.empty()) byPeer_[open.peer] = socket;
  }
  g_object_weak_ref(G_OBJECT(socket), &ConnectionGate::onGone, this);
  // A client that sends its request a byte at a time keeps every read
  // going; its time runs from the connection.
  open.requestDeadline = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limits_.clientTimeoutSeconds),
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Deadline*>(p);
        auto it = d->gate->open_.find(d->socket);
        if (it != d->gate->open_.end()) it->second.requestDeadline = 0;
        cut(d->socket);
        return G_SOURCE_REMOVE;
      },
      new Deadline{this, socket}, [](gpointer p) { delete static_cast<Deadline*>(p); });
}

void ConnectionGate::onGone(gpointer self, GObject* socket) {
  auto* gate = static_cast<ConnectionGate*>(self);
  auto it = gate->open_.find(reinterpret_cast<GSocket*>(socket));
  if (it == gate->open_.end()) return;
  if (it->second.requestDeadline) g_source_remove(it->second.requestDeadline);
  auto peer = gate->byPeer_.find(it->second.peer);
  if (peer != gate->byPeer_.end() && peer->second == it->first) gate->byPeer_.erase(peer);
  gate->open_.erase(it);
  gate->accept();
}

GSocket* ConnectionGate::socketOf(GSocketAddress* remote) const {
  auto it = byPeer_.find(peerKey(remote));
  return it == byPeer_.end() ? nullptr : it->second;
}

void ConnectionGate::requestRead(GSocket* socket) {
  auto it = open_.find(socket);
  if (it == open_.end() || !it->second.requestDeadline) return;
  g_source_remove(it->second.requestDeadline);
  it->second.requestDeadline = 0;
}

void ConnectionGate::becameWebSocket(GSocket* socket) {
  // A page may go a long time without a message to send; what it takes is
  // watched by the web server instead.
  g_socket_set_timeout(socket, 0);
}

void ConnectionGate::cut(GSocket* socket) {
  // Reset rather than a polite close: what was queued for a client that
  // does not read goes at once instead of waiting in the kernel for it.
  linger l{1, 0};
  setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // libsoup sees the end of the stream (or a failed write) and closes the
  // connection itself.
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

}  // namespace status
