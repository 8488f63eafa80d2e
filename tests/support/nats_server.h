// A private nats-server for tests: started on a free loopback port, stopped
// (and waited for) when the object goes away.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

class NatsServer {
 public:
  /// Starts nats-server on 127.0.0.1 at a free port and waits until it accepts
  /// connections. On failure `ok()` is false and `error()` says why (tests
  /// should fail, not skip: the install script provides the server).
  NatsServer();
  /// The same, with further nats-server arguments (for example
  /// {"--auth", token} to require a token).
  explicit NatsServer(std::vector<std::string> extraArgs);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool ok() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  /// nats://127.0.0.1:PORT
  std::string url() const;
  /// "127.0.0.1:PORT", the form the -host option takes.
  std::string hostOption() const;

  /// Stops the server now (to test peers that lose it).
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string portsDir_;
  std::string error_;
};

/// A free TCP port on 127.0.0.1, bound and released: another process may take
/// it before the caller binds it, so a server that can pick its own port should.
int freeLoopbackPort();

/// Path of the nats-server binary: env NATS_SERVER_BIN, else the first of
/// /usr/bin/nats-server and /usr/sbin/nats-server that exists, else
/// "nats-server" for a PATH lookup.
std::string natsServerBinary();

}  // namespace testsupport
