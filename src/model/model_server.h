// The network side of simrig-model: one peer of process type 0x10000 that
// answers log-on and discovery, hands every message to ModelProtocol, keeps
// simulation time moving and pushes it unasked when asked to.
//
// nats.c delivers on its own thread, in arrival order across all subjects;
// the main thread advances the clock and pushes the time. One mutex guards
// the simulation, the protocol and the message log between the two.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "model/model_options.h"
#include "model/model_protocol.h"
#include "model/simulation.h"
#include "platform/nats_connection.h"
#include "platform/peer.h"

namespace model {

/// simrig-model's presence on the network.
class ModelServer {
 public:
  /// `sim` must outlive the server. Options give the network, timing, push,
  /// multi-form tags, message log and verbosity.
  ModelServer(Simulation& sim, ModelOptions options);
  ~ModelServer();

  /// Opens the message log, connects and subscribes (log-on last, so that a
  /// peer that finds the model can talk to it at once). Before that it asks
  /// whether another model already answers log-on on the instance and warns
  /// on stderr (one line) when one does; the model starts all the same.
  /// False with `error` when any of that fails; nothing is left running then.
  bool start(std::string& error);

  /// Runs on the calling thread until one of `signals` arrives (answer 0) or
  /// the connection is lost for good (answer 1, with a line on stderr). The
  /// signals must already be blocked in every thread.
  int run(const sigset_t& signals);

  /// Leaves the network: subscriptions go at once, so log-on stops answering.
  /// With --count-messages, a server that had started then writes its one
  /// line of counts on stderr (once, however often stop() is called).
  void stop();

  /// The model's address (random, fixed for the run).
  std::int32_t address() const { return address_; }

 private:
  void warnIfAnotherModel();
  void onMessage(const platform::NatsConnection::Delivery& d);
  void advanceClockLocked();
  void logLocked(const platform::NatsConnection::Delivery& d);
  void warnLocked(const std::string& text);
  void noteDynamicsLocked();
  void reportSuppressedLocked();
  bool replyAllowedLocked(const platform::NatsConnection::Delivery& d);
  void replyLocked(const platform::NatsConnection::Delivery& d, std::vector<platform::Item> items);
  void pushTime();
  void countLocked(const platform::NatsConnection::Delivery& d, bool refused);
  void reportCountsLocked();

  Simulation& sim_;
  ModelOptions options_;
  ModelProtocol protocol_;
  std::int32_t address_;
  std::unique_ptr<platform::NatsConnection> conn_;
  std::unique_ptr<platform::Peer> peer_;  // made in start(); goes before conn_
  std::FILE* log_ = nullptr;

  std::mutex mu_;  // guards sim_, protocol_, log_, the warnings, lastWall_
  std::chrono::steady_clock::time_point lastWall_;
  std::set<std::string> warned_;
  std::size_t warnedBytes_ = 0;
  // Warnings past the cap are counted, not shown; the count is told now and
  // then and at the end.
  std::uint64_t suppressed_ = 0;
  std::uint64_t suppressedTold_ = 0;
  std::chrono::steady_clock::time_point suppressedAt_;
  std::atomic<bool> lost_{false};

  // With --count-messages: what the model handled, told once at the end.
  struct Counts {
    std::uint64_t setValues = 0, refused = 0, requests = 0, other = 0, questions = 0;
    std::chrono::steady_clock::time_point firstSet, lastSet;
  };
  Counts counts_;
  bool started_ = false;
  bool countsTold_ = false;
};

}  // namespace model
