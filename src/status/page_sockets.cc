#include "status/page_sockets.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "status/connection_gate.h"

namespace status {

namespace {

constexpr guint kWatchMs = 250;
constexpr std::size_t kLarge = 1 << 20;  // worth giving back to the system

// The size of an unmasked WebSocket frame carrying `n` bytes.
std::uint64_t frameSize(std::size_t n) {
  return n + (n < 126 ? 2 : n < 65536 ? 4 : 10);
}

}  // namespace

void returnMemorySoon() {
  static guint pending = 0;
  if (pending) return;
  pending = g_timeout_add(
      1000,
      [](gpointer) -> gboolean {
        pending = 0;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

struct PageSockets::Page {
  SoupWebsocketConnection* conn = nullptr;
  GSocket* socket = nullptr;    // the connection's, alive while conn is
  std::uint64_t base = 0;       // what the kernel had taken before the first message
  std::uint64_t handed = 0;     // bytes of frames handed to libsoup
  std::uint64_t lastTaken = 0;  // what the client had taken at the last look
  gint64 stuckSince = 0;        // since when it has taken nothing of what waits
  bool needsSnapshot = true;
  bool dropped = false;

  std::deque<std::uint64_t> ends;  // where each message not wholly taken ends
  std::uint64_t completed = 0;     // where the last wholly taken one ended
  std::uint64_t snapshotEnd = 0;   // where the last whole state sent to it ends
  std::size_t snapshotSize = 0;    // and its size

  // Bytes the client has taken (acknowledged or in the kernel's queue).
  std::uint64_t taken() const {
    std::uint64_t k = bytesHandedToKernel(socket);
    return k > base ? k - base : 0;
  }
  // Bytes of the messages it has not wholly taken: libsoup holds each
  // message whole until its last byte is written. libsoup's own pings and
  // pongs are taken without being counted as handed: what is taken beyond
  // the count moves the count along.
  std::size_t held() {
    std::uint64_t t = taken();
    if (t > handed) handed = t;
    while (!ends.empty() && ends.front() <= t) {
      completed = ends.front();
      ends.pop_front();
    }
    return ends.empty() ? 0 : static_cast<std::size_t>(handed - completed);
  }
  // Bytes of updates it has not taken: a page may take a while over a
  // large whole state, and updates queue behind it meanwhile.
  std::size_t behind() {
    std::size_t h = held();
    if (completed < snapshotEnd) h -= std::min(h, snapshotSize);
    return h;
  }
};

PageSockets::PageSockets(int timeoutSeconds, std::function<GBytes*()> snapshot,
                         std::function<void()> dropped)
    : timeoutSeconds_(timeoutSeconds),
      snapshot_(std::move(snapshot)),
      dropped_(std::move(dropped)) {}

PageSockets::~PageSockets() {
  closeAll(nullptr);
}

void PageSockets::add(SoupWebsocketConnection* conn, GSocket* socket) {
  auto p = std::make_unique<Page>();
  g_object_ref(conn);
  p->conn = conn;
  p->socket = socket;
  p->base = bytesHandedToKernel(socket);
  p->stuckSince = g_get_monotonic_time();
  pages_.push_back(std::move(p));
  watch();
  service();
}

void PageSockets::remove(SoupWebsocketConnection* conn) {
  auto it = std::find_if(pages_.begin(), pages_.end(),
                         [&](const std::unique_ptr<Page>& p) { return p->conn == conn; });
  if (it == pages_.end()) return;
  if ((*it)->handed >= kLarge) returnMemorySoon();
  g_object_unref((*it)->conn);
  pages_.erase(it);
}

void PageSockets::send(Page& p, GBytes* message) {
  soup_websocket_connection_send_message(p.conn, SOUP_WEBSOCKET_DATA_TEXT, message);
  p.handed += frameSize(g_bytes_get_size(message));
  p.ends.push_back(p.handed);
}

std::size_t PageSockets::broadcast(GBytes* update) {
  std::size_t sent = 0;
  for (auto& p : pages_) {
    if (p->dropped || p->needsSnapshot ||
        soup_websocket_connection_get_state(p->conn) != SOUP_WEBSOCKET_STATE_OPEN) {
      continue;
    }
    if (p->behind() > kPageBacklog) {
      // Behind: it starts afresh from the whole state once it has caught up.
      p->needsSnapshot = true;
      continue;
    }
    send(*p, update);
    ++sent;
  }
  service();
  return sent;
}

void PageSockets::reply(SoupWebsocketConnection* conn, const char* text) {
  for (auto& p : pages_) {
    if (p->conn != conn || p->dropped || p->behind() > kPageBacklog) continue;
    GBytes* b = g_bytes_new(text, strlen(text));
    send(*p, b);
    g_bytes_unref(b);
  }
}

// Dropped pages count until they have closed: libsoup holds what waited
// for them till then.
std::size_t PageSockets::waiting() {
  std::size_t total = 0;
  for (auto& p : pages_) total += p->held();
  return total;
}

void PageSockets::service() {
  const gint64 now = g_get_monotonic_time();
  std::size_t total = waiting();
  GBytes* snap = nullptr;
  bool noSnapshot = false;
  for (auto& p : pages_) {
    if (p->dropped || soup_websocket_connection_get_state(p->conn) != SOUP_WEBSOCKET_STATE_OPEN) {
      continue;
    }
    std::uint64_t taken = p->taken();
    std::size_t waits = p->held();
    if (waits == 0 || taken != p->lastTaken) {
      p->stuckSince = now;
      p->lastTaken = taken;
    } else if (now - p->stuckSince >= static_cast<gint64>(timeoutSeconds_) * G_USEC_PER_SEC) {
      drop(*p);
      continue;
    }
    if (!p->needsSnapshot || waits > 0 || noSnapshot) continue;
    if (!snap) snap = snapshot_();
    if (!snap) {
      noSnapshot = true;
      continue;
    }
    std::uint64_t size = frameSize(g_bytes_get_size(snap));
    if (total > 0 && total + size > kPagesBacklog) {
      noSnapshot = true;  // the next in turn, as room frees
      continue;
    }
    send(*p, snap);
    p->snapshotEnd = p->handed;
    p->snapshotSize = static_cast<std::size_t>(size);
    p->needsSnapshot = false;
    p->stuckSince = now;
    total += p->held();
  }
  if (snap) g_bytes_unref(snap);
}

void PageSockets::drop(Page& p) {
  p.dropped = true;
  soup_websocket_connection_close(p.conn, kDroppedCode, kDroppedReason);
  // The close waits behind what the client has not taken; a client that
  // takes nothing is cut off a timeout later, and libsoup then lets go of
  // what waited for it.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeoutSeconds_),
      [](gpointer s) -> gboolean {
        ConnectionGate::cut(static_cast<GSocket*>(s));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(p.socket), g_object_unref);
  if (dropped_) dropped_();
}

void PageSockets::watch() {
  if (watch_) return;
  watch_ = g_timeout_add(
      kWatchMs,
      [](gpointer self) -> gboolean {
        auto* ps = static_cast<PageSockets*>(self);
        if (ps->pages_.empty()) {
          ps->watch_ = 0;
          return G_SOURCE_REMOVE;
        }
        ps->service();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void PageSockets::closeAll(gpointer handlers) {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  for (auto& p : pages_) {
    if (handlers) g_signal_handlers_disconnect_by_data(p->conn, handlers);
    if (soup_websocket_connection_get_state(p->conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(p->conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    g_object_unref(p->conn);
  }
  pages_.clear();
}

}  // namespace status
