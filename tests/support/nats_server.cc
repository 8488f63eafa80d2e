#include "nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process.h"

extern char** environ;

namespace testsupport {

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string natsServerBinary() {
  if (const char* e = std::getenv("NATS_SERVER_BIN"); e && *e) return e;
  for (const char* p : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

NatsServer::NatsServer() : NatsServer(std::vector<std::string>{}) {}

NatsServer::NatsServer(std::vector<std::string> extraArgs) {
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = freeLoopbackPort();
    if (port_ == 0) continue;
    std::string bin = natsServerBinary();
    std::string portText = std::to_string(port_);
    std::vector<const char*> argv = {bin.c_str(), "-a", "127.0.0.1", "-p", portText.c_str()};
    for (const auto& a : extraArgs) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    // The server's own log would bury the tests' output: send it away.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid, bin.c_str(), &fa, nullptr,
                               const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      error_ = "cannot start " + bin;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (canConnect(port_)) {
        pid_ = pid;
        return;
      }
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // died: port taken? retry
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (pid_ <= 0 && error_.empty()) error_ = "nats-server did not come up";
}

NatsServer::~NatsServer() { stop(); }

void NatsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
std::string NatsServer::hostOption() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
