// The operator station of vrk-status: starts vrk on scripts, is the
// station those runs log on to (process type 0x400000), keeps what they
// send it (message texts and actions), and stops them with the stop
// message.
//
// A run's vrk is found on the network by its log-on question to the
// station: vrk asks once, from its own address, before its run starts. To
// tell which of the runs asked, only one run may be starting (started and
// not yet logged on) at a time; a log-on from anyone while none is starting
// is answered as before but belongs to no run here.
//
// Everything but the log-on questions (network thread, handed over) runs
// on the main context the station was made for.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/nats_connection.h"
#include "platform/peer.h"

namespace status {

struct StationLimits {
  std::size_t maxActive = 4;      // runs not yet ended, at once
  std::size_t keepEnded = 20;     // ended runs kept for the page
  std::size_t maxStation = 2000;  // station messages kept per run
  int logOnWaitMs = 20000;        // a run not logged on by then lets the next start
};

/// What the station did with a start or stop; `status` is the HTTP status
/// to answer with, `error` one line when it refused.
struct StationAnswer {
  int status = 200;
  std::string error;
  int run = 0;
};

class OperatorStation {
 public:
  /// `conn` must outlive the station. `program`: the vrk to start.
  /// `workDir`: where the runs start (the scripts' directory).
  OperatorStation(platform::NatsConnection& conn, std::string program, std::string workDir,
                  GMainContext* context = nullptr, StationLimits limits = {});
  /// Sends the stop message to every run that has not ended, then leaves.
  ~OperatorStation();
  OperatorStation(const OperatorStation&) = delete;
  OperatorStation& operator=(const OperatorStation&) = delete;

  /// Joins the network; false with `error` when the subscriptions fail.
  bool start(std::string& error);
  /// Called on the main context whenever a run changed.
  void onChange(std::function<void()> f) { changed_ = std::move(f); }

  /// Starts vrk on `path` (a script already judged to be inside the
  /// directory; `name` is how the page calls it) with sender tag `mid`.
  /// 201 with the run's id; 429 when maxActive runs have not ended, 409
  /// while another run is starting, 500 when vrk could not be started.
  StationAnswer startRun(const std::string& name, const std::string& path, const std::string& mid);
  /// Sends the stop message to a run's vrk (at once, or once it has logged
  /// on): 202; 404 for no such run, 409 for one that has ended.
  StationAnswer stopRun(int id);

  /// One run: id, script, state ("starting", "running", "ended"),
  /// exitCode (null until ended, and for a run ended by a signal), reason,
  /// address (null until logged on), station ([{op, text}]), output.
  /// null for no such run.
  nlohmann::json runJson(int id) const;
  /// Every run kept, without station messages and output.
  nlohmann::json runsJson() const;
  /// Runs that have not ended.
  std::size_t active() const;

  /// The program that starts runs: $SIMRIG_BIN/NAME when SIMRIG_BIN is set,
  /// else NAME beside this process's own executable.
  static std::string siblingProgram(const std::string& name);

  struct Run;

 private:
  void handleMessage(platform::Peer::Delivery& d);
  void loggedOn(std::int64_t address);
  void ended(Run& run, GSubprocess* proc);
  void changed();
  void forgetEnded();
  Run* find(int id) const;
  Run* byAddress(std::int64_t address) const;
  void sendStop(Run& run);

  platform::NatsConnection& conn_;
  std::string program_;
  std::string workDir_;
  GMainContext* context_;
  StationLimits limits_;
  std::unique_ptr<platform::Peer> peer_;
  std::function<void()> changed_;
  std::vector<std::shared_ptr<Run>> runs_;  // oldest first
  int nextId_ = 1;
  int starting_ = 0;  // the run whose log-on is awaited, 0: none
  // Log-on questions seen on the network thread, waiting for the context.
  struct Handover {
    std::mutex lock;
    std::vector<std::int64_t> askers;
    OperatorStation* station = nullptr;
  };
  std::shared_ptr<Handover> handover_;
};

}  // namespace status
