/*
 * Holds an operator's secret token, loaded from an owner-only file or drawn at random, together
 * with a cookie value derived from it. The cookie is an HMAC-SHA256 of the token under a key drawn
 * fresh for each token object, so a cookie made by one object does not match another. Both checks
 * go through equalInConstantTime. Helper functions pull a bearer token and a named cookie out of
 * request headers.
 */
#include "status/operator_token.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace status {

namespace {

constexpr std::size_t kMinToken = 16;
constexpr std::size_t kMaxToken = 4096;

// Two lowercase digits per byte, high nibble first; 32 bytes give 64 characters.
std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// 32 bytes from the kernel's random source; GLib's generator is not meant
// for secrets, so it is only the fallback when /dev/urandom cannot be read.
std::string randomHex() {
  unsigned char bytes[32];
  std::size_t got = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // Only the bytes the read did not fill are taken from GLib.
  for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(g_random_int());
  return hexOf(bytes, sizeof bytes);
}

}  // namespace

OperatorToken::OperatorToken(std::string token) : token_(std::move(token)) {
  const std::string key = randomHex();
  // GLib returns the digest as a hex string, freed once it is copied into cookie_.
  gchar* mac =
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
                                key.size(), token_.data(), static_cast<gssize>(token_.size()));
  cookie_ = mac;
  g_free(mac);
}

std::optional<OperatorToken> OperatorToken::fromFile(const std::string& path, std::string& error) {
  // O_NONBLOCK: a FIFO given as the file must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the token file " + path + " is not a regular file";
    return std::nullopt;
  }
  // Any group or other permission bit refuses the file, so mode 0640 fails and 0600 passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    error = "the token file " + path +
            " may be read or written by others than its owner (chmod 600 it)";
    return std::nullopt;
  }
  std::string text;
  char buf[1024];
  // Stops at the first newline or once past kMaxToken, so a large file is never read whole.
  while (text.size() <= kMaxToken) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  std::string line = text.substr(0, text.find('\n'));
  // A CRLF line ending is trimmed to the token alone.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() < kMinToken || line.size() > kMaxToken) {
    error =
        "the token file " + path + " must hold a token of 16 to 4096 characters on its first line";
    return std::nullopt;
  }
  return OperatorToken(std::move(line));
}

OperatorToken OperatorToken::random() {
  return OperatorToken(randomHex());
}

bool OperatorToken::matches(const std::string& given) const {
  return equalInConstantTime(given, token_);
}

bool OperatorToken::matchesCookie(const std::string& value) const {
  return equalInConstantTime(value, cookie_);
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
  // Every byte of the longer one is looked at, whatever the other holds.
  const std::size_t n = std::max(a.size(), b.size());
  // A length difference alone marks a mismatch, yet the loop still runs over the longer length.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  // An empty stored value matches nothing, not even an empty input.
  return diff == 0 && !b.empty();
}

std::string bearerToken(const std::string& authorization) {
  static const std::string kScheme = "bearer ";
  // The scheme is matched case-insensitively, and something must follow "bearer ".
  if (authorization.size() <= kScheme.size() ||
      g_ascii_strncasecmp(authorization.c_str(), kScheme.c_str(), kScheme.size()) != 0) {
    return {};
  }
  std::string t = authorization.substr(kScheme.size());
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// For "a=1; sid=xyz" and name "sid", returns "xyz". The name must be followed directly by '=', so
// "sidx=1" does not match. The first match wins.
std::string cookieOf(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace status
