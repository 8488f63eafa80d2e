// vrk-status against clients that do not play along: WebSockets and
// state.json requests that never read their answers, connections that never
// finish their request or send it a byte at a time, and more connections
// than the process has file descriptors. The real vrk-status on a real
// network, with the clients written by hand on raw sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "status/page_sockets.h"
#include "status/status_test_support.h"

namespace {

using namespace statustest;

// A TCP connection to 127.0.0.1:`port`; with `receiveBuffer`, a small
// receive buffer, so that a client that does not read leaves what it is
// sent in vrk-status rather than in the kernel. -1 when it fails.
// With `waitForIt` false, the connection is only begun: a server that
// accepts nothing leaves it in its listen queue (and, that full, unanswered).
int connectTo(int port, int receiveBuffer = 0, bool waitForIt = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (waitForIt ? 0 : SOCK_NONBLOCK), 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      (waitForIt || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Whether the server has closed `fd` (end of stream or reset), reading and
// dropping whatever else comes, within `ms`.
bool closedByServer(int fd, int ms) {
  gint64 deadline = g_get_monotonic_time() + ms * 1000LL;
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  } while (g_get_monotonic_time() < deadline);
  return false;
}

// Everything that comes on `fd` until the server closes it or `ms` pass.
std::string readUntilClosed(int fd, int ms) {
  std::string got;
  gint64 deadline = g_get_monotonic_time() + ms * 1000LL;
  while (g_get_monotonic_time() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The frames of a WebSocket stream from the server (after the handshake):
// opcode and payload each. With `from` (0 at first), only the frames from
// there on, and `*from` moves past the last whole one: a reader that keeps
// the stream growing reads each frame once.
std::vector<std::pair<int, std::string>> wsFrames(const std::string& stream,
                                                  std::size_t* from = nullptr) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = from ? *from : 0;
  if (at == 0) {
    at = stream.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
  }
  while (at + 2 <= stream.size()) {
    int op = static_cast<unsigned char>(stream[at]) & 0x0f;
    std::uint64_t len = static_cast<unsigned char>(stream[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      std::size_t bytes = len == 126 ? 2 : 8;
      if (at + 2 + bytes > stream.size()) break;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<unsigned char>(stream[at + 2 + i]);
      head += bytes;
    }
    if (at + head + len > stream.size()) break;
    out.emplace_back(op, stream.substr(at + head, len));
    at += head + len;
  }
  if (from) *from = at;
  return out;
}

// A masked text frame, as a browser sends it (the mask is zero: the payload
// goes as it is).
std::string wsTextFrame(const std::string& text) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | text.size());  // short texts only
  f += std::string(4, '\0');
  return f + text;
}

// User and system CPU seconds of a process so far.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A script whose listing is about `lines` times 400 bytes, waiting for
// simulation time that never comes (the model is not stepped).
std::string longScript(int lines) {
  std::string s = "message(\"long\")\n";
  const std::string comment = "! " + std::string(398, 'x') + "\n";
  for (int i = 0; i < lines; ++i) s += comment;
  return s + "wait(100000)\n";
}

// Waits until the server has closed every one of `fds` (its FIN or reset
// seen, whatever the socket still holds unread); false after `timeoutMs`.
// A blocking wait: polling the state instead would fetch and parse a state
// of megabytes again and again for the whole of a long wait.
bool waitUntilServerCloses(const std::vector<int>& fds, int timeoutMs) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back(pollfd{fd, POLLRDHUP, 0});
  const gint64 until = g_get_monotonic_time() + gint64{timeoutMs} * 1000;
  while (!open.empty()) {
    const gint64 left = (until - g_get_monotonic_time()) / 1000;
    if (left <= 0) return false;
    if (::poll(open.data(), open.size(), static_cast<int>(left)) < 0 && errno != EINTR) {
      return false;
    }
    std::erase_if(open, [](const pollfd& p) {
      return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    });
  }
  return true;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// With an 8 MB listing on the board, clients that never read what they are
// sent (WebSockets and state.json requests) cost a bounded amount of memory,
// which goes back when they have gone; each client used to hold a copy or
// two of the whole state of its own.
TEST(StatusClients, ClientsThatDoNotReadHoldBoundedMemory) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "resident sizes of an instrumented build";
#endif
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx, {"--client-timeout", "3"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  const int pid = st.process().pid();
  constexpr int kLines = 20000;
  ASSERT_TRUE(fx.startVrk(longScript(kLines)));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        json r = lastRun(st);
        return r.is_object() && r["listing"].size() == kLines + 2 && r["state"] == "running";
      },
      120000))
      << fx.report() << st.errors();
  const std::size_t stateSize = httpGet(st.url() + "state.json").second.size();
  ASSERT_GT(stateSize, 8000000u);
  const long base = testsupport::vmRssKb(pid);
  const std::string self = "127.0.0.1:" + std::to_string(port);

  // 20 WebSockets that never read.
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(port, 4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, wsUpgrade(self, ""));
    fds.push_back(fd);
  }
  long peak = 0;
  for (int i = 0; i < 20; ++i) {
    g_usleep(250000);
    peak = std::max(peak, testsupport::vmRssKb(pid));
  }
  // At most 32 MiB wait for all pages together, besides one encoded state.
  EXPECT_LT(peak - base, 60 * 1024)
      << "VmRSS " << base << " kB, " << peak << " kB with 20 WebSockets that do not read";
  std::printf("VmRSS with a %zu-byte state: %ld kB; 20 WebSockets that do not read: %ld kB\n",
              stateSize, base, peak);
  // Each gets its turn and is dropped when it takes nothing for 3 s (and cut
  // off 3 s later).
  EXPECT_TRUE(waitUntilServerCloses(fds, 120000)) << state(st)["pagesDropped"];
  EXPECT_TRUE(testsupport::waitFor([&] { return state(st)["pagesDropped"] == 20; }, 10000))
      << state(st)["pagesDropped"];
  closeAll(fds);

  // 20 state.json requests that never read their answers share one copy.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(port, 4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /state.json HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    fds.push_back(fd);
  }
  peak = 0;
  for (int i = 0; i < 8; ++i) {
    g_usleep(250000);
    peak = std::max(peak, testsupport::vmRssKb(pid));
  }
  EXPECT_LT(peak - base, 40 * 1024)
      << "VmRSS " << base << " kB, " << peak << " kB with 20 state.json requests that do not read";
  closeAll(fds);

  const long peakReaders = peak;
  // What they held goes back once they are gone.
  g_usleep(3000000);
  long after = testsupport::vmRssKb(pid);
  std::printf(
      "VmRSS with a %zu-byte state: %ld kB; 20 state.json readers that do not read: %ld "
      "kB; after they have gone: %ld kB\n",
      stateSize, base, peakReaders, after);
  EXPECT_LT(after - base, 24 * 1024)
      << "VmRSS " << base << " kB, " << after << " kB after the clients have gone";
  // A page that reads gets the whole state.
  int page = connectTo(port);
  ASSERT_GE(page, 0);
  sendAll(page, wsUpgrade(self, ""));
  std::string stream;
  gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (wsFrames(stream).empty() && g_get_monotonic_time() < until) {
    pollfd p{page, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(page, buf, sizeof buf, 0);
    if (n <= 0) break;
    stream.append(buf, static_cast<std::size_t>(n));
  }
  ::close(page);
  auto frames = wsFrames(stream);
  ASSERT_FALSE(frames.empty()) << stream.size() << " bytes";
  json snap = json::parse(frames[0].second, nullptr, false);
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["runs"].back()["listing"].size(), kLines + 2u);
}

// A page that has fallen too far behind is told so before it is cut off:
// once it reads again, it finds the close with the reason the page shows.
TEST(StatusClients, ADroppedPageIsToldWhy) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "timing of an instrumented build";
#endif
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx, {"--client-timeout", "3"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  ASSERT_TRUE(fx.startVrk(longScript(10000)));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        json r = lastRun(st);
        return r.is_object() && r["state"] == "running";
      },
      120000))
      << fx.report() << st.errors();
  int fd = connectTo(port, 4096);
  ASSERT_GE(fd, 0);
  sendAll(fd, wsUpgrade("127.0.0.1:" + std::to_string(port), ""));
  // Dropped after 3 s without taking anything, cut off 3 s after that.
  g_usleep(4500000);
  auto frames = wsFrames(readUntilClosed(fd, 20000));
  ::close(fd);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().first, 1);  // the whole state, as text
  EXPECT_EQ(json::parse(frames.front().second, nullptr, false)["type"], "snapshot");
  auto [op, payload] = frames.back();
  ASSERT_EQ(op, 8) << payload.substr(0, 200);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            status::kDroppedCode);
  EXPECT_EQ(payload.substr(2), status::kDroppedReason);
  EXPECT_EQ(state(st)["pagesDropped"], 1);
}

// A page that reads everything keeps getting its updates through a listing
// of megabytes, also when its browser offers compression (as browsers do):
// it is never taken for one that has fallen behind, and each update comes
// as plain text it can read.
TEST(StatusClients, APageThatReadsKeepsUpThroughALongListing) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx, {"--client-timeout", "3"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  sendAll(fd,
          wsUpgrade("127.0.0.1:" + std::to_string(port), "",
                    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"));
  constexpr int kLines = 10000;  // about 4 MB of listing
  ASSERT_TRUE(fx.startVrk(longScript(kLines)));
  std::string stream;
  std::size_t read = 0;  // how far whole frames have been counted
  std::size_t listed = 0;
  gint64 until = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
  while (listed < kLines + 2u && g_get_monotonic_time() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    stream.append(buf, static_cast<std::size_t>(n));
    for (auto& [op, payload] : wsFrames(stream, &read)) {
      // The server's keep-alive pings come every 15 s; a slow run sees one.
      if (op == 9) continue;
      json m = json::parse(payload, nullptr, false);
      ASSERT_TRUE(op == 1 && m.is_object()) << "frame " << op << ": " << payload.substr(0, 80);
      for (auto& r : m["runs"]) {
        listed +=
            r.value("listing", json::array()).size() + r.value("listingText", json::array()).size();
      }
    }
  }
  EXPECT_EQ(stream.substr(0, stream.find("\r\n\r\n")).find("Sec-WebSocket-Extensions"),
            std::string::npos);
  EXPECT_EQ(listed, kLines + 2u) << stream.size() << " bytes read";
  // Well past the client timeout, reading on: still there.
  gint64 later = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  bool closed = false;
  while (!closed && g_get_monotonic_time() < later) closed = closedByServer(fd, 200);
  ::close(fd);
  EXPECT_FALSE(closed);
  EXPECT_EQ(state(st)["pagesDropped"], 0);
}

// Connections that never finish their request, or send it (headers or body)
// a byte at a time,
// are closed after the client timeout; beyond the connection cap, the next
// client waits until one has closed. A WebSocket may stay quiet as long as
// it likes.
TEST(StatusClients, SlowConnectionsAreClosedAndCapped) {
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx, {"--client-timeout", "2", "--max-connections", "10"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  const std::string self = "127.0.0.1:" + std::to_string(port);

  int page = connectTo(port);
  ASSERT_GE(page, 0);
  sendAll(page, wsUpgrade(self, ""));
  struct Slow {
    const char* what;
    std::string sent;  // sent at once
    bool trickles;     // then a byte every 300 ms
    int fd = -1;
  };
  std::vector<Slow> slow = {
      {"silent", "", false},
      {"silent", "", false},
      {"silent", "", false},
      {"half a request", "GET /state.json HTTP/1.1\r\nHo", false},
      {"half a request", "GET / HTTP/1.1\r\nHost: " + self + "\r\n", false},
      {"trickling", "GET /state.json HTTP/1.1\r\n", true},
      {"trickling", "G", true},
      {"a WebSocket request with a body a byte at a time",
       "GET /ws HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 100\r\n\r\n", true},
      {"a body a byte at a time",
       "GET /state.json HTTP/1.1\r\nHost: " + self + "\r\nContent-Length: 100\r\n\r\n", true},
  };
  for (auto& s : slow) {
    s.fd = connectTo(port);
    ASSERT_GE(s.fd, 0);
    sendAll(s.fd, s.sent);
  }
  // The eleventh connection waits for one of the ten to close.
  int beyondCap = connectTo(port);
  ASSERT_GE(beyondCap, 0);
  sendAll(beyondCap, "GET /state.json HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
  pollfd p{beyondCap, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "answered beyond the connection cap";

  std::vector<bool> closed(slow.size(), false);
  gint64 deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline &&
         std::find(closed.begin(), closed.end(), false) != closed.end()) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      if (slow[i].trickles) sendAll(slow[i].fd, "X");
      closed[i] = closedByServer(slow[i].fd, 300 / static_cast<int>(slow.size()));
    }
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(closed[i]) << slow[i].what << " connection " << i << " is still open";
    ::close(slow[i].fd);
  }
  std::string answer = readUntilClosed(beyondCap, 10000);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  ::close(beyondCap);

  // The page's WebSocket, quiet all along, still answers.
  sendAll(page, wsTextFrame(R"({"type":"trend-period","ms":250})"));
  std::string got;
  gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (got.find("\"trendPeriodMs\":250") == std::string::npos && g_get_monotonic_time() < until) {
    pollfd q{page, POLLIN, 0};
    if (::poll(&q, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(page, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("\"trendPeriodMs\":250"), std::string::npos) << got;
  ::close(page);
}

// Out of file descriptors, vrk-status waits before it tries to accept again
// instead of trying at once, over and over: it says so once, uses little
// CPU, and serves again when descriptors are free.
TEST(StatusClients, OutOfFileDescriptors) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  RunFixture fx(noDisplay());
  ASSERT_TRUE(fx.ok()) << fx.error();
  StatusProcess st(fx, {"--max-connections", "1000", "--client-timeout", "60"},
                   {"/usr/bin/prlimit", "--nofile=24"});
  ASSERT_FALSE(st.url().empty()) << st.errors();
  const int port = portOf(st.url());
  const int pid = st.process().pid();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(port, 0, false);
    if (fd >= 0) fds.push_back(fd);
  }
  g_usleep(1000000);
  double before = cpuSeconds(pid);
  g_usleep(4000000);
  double used = cpuSeconds(pid) - before;
  std::printf("out of file descriptors: %.2f CPU seconds in 4 s\n", used);
  EXPECT_LT(used, 1.0) << "CPU seconds in 4 s while out of file descriptors";
  std::string err = st.errors();
  EXPECT_GE(countOf(err, "Too many open files"), 1u) << err.substr(0, 2000);
  EXPECT_LE(countOf(err, "\n"), 3u) << err.substr(0, 2000);

  closeAll(fds);
  EXPECT_TRUE(
      testsupport::waitFor([&] { return httpGet(st.url() + "state.json").first == 200; }, 10000))
      << st.errors().substr(0, 2000);
  EXPECT_NE(st.errors().find("vrk-status: accepting connections again ("), std::string::npos)
      << st.errors().substr(0, 2000);
}

}  // namespace
