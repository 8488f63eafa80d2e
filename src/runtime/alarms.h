// Simulation-time alarms: every wait on simulation time in a run (timed
// blocks, every pauses, the wait command, ramp steps) is one alarm in one
// list, checked each time a time report arrives.
//
// Alarms fire in the order they were added; an alarm added by a callback
// takes part in the same check. The time is read once at the start of a
// check and callbacks never dispatch events, so whether an alarm is due
// cannot change while a check runs: one pass over the list from its head,
// which also reaches the alarms appended during the pass, fires exactly what
// restarting the scan from the head after each firing would.
#pragma once

#include <cstddef>
#include <memory>

namespace runtime {

/// What an alarm's due field means.
enum class AlarmKind : int { kAbsolute = 0, kDelay = 1 };

struct TimedEvent {
  AlarmKind kind = AlarmKind::kAbsolute;
  double due = 0.0;      // absolute: the simulation time; delay: simulation seconds
  void (*callback)(void* data) = nullptr;
  void* data = nullptr;
  double created = 0.0;  // the simulation time when the alarm was made
};

/// Makes an alarm; `created` is the current simulation time.
TimedEvent makeTimedEvent(AlarmKind kind, double due, void (*callback)(void*), void* data);

class AlarmList {
 public:
  /// Appends the alarm; it fires once, at the first check that finds it due.
  void add(const TimedEvent& event);
  /// Fires every alarm that is due at `now`: absolute ones when now >= due,
  /// delays when now - created >= due. Callbacks may add alarms.
  void check(double now);
  std::size_t size() const { return count_; }
  /// Drops every alarm without firing it (for tests).
  void clear();

  static AlarmList& global();

 private:
  struct Node {
    TimedEvent event;
    std::unique_ptr<Node> next;
  };
  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;
  std::size_t count_ = 0;
};

/// Adds an alarm to the process-wide list.
void addTimedEvent(const TimedEvent& event);
/// Checks the process-wide list at the current simulation time.
void checkTimedEvents();

/// True when the alarm is due at `now`.
bool alarmDue(const TimedEvent& e, double now);

}  // namespace runtime
