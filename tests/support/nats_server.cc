#include "nats_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

namespace {

// The port the server with this pid wrote to its ports file in `dir`, or 0
// while there is none yet. The file is named after the executable, which
// NATS_SERVER_BIN may rename: any "*_<pid>.ports" is it.
int portFromPortsFile(const std::string& dir, pid_t pid) {
  const std::string suffix = "_" + std::to_string(pid) + ".ports";
  std::string text;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        text = readFile(dir + "/" + name);
      }
    }
    ::closedir(d);
  }
  // {"nats":["nats://127.0.0.1:PORT"]}; the file may still be half written.
  const std::string marker = "nats://127.0.0.1:";
  auto at = text.find(marker);
  if (at == std::string::npos) return 0;
  auto end = text.find('"', at);
  if (end == std::string::npos) return 0;
  return std::atoi(text.substr(at + marker.size(), end - at - marker.size()).c_str());
}

}  // namespace

NatsServer::NatsServer(std::vector<std::string> extraArgs) {
  // The server picks its own free port and names it in a ports file. A port
  // picked here and handed over would race with every other test starting a
  // server: two could pick the same one, and the one whose server lost the
  // bind would then talk to the other test's server.
  portsDir_ = makeTempDir("nats-ports");
  if (portsDir_.empty()) {
    error_ = "cannot make a folder for the server's ports file";
    return;
  }
  std::string bin = natsServerBinary();
  std::vector<const char*> argv = {bin.c_str(), "-a", "127.0.0.1", "-p", "-1",
                                   "--ports_file_dir", portsDir_.c_str()};
  for (const auto& a : extraArgs) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid;
  // The server's own log would bury the tests' output: send it away.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid, bin.c_str(), &fa, nullptr, const_cast<char* const*>(argv.data()),
                             environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    error_ = "cannot start " + bin;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int port = portFromPortsFile(portsDir_, pid);
    if (port > 0 && canConnect(port)) {
      port_ = port;
      pid_ = pid;
      return;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "nats-server ended at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ = "nats-server did not come up";
}

NatsServer::~NatsServer() { stop(); }

void NatsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!portsDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(portsDir_, ec);
    portsDir_.clear();
  }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
std::string NatsServer::hostOption() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
