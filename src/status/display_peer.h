// vrk-status on the SIMRIG network: a status display (type 0x40000).
//
// It answers log-on for its type (so vrk finds it like any status display)
// and discovery, takes every message sent to its type or address, notices
// when a vrk whose run has not ended leaves the network, and reads the model
// variables the listings name for the trends.
//
// It is a platform::Peer on the GLib main context the display was made for:
// nats.c threads only decode and queue, and everything else (the board, the
// timers, the requests' bookkeeping) happens on that context, so the board
// needs no lock.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/nats_connection.h"
#include "platform/peer.h"
#include "status/board.h"

namespace status {

/// How often the peer looks after things; shorter in tests.
struct PeerTiming {
  int presenceEveryMs = 1000;   // discovery round while a run is open
  int presenceWaitMs = 700;     // answers counted within this
  int missesToGone = 2;         // rounds without an answer before a run ends abnormally
  int requestTimeoutMs = 3000;  // a value query or log-on left unanswered is forgotten
};

class DisplayPeer {
 public:
  /// `conn` and `board` must outlive the peer; `context` is the main
  /// context that runs the board (nullptr: the global default).
  DisplayPeer(platform::NatsConnection& conn, Board& board, std::string name,
              GMainContext* context = nullptr, PeerTiming timing = {});
  ~DisplayPeer();
  DisplayPeer(const DisplayPeer&) = delete;
  DisplayPeer& operator=(const DisplayPeer&) = delete;

  /// Subscribes and waits until the server has confirmed it, so that log-on
  /// finds this display once it returns. False (with `error`) otherwise.
  bool start(std::string& error);
  /// Called on the main context after the board changed.
  void onChange(std::function<void()> f) { changed_ = std::move(f); }
  /// This display's address on the network.
  std::int32_t address() const { return peer_->address(); }
  /// The model's address found by log-on (0: none yet).
  std::int64_t modelAddress() const { return model_; }

 private:
  using Clock = std::chrono::steady_clock;

  void afterBatch(std::size_t dropped, std::size_t malformed);
  void handleReply(const std::string& key, const platform::WireMessage* reply);
  gboolean tick();
  void presenceRound();
  void presenceVerdict(const std::set<std::int64_t>& answered);
  void trendRound();
  void askModel();
  void askInfo(const std::string& subject, const std::string& name);
  void takeValue(const std::string& name, const platform::WireMessage& m);
  void removeSource(guint& id);

  platform::NatsConnection& conn_;
  Board& board_;
  std::string name_;
  GMainContext* context_;
  PeerTiming timing_;
  std::function<void()> changed_;
  std::unique_ptr<platform::Peer> peer_;
  std::size_t shownDropped_ = 0, shownMalformed_ = 0;

  guint tickSource_ = 0;
  Clock::time_point lastPresence_{};
  std::map<std::int64_t, int> misses_;

  std::int64_t model_ = 0;
  std::optional<Clock::time_point> logonSent_;
  Clock::time_point lastTrend_{};
  std::uint64_t nextQuery_ = 1;
  std::map<std::uint64_t, std::pair<std::string, Clock::time_point>> pending_;
  std::set<std::string> unknown_;  // lower case: names the model does not know
  // Units and limits, asked once per variable (lower case) and model.
  std::set<std::string> infoAsked_;
  std::map<std::string, VariableInfo> info_;
  std::size_t runsStarted_ = 0;
};

}  // namespace status
