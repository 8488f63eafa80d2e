// A SIMRIG network built by hand for tests that break it: nats-server nodes
// on fixed loopback ports (so a node can be killed and brought back on the
// same port, or joined into a cluster), and the peers (simrig-model in step
// mode, a status display, vrk) each connected where the test says, with the
// credentials the test gives. The run fixture (run_fixture.h) covers the
// common case of one server that stays up; this covers the network itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "run_fixture.h"

namespace testsupport {

/// One nats-server process on 127.0.0.1 at a port chosen by the caller,
/// logging to `<dir>/<name>.log`. It can be killed and started again on the
/// same port. Stopped (SIGKILL) and reaped on destruction.
class NatsNode {
 public:
  /// `args` follow `-a 127.0.0.1 -p PORT` (a config file, cluster options);
  /// `env` is merged over the test's environment (a config file may refer to
  /// secrets as $NAME, so they never stand on a command line).
  NatsNode(std::string name, std::string dir, int port, std::vector<std::string> args = {},
           std::map<std::string, std::string> env = {});
  ~NatsNode();
  NatsNode(const NatsNode&) = delete;
  NatsNode& operator=(const NatsNode&) = delete;

  /// Starts the server and waits until it accepts connections; false (with
  /// the log's tail in `error()`) when it does not within 10 s.
  bool start();
  /// Sends `sig` and waits until the process has gone.
  void kill(int sig);
  bool running();
  int port() const { return port_; }
  const std::string& name() const { return name_; }
  /// nats://127.0.0.1:PORT (the scheme given, e.g. tls://).
  std::string url(const std::string& scheme = "nats") const;
  std::string log() const;
  const std::string& error() const { return error_; }

 private:
  std::string name_, dir_;
  int port_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::string error_;
};

/// How a peer reaches the network: the server list it gets as
/// SIMRIG_NATS_URL and further environment settings (credentials, TLS).
struct Endpoint {
  std::string url;
  std::map<std::string, std::string> env;
};

/// A process of the network with its output in files of the run directory
/// and, on request, a pipe to its standard input (for vrk's get command).
class PeerProcess {
 public:
  PeerProcess(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool inputPipe);
  /// Writes to the input pipe; false without one.
  bool input(const std::string& text);
  bool ended();
  bool waitEnd(double seconds);
  void signal(int sig);
  /// SIGTERM, then SIGKILL after 5 s.
  void stop();
  int exitCode() const;  // -1 when a signal ended it
  std::string out() const;
  std::string err() const;
  const std::string& name() const { return name_; }
  /// Path of the standard output file (a recorder's transcript).
  std::string outPath() const { return dir_ + "/" + name_ + ".out"; }

 private:
  std::string dir_, name_;
  pid_t pid_ = -1;
  int status_ = 0;
  int inFd_ = -1;
};

/// The peers of one run on a network of NatsNodes. Every peer joins the
/// instance given at construction and reads data/simrig.msgtab.
class PeerNetwork {
 public:
  explicit PeerNetwork(std::string instance = "net");
  ~PeerNetwork();

  const std::string& dir() const { return dir_; }
  const std::string& instance() const { return instance_; }
  int stepOpcode() const { return stepOpcode_; }
  std::string writeFile(const std::string& name, const std::string& text) const;

  /// simrig-model --step logging to `<log>.jsonl`, waiting for its start
  /// line. False with the reason in `error()`.
  bool startModel(const Endpoint& at, const std::string& toml, const std::string& log = "model");
  /// `pmxctl listen 0x40000 --json` recording to display.out; waits until it
  /// listens.
  bool startDisplay(const Endpoint& at);
  /// vrk on `script` (written to s.vrk) with VRK_EXIT_PAUSE=0; with
  /// `inputPipe` its standard input is a pipe fed by vrkInput().
  bool startVrk(const Endpoint& at, const std::string& script,
                const std::vector<std::string>& options = {}, bool inputPipe = false);
  PeerProcess* model() { return model_.get(); }
  PeerProcess* display() { return display_.get(); }
  PeerProcess* vrk() { return vrk_.get(); }
  /// Waits for vrk's end (killing it after `seconds`).
  VrkOutcome finishVrk(double seconds = 60);

  /// pmxctl with `args` through `via`, its output kept for secret checks.
  RunResult pmxctl(const Endpoint& via, const std::vector<std::string>& args);
  /// Steps the model's time; nullopt when no answer.
  std::optional<double> step(const Endpoint& via, double seconds);
  /// Waits until `pmxctl who` through `via` lists every type in `types`
  /// (hex as who prints it, e.g. "0x10000"): their subscriptions have then
  /// reached that server.
  bool waitForPeers(const Endpoint& via, const std::vector<std::string>& types,
                    double seconds = 20);

  /// Recorded messages of a model log (`<log>.jsonl`) or of the display.
  std::vector<RecordedMessage> modelMessages(const std::string& log = "model") const;
  std::vector<RecordedMessage> displayMessages() const;
  /// Set-values (opcode 48) of a model log, one renderModelLine each.
  std::string setValues(const std::string& log = "model") const;
  /// Waits until the model log holds `line` (renderModelLine), or the
  /// display holds `line` (renderDisplayLine, stamps matched if given).
  bool waitForModel(const std::string& line, double seconds = 20,
                    const std::string& log = "model") const;
  bool waitForDisplay(const std::string& line, int occurrences = 1, double seconds = 20) const;

  /// Everything every binary of this run wrote on its output and error
  /// streams, pmxctl runs included: what must never hold a secret.
  std::string allOutput() const;
  /// What the pmxctl runs wrote, and how each that failed ended.
  const std::string& toolOutput() const { return toolOutput_; }
  /// vrk's and the peers' streams and recordings, and the pmxctl runs', for
  /// failure messages.
  std::string report() const;
  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> peerEnv(const Endpoint& at) const;
  std::string instance_;
  std::string dir_;
  std::string error_;
  int stepOpcode_ = 0;
  int models_ = 0;
  std::unique_ptr<PeerProcess> model_, display_, vrk_;
  std::vector<std::unique_ptr<PeerProcess>> retired_;  // earlier models
  std::string toolOutput_;
};

/// The body of an HTTP GET on 127.0.0.1:port (a server's monitoring page);
/// empty when it cannot be fetched.
std::string httpGet(int port, const std::string& path);

}  // namespace testsupport
