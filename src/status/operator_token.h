// Who may use the operator station: the token, and the cookie a page keeps
// after it has once shown the token.
//
// The token is the first line of a file only its owner may read, or a
// random one made at start. The cookie does not hold the token: it holds a
// keyed hash of it under a key made at start, so a browser's cookie store
// never has the token and a cookie dies with the process that made it.
#pragma once

#include <optional>
#include <string>

namespace status {

class OperatorToken {
 public:
  /// Reads the token from the first line of `path`. nullopt with `error`
  /// (one line) when the file cannot be read, is not a regular file, may
  /// be read or written by group or others, or its first line is empty,
  /// shorter than 16 characters or longer than 4096.
  static std::optional<OperatorToken> fromFile(const std::string& path, std::string& error);
  /// A random token: 32 bytes from the system's random source, as 64 hex
  /// digits.
  static OperatorToken random();

  /// Whether `given` is the token; the time taken does not depend on where
  /// the two first differ.
  bool matches(const std::string& given) const;
  /// Whether `value` is the cookie this process hands out for the token.
  bool matchesCookie(const std::string& value) const;
  /// The cookie's value (see above).
  const std::string& cookieValue() const { return cookie_; }
  /// The token itself, for the one line at start that shows a random one.
  const std::string& text() const { return token_; }

 private:
  explicit OperatorToken(std::string token);
  std::string token_;
  std::string cookie_;
};

/// Compares two strings in a time that depends on their lengths only.
bool equalInConstantTime(const std::string& a, const std::string& b);

/// The token of an "Authorization: Bearer TOKEN" header; empty when the
/// header is of another form.
std::string bearerToken(const std::string& authorization);

/// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieOf(const std::string& cookieHeader, const std::string& name);

}  // namespace status
