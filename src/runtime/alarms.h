// Simulation-time alarms: every wait on simulation time in a run (timed
// blocks, every pauses, the wait command, ramp steps) is one alarm in one
// list, checked each time a time report arrives.
//
// The rule: a check fires every due alarm, in the order the alarms were
// added, and an alarm added by a callback takes part in the same check. Read
// literally that is a scan from the head that starts again after each
// firing, which is quadratic when many alarms come due at once (a thousand
// ramps stepping together) and linear in the pending ones on every time
// report (a hundred times a second).
//
// Here each alarm gets, when it is added, the earliest simulation time at
// which it is due. For an absolute alarm that is its time; for a delay it is
// the smallest double t with (t - created) >= delay, found exactly by
// stepping from created + delay to the neighbouring doubles, because
// subtraction rounds monotonically. A min-heap on that time yields the due
// alarms of a check in O(log n) each, and the ones that are not due are
// never looked at. The due ones are fired in the order they were added (a
// sequence number); those added by callbacks are collected in a further
// round of the same check. The time is fixed for the whole check and
// callbacks never dispatch events, so whether an alarm is due cannot change
// during a check: this fires exactly what the literal scan fires, in the
// same order (a differential test holds the two side by side). An alarm
// whose due time is NaN can never be due and is only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace runtime {

/// What an alarm's due field means.
enum class AlarmKind : int { kAbsolute = 0, kDelay = 1 };

struct TimedEvent {
  AlarmKind kind = AlarmKind::kAbsolute;
  double due = 0.0;  // absolute: the simulation time; delay: simulation seconds
  void (*callback)(void* data) = nullptr;
  void* data = nullptr;
  double created = 0.0;  // the simulation time when the alarm was made
};

/// Makes an alarm; `created` is the current simulation time.
TimedEvent makeTimedEvent(AlarmKind kind, double due, void (*callback)(void*), void* data,
                          double created);

class AlarmList {
 public:
  /// Adds the alarm; it fires once, at the first check that finds it due.
  void add(const TimedEvent& event);
  /// Fires every alarm that is due at `now`: absolute ones when now >= due,
  /// delays when now - created >= due, in the order they were added.
  /// Callbacks may add alarms; those due at `now` fire in the same check.
  void check(double now);
  std::size_t size() const { return heap_.size() + never_; }

 private:
  struct Entry {
    double dueAt;       // earliest simulation time at which the alarm is due
    std::uint64_t seq;  // order of adding
    TimedEvent event;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.dueAt != b.dueAt ? a.dueAt > b.dueAt : a.seq > b.seq;
    }
  };
  std::vector<Entry> heap_;  // a min-heap by dueAt
  std::vector<Entry> due_;   // reused by check
  std::uint64_t nextSeq_ = 0;
  std::size_t never_ = 0;  // alarms that can never be due
};

/// The earliest simulation time at which the alarm is due; NaN when it can
/// never be (a NaN time or delay).
double earliestDueTime(const TimedEvent& e);

/// True when the alarm is due at `now`.
bool alarmDue(const TimedEvent& e, double now);

}  // namespace runtime
