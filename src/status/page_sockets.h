// The WebSockets of the pages, and what waits to be sent to each.
//
// A page gets the whole state, then the updates. A page that does not take
// what it is sent (a stalled browser, a client that never reads) must not
// make vrk-status hold every update for it: what waits for one page is
// bounded, and so is what waits for all of them together.
//
// - A page with more than kPageBacklog bytes of updates waiting (besides the
//   whole state it was sent) gets no more updates; once it has taken what
//   waits, it gets the whole state again (the page starts afresh from any
//   snapshot) and updates after it.
// - The whole state goes to a page only while the messages not yet wholly
//   taken by all pages together come to less than kPagesBacklog bytes with
//   it (or none wait): the others wait their turn. libsoup holds a message
//   whole until its last byte is written, so that is the memory they hold.
// - A page that takes nothing of what waits for it for the client timeout is
//   dropped: it is sent a close with kDroppedCode and a reason the page
//   shows, and its connection is cut a timeout later if it does not take
//   that.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace status {

/// Bytes that may wait for one page before it is sent no more updates.
constexpr std::size_t kPageBacklog = 1 << 20;
/// Bytes that may wait for all pages together before no page is sent the
/// whole state (one page always may, when nothing waits).
constexpr std::size_t kPagesBacklog = 16u << 20;
/// The close code a dropped page gets (an application's own code).
constexpr int kDroppedCode = 4008;

/// What a page that has been dropped reads as the close reason.
constexpr const char* kDroppedReason = "it did not take its updates in time";

/// Asks glibc, a second from now, to give the memory freed meanwhile back
/// to the system: after a large state has gone (a snapshot of a long
/// listing, a page's backlog), the heap would otherwise keep its pages.
void returnMemorySoon();

class PageSockets {
 public:
  /// `snapshot` gives the whole state as one message (a new reference), or
  /// nullptr while it cannot be sent (updates are pending: the whole state
  /// would hold them before the update that brings them). `timeoutSeconds`:
  /// how long a page may take nothing. `dropped` runs after a page is dropped.
  PageSockets(int timeoutSeconds, std::function<GBytes*()> snapshot, std::function<void()> dropped);
  ~PageSockets();
  PageSockets(const PageSockets&) = delete;
  PageSockets& operator=(const PageSockets&) = delete;

  /// Takes `conn` (a reference of its own), whose socket is `socket`; it
  /// gets the whole state as soon as it may.
  void add(SoupWebsocketConnection* conn, GSocket* socket);
  /// Forgets `conn` (it has closed).
  void remove(SoupWebsocketConnection* conn);
  /// Sends `update` to every page that takes its updates; answers how many.
  std::size_t broadcast(GBytes* update);
  /// Sends `text` to `conn` alone (an answer to its request).
  void reply(SoupWebsocketConnection* conn, const char* text);
  /// Sends the whole state to the pages waiting for it, as far as the bounds
  /// allow, and drops those that have taken nothing for the timeout. Runs by
  /// itself four times a second while there are pages.
  void service();
  /// Closes every page (vrk-status is ending), after disconnecting the
  /// signal handlers whose data is `handlers` (when not null).
  void closeAll(gpointer handlers);
  std::size_t size() const { return pages_.size(); }
  /// Bytes of the messages that all pages have not wholly taken now.
  std::size_t waiting();

  struct Page;

 private:
  void send(Page& p, GBytes* message);
  void drop(Page& p);
  void watch();

  int timeoutSeconds_;
  std::function<GBytes*()> snapshot_;
  std::function<void()> dropped_;
  std::vector<std::unique_ptr<Page>> pages_;
  guint watch_ = 0;
};

}  // namespace status
