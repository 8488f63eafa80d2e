/*
 * Starts and supervises the processes of a test network built by hand. nats-server nodes are
 * spawned and judged ready from their own log. Peer processes (simrig-model, a pmxctl display
 * recorder, vrk) write their stdout and stderr to files in a temporary run directory, and pmxctl
 * also runs once per call. PeerNetwork owns that directory and builds each peer's environment from
 * an Endpoint. It decides readiness by polling files: a start line on a peer's stderr or a
 * rendered line in a JSONL recording. Every child is reaped with waitpid and its pid reset to -1,
 * so later calls on it do nothing. All output is gathered for failure reports and for checks that
 * no secret leaked.
 */
#include "peer_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nats_server.h"
#include "programs.h"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSourceRoot = VRK_SOURCE_DIR;

// done() is checked before the deadline, so it runs at least once even for zero seconds and
// returns at once when already true; pollPause paces the checks in between.
bool pollUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    pollPause();
  }
}

std::vector<RecordedMessage> recordedFile(const std::string& path) {
  std::vector<RecordedMessage> out;
  appendRecordedLines(readFile(path), out);
  return out;
}

}  // namespace

// ---- NatsNode ----

NatsNode::NatsNode(std::string name, std::string dir, int port, std::vector<std::string> args,
                   std::map<std::string, std::string> env)
    : name_(std::move(name)),
      dir_(std::move(dir)),
      port_(port),
      args_(std::move(args)),
      env_(std::move(env)) {}

NatsNode::~NatsNode() {
  // kill returns at once when no process is known, so destroying a node that never started or was
  // already killed sends no signal.
  kill(SIGKILL);
}

bool NatsNode::start() {
  // A live process is kept, so calling start twice does not spawn a second server on the same
  // port.
  if (running()) return true;
  error_.clear();
  std::vector<std::string> argv = {natsServerBinary(), "-a", "127.0.0.1", "-p",
                                   std::to_string(port_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // The log goes to a file that a failing test can show; it is appended to
  // across restarts.
  argv.insert(argv.end(), {"-l", dir_ + "/" + name_ + ".log"});
  std::vector<std::string> envs = mergedEnv(env_);
  auto argvC = cstrings(argv);
  auto envC = cstrings(envs);
  const std::string errPath = dir_ + "/" + name_ + ".stderr";
  // The port was free when it was picked, but another test's server may have
  // taken it since: only this node's own log saying it is ready, written
  // after this start, counts, never just a server answering on the port.
  const std::string logPath = dir_ + "/" + name_ + ".log";
  std::size_t logFrom = 0;
  auto spawn = [&] {
    // The log is appended across lives, so its current length marks where this spawn's text
    // begins; e.g. a 5000-byte log from an earlier life means "Server is ready" is searched for
    // only from offset 5000.
    logFrom = readFile(logPath).size();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // stderr is appended, not truncated, so output from failed attempts is still there for log()
    // and the error message.
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, argvC.data(), envC.data());
    posix_spawn_file_actions_destroy(&fa);
    // After a failed spawn pid_ is reset, so running() and kill() treat the node as not started.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  };
  if (!spawn()) {
    error_ = "cannot start " + argv[0];
    return false;
  }
  // A port just freed by the node's previous life may take a moment to be
  // bound again, and the server gives up at once: a failed start is retried.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // All three must hold at once: the port answers, this child has not exited, and its own log
    // has reported ready since logFrom.
    if (canConnect(port_) && running() &&
        readFile(logPath).find("Server is ready", logFrom) != std::string::npos) {
      return true;
    }
    // A child that exited (reaped by running()) is spawned again, which also moves logFrom to the
    // log's current end; a failed spawn ends the wait early.
    if (!running() && !spawn()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = name_ + " did not come up on port " + std::to_string(port_) + ": " + log();
  // A child still alive at the deadline is killed and reaped, so neither it nor its port outlives
  // the failed start.
  kill(SIGKILL);
  return false;
}

void NatsNode::kill(int sig) {
  // pid_ is -1 both before start and after reaping, so a second kill neither signals nor waits on
  // a pid the system may have reused.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool NatsNode::running() {
  if (pid_ <= 0) return false;
  // WNOHANG reaps an exited child without blocking; a return of 0 means it is still running.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string NatsNode::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string NatsNode::log() const {
  return readFile(dir_ + "/" + name_ + ".log") + readFile(dir_ + "/" + name_ + ".stderr");
}

// ---- PeerProcess ----

PeerProcess::~PeerProcess() {
  stop();
}

bool PeerProcess::start(const std::vector<std::string>& argvIn,
                        const std::map<std::string, std::string>& env, bool inputPipe) {
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of other spawned children; the dup2 below gives this child
  // its own copy on fd 0, which does not carry the flag.
  if (inputPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inputPipe) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // Output files are truncated at each start, so out() and err() show only this process's life.
  posix_spawn_file_actions_addopen(&fa, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/" + name_ + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> envs = mergedEnv(env);
  auto argvC = cstrings(argv);
  auto envC = cstrings(envs);
  // posix_spawn, unlike posix_spawnp used for the server, does not search PATH, so argv[0] must be
  // a path to the binary.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its read end whether or not the spawn worked, so the child holds the only
  // reader and sees end of file once inFd_ is closed.
  if (inputPipe) {
    ::close(pipeFds[0]);
    inFd_ = pipeFds[1];
  }
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

bool PeerProcess::input(const std::string& text) {
  if (inFd_ < 0) return false;
  // A partial write counts as failure; nothing is retried.
  return ::write(inFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool PeerProcess::ended() {
  if (pid_ <= 0) return true;
  // The wait status is kept in status_ for exitCode; with pid_ at -1, every later call returns
  // true without waiting again.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool PeerProcess::waitEnd(double seconds) {
  return pollUntil([&] { return ended(); }, seconds);
}

void PeerProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void PeerProcess::stop() {
  // Closing the input pipe first lets a peer that reads standard input see end of file and end by
  // itself before any signal is sent.
  if (inFd_ >= 0) {
    ::close(inFd_);
    inFd_ = -1;
  }
  if (ended()) return;
  signal(SIGTERM);
  if (waitEnd(5)) return;
  signal(SIGKILL);
  waitEnd(5);
}

// status_ stays 0 until the child is reaped, so before ended() has returned true this reads as
// exit code 0.
int PeerProcess::exitCode() const {
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}
std::string PeerProcess::out() const {
  return readFile(outPath());
}
std::string PeerProcess::err() const {
  return readFile(dir_ + "/" + name_ + ".err");
}

// ---- PeerNetwork ----

PeerNetwork::PeerNetwork(std::string instance) : instance_(std::move(instance)) {
  dir_ = makeTempDir("vrk-net");
  // A later failure overwrites this message: when both steps fail, error_ names only the missing
  // step message.
  if (dir_.empty()) error_ = "cannot make a temporary directory";
  stepOpcode_ = stepOpcodeFromTable(kSourceRoot + "/data/simrig.msgtab");
  if (stepOpcode_ == 0) error_ = "no step message in data/simrig.msgtab";
}

PeerNetwork::~PeerNetwork() {
  // The processes are stopped (each PeerProcess destructor calls stop) before the directory
  // holding their output files is removed.
  vrk_.reset();
  display_.reset();
  model_.reset();
  retired_.clear();
  std::error_code ec;
  // The error_code overload does not throw; a failed removal is ignored.
  fs::remove_all(dir_, ec);
}

std::string PeerNetwork::writeFile(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  testsupport::writeFile(path, text);
  return path;
}

std::map<std::string, std::string> PeerNetwork::peerEnv(const Endpoint& at) const {
  // Nothing from the test's own environment may steer a peer elsewhere.
  std::map<std::string, std::string> env = {{"SIMRIG_NATS_URL", at.url},
                                            {"SIMRIG_INSTANCE", instance_},
                                            {"SIMRIG_MSGTAB", kSourceRoot + "/data/simrig.msgtab"},
                                            {"SIMRIG_NATS_CREDS", ""},
                                            {"SIMRIG_NATS_TOKEN", ""},
                                            {"SIMRIG_NATS_USER", ""},
                                            {"SIMRIG_NATS_PASSWORD", ""},
                                            {"SIMRIG_NATS_CA", ""}};
  // The endpoint's own settings are applied last, so its credentials or TLS paths replace the
  // empty defaults above.
  for (const auto& [k, v] : at.env) env[k] = v;
  return env;
}

bool PeerNetwork::startModel(const Endpoint& at, const std::string& toml, const std::string& log) {
  // An earlier model is kept in retired_ rather than destroyed, so its output still reaches
  // allOutput and report; each model gets a numbered file, e.g. the second writes model2.toml.
  if (model_) retired_.push_back(std::move(model_));
  std::string file = writeFile("model" + std::to_string(++models_) + ".toml", toml);
  model_ = std::make_unique<PeerProcess>(dir_, log);
  if (!model_->start({testsupport::program("simrig-model"), "--step", "--log-messages",
                      dir_ + "/" + log + ".jsonl", file},
                     peerEnv(at), false)) {
    error_ = "cannot start simrig-model";
    return false;
  }
  // The start line comes once the server has confirmed every subscription.
  if (!pollUntil(
          [&] {
            return model_->err().find("simrig-model: model \"") != std::string::npos ||
                   model_->ended();
          },
          20) ||
      model_->ended()) {
    error_ = "simrig-model did not come up: " + model_->err();
    return false;
  }
  return true;
}

bool PeerNetwork::startDisplay(const Endpoint& at) {
  display_ = std::make_unique<PeerProcess>(dir_, "display");
  if (!display_->start(
          {RunFixture::recorderBinary(), "listen", "0x40000", "--json", "--name", "display"},
          peerEnv(at), false)) {
    error_ = "cannot start pmxctl listen";
    return false;
  }
  if (!pollUntil(
          [&] {
            return display_->err().find("pmxctl: listening to") != std::string::npos ||
                   display_->ended();
          },
          20) ||
      display_->ended()) {
    error_ = "pmxctl listen did not come up: " + display_->err();
    return false;
  }
  return true;
}

bool PeerNetwork::startVrk(const Endpoint& at, const std::string& script,
                           const std::vector<std::string>& options, bool inputPipe) {
  std::string path = writeFile("s.vrk", script);
  std::vector<std::string> argv = {testsupport::program("vrk")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  auto env = peerEnv(at);
  env["VRK_EXIT_PAUSE"] = "0";
  vrk_ = std::make_unique<PeerProcess>(dir_, "vrk");
  return vrk_->start(argv, env, inputPipe);
}

VrkOutcome PeerNetwork::finishVrk(double seconds) {
  VrkOutcome r;
  if (!vrk_) return r;
  // On timeout vrk is killed and reaped, and exitCode is reported as -1 instead of being read from
  // the kill's status.
  if (!vrk_->waitEnd(seconds)) {
    r.timedOut = true;
    vrk_->signal(SIGKILL);
    vrk_->waitEnd(10);
  }
  r.exitCode = r.timedOut ? -1 : vrk_->exitCode();
  r.out = vrk_->out();
  r.err = vrk_->err();
  return r;
}

RunResult PeerNetwork::pmxctl(const Endpoint& via, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::program("pmxctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = runProcess(argv, peerEnv(via));
  // Output of every run, failing or not, is appended, so allOutput also covers pmxctl.
  toolOutput_ += r.out + r.err;
  if (r.exitCode != 0) {
    // Said in the report: a failing step or wait names what pmxctl did.
    toolOutput_ += "--- pmxctl";
    for (const auto& a : args) toolOutput_ += " " + a;
    toolOutput_ += r.timedOut ? ": timed out\n" : ": exit code " + std::to_string(r.exitCode) + "\n";
  }
  return r;
}

std::optional<double> PeerNetwork::step(const Endpoint& via, double seconds) {
  char text[64];
  // %.17g keeps every digit a double carries, e.g. 0.1 is sent as r:0.10000000000000001, so the
  // model receives exactly the value given.
  std::snprintf(text, sizeof text, "r:%.17g", seconds);
  // A loaded machine (the sanitizer pass) may take longer than pmxctl's
  // default two seconds to start, log on with its credentials and hear back.
  RunResult r = pmxctl(via, {"request", "0x10000", std::to_string(stepOpcode_), text, "--json",
                             "--timeout", "10000"});
  if (r.exitCode != 0) return std::nullopt;
  // Only the first output line is parsed, and its first item must be a real ('r'), whose text
  // std::stod turns back into a double.
  auto m = parseRecordedLine(r.out.substr(0, r.out.find('\n')));
  if (!m || m->items.empty() || m->items[0].kind != 'r') {
    toolOutput_ += "--- the step's answer holds no time: \"" + r.out + "\"\n";
    return std::nullopt;
  }
  return std::stod(m->items[0].text);
}

bool PeerNetwork::waitForPeers(const Endpoint& via, const std::vector<std::string>& types,
                               double seconds) {
  return pollUntil(
      [&] {
        // Each poll runs one pmxctl who; a type counts only when it stands between spaces, so
        // "0x10000" is not found inside "0x100000".
        RunResult r = pmxctl(via, {"who", "--wait", "200"});
        for (const auto& t : types) {
          if (r.out.find(" " + t + " ") == std::string::npos) return false;
        }
        return true;
      },
      seconds);
}

std::vector<RecordedMessage> PeerNetwork::modelMessages(const std::string& log) const {
  return recordedFile(dir_ + "/" + log + ".jsonl");
}

std::vector<RecordedMessage> PeerNetwork::displayMessages() const {
  return recordedFile(dir_ + "/display.out");
}

std::string PeerNetwork::setValues(const std::string& log) const {
  std::string out;
  for (const auto& m : modelMessages(log)) {
    if (m.opcode == 48) out += renderModelLine(m) + "\n";
  }
  return out;
}

bool PeerNetwork::waitForModel(const std::string& line, double seconds,
                               const std::string& log) const {
  return pollUntil(
      [&] {
        for (const auto& m : modelMessages(log)) {
          if (renderModelLine(m) == line) return true;
        }
        return false;
      },
      seconds);
}

bool PeerNetwork::waitForDisplay(const std::string& line, int occurrences, double seconds) const {
  // A line containing " @" is compared with stamped renderings; otherwise stamps are left out of
  // the comparison.
  bool stamped = line.find(" @") != std::string::npos;
  return pollUntil(
      [&] {
        int n = 0;
        // Each pass rereads the whole recording and counts equal lines, e.g. occurrences 2 needs
        // the same line recorded twice.
        for (const auto& m : displayMessages()) n += renderDisplayLine(m, stamped) == line;
        return n >= occurrences;
      },
      seconds);
}

std::string PeerNetwork::allOutput() const {
  std::string out = toolOutput_;
  // Null pointers are skipped, so peers that were never started add nothing.
  for (const PeerProcess* p : {model_.get(), display_.get(), vrk_.get()}) {
    if (p) out += p->out() + p->err();
  }
  for (const auto& p : retired_) out += p->out() + p->err();
  return out;
}

std::string PeerNetwork::report() const {
  std::string out;
  auto add = [&](const PeerProcess* p) {
    if (!p) return;
    out +=
        "--- " + p->name() + " stdout:\n" + p->out() + "--- " + p->name() + " stderr:\n" + p->err();
  };
  add(vrk_.get());
  add(model_.get());
  for (const auto& p : retired_) add(p.get());
  add(display_.get());
  // setValues() here reads only the default "model" log, not logs given other names.
  out += "--- model set-values:\n" + setValues();
  if (!toolOutput_.empty()) out += "--- pmxctl runs:\n" + toolOutput_;
  return out;
}

std::string httpGet(int port, const std::string& path) {
  // SOCK_CLOEXEC keeps this socket out of any process spawned while it is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 has the server close the connection after its answer, so reading until read returns
    // 0 collects the whole response.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        body.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  std::size_t head = body.find("\r\n\r\n");
  // The headers end at the first blank line; a failed connect or write, or a response without a
  // blank line, gives an empty string.
  return head == std::string::npos ? "" : body.substr(head + 4);
}

}  // namespace testsupport
