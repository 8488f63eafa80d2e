// Simulation time and status: VRK keeps no clock of its own for the
// simulation. It holds the last time and status the model reported, asks for
// them with the time-and-status query, and reads the answers and the reports
// the model pushes unasked with one handler. Every accepted report runs the
// time-report hook (the interpreter's alarm check); the first one fixes the
// run's start time, which `after` blocks count from; a change of the status
// from 0 to non-zero is remembered for the model-variable check.
#pragma once

#include "platform/msgport.h"

namespace simlink {

struct Session;

/// Runs after every accepted time report (the alarm check), with its data.
using TimeReportHook = void (*)(void* data);

class SimClock {
 public:
  /// A clock that asks the session's model and reads the entries tagged
  /// with its sender tag.
  explicit SimClock(const Session& session) : session_(&session) {}

  /// The simulation time of the last accepted report; 0.0 before the first.
  double currentSimTime() const { return simTime_; }
  /// The time of the first accepted report; -1.0 until then.
  double runStartTime() const { return startTime_; }
  /// The status of the last report, with the unknown status (-1, before any
  /// report) given as 0.
  int knownStatus() const { return simStatus_ == -1 ? 0 : simStatus_; }
  /// The raw status: -1 before the first report.
  int rawStatus() const { return simStatus_; }
  /// True once since an accepted report changed the status from 0 to
  /// non-zero (a change from the initial unknown status does not count).
  bool takeStatusTurnedOn();
  /// Set once the model has pushed its time unasked (opcode 32 as a
  /// non-reply); from then on the tick stops asking.
  bool timePushed() const { return timePushed_; }
  void setTimePushed() { timePushed_ = true; }
  /// A non-blocking query is out and unanswered.
  bool requestPending() const { return requestPending_; }
  /// Whole wall-clock seconds since the non-blocking queries went
  /// unanswered (0 while they are answered): a model that restarted under a
  /// new address answers none of them.
  long long unansweredSeconds() const;

  /// Sends the time-and-status query to the model. With `wait`, blocks until
  /// the answer has been read, at most 120 s, dispatching events meanwhile;
  /// without an answer nothing changes. Without `wait`, sends at most one
  /// query per call: none while one is unanswered within the same
  /// wall-clock second, so a model that never answers is asked about once a
  /// second.
  void requestTimeStatus(bool wait);
  /// Reads one answer or pushed report (single or multi form, the entry
  /// tagged with the session's `mid`). A message in neither form, or without
  /// an entry for `mid`, changes nothing but the pending mark, and runs no
  /// hook. Returns true when the report was accepted.
  bool onTimeStatus(platform::pmxMsgPort& message);

  void setTimeReportHook(TimeReportHook hook, void* data) {
    hook_ = hook;
    hookData_ = data;
  }

 private:
  static void onAnswer(platform::pmxMsgPort* reply, void* data, int);

  double simTime_ = 0.0;
  int simStatus_ = -1;
  double startTime_ = -1.0;
  bool statusTurnedOn_ = false;
  bool requestPending_ = false;
  bool timePushed_ = false;
  long long lastRequestSecond_ = -1;
  long long pendingSinceSecond_ = -1;  // when the unanswered queries began
  const Session* session_;
  TimeReportHook hook_ = nullptr;
  void* hookData_ = nullptr;
};

}  // namespace simlink
