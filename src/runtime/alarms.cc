// The alarm list on simulation time.
#include "runtime/alarms.h"

#include <algorithm>
#include <cmath>

namespace runtime {

TimedEvent makeTimedEvent(AlarmKind kind, double due, void (*callback)(void*), void* data,
                          double created) {
  TimedEvent e;
  e.kind = kind;
  e.due = due;
  e.callback = callback;
  e.data = data;
  e.created = created;
  return e;
}

bool alarmDue(const TimedEvent& e, double now) {
  switch (e.kind) {
    case AlarmKind::kAbsolute:
      return now >= e.due;
    case AlarmKind::kDelay:
      return now - e.created >= e.due;
  }
  return false;
}

double earliestDueTime(const TimedEvent& e) {
  if (e.kind == AlarmKind::kAbsolute) return e.due;  // NaN stays NaN: never due
  if (e.kind != AlarmKind::kDelay) return std::nan("");
  const double c = e.created;
  const double d = e.due;
  if (std::isnan(c) || std::isnan(d)) return std::nan("");
  double t = c + d;
  if (!std::isfinite(t)) {
    // Overflow or infinite operands: no neighbour search; the heap then
    // offers it at every check and the exact test decides.
    return -HUGE_VAL;
  }
  auto dueAt = [&](double now) { return now - c >= d; };
  // t is within a few units in the last place of the boundary; walk to it.
  for (int i = 0; i < 64; ++i) {
    if (dueAt(t)) {
      double below = std::nextafter(t, -HUGE_VAL);
      if (!dueAt(below)) return t;
      t = below;
    } else {
      t = std::nextafter(t, HUGE_VAL);
      if (dueAt(t)) return t;
    }
  }
  return -HUGE_VAL;  // not found close by: let the exact test decide at every check
}

void AlarmList::add(const TimedEvent& event) {
  const double at = earliestDueTime(event);
  if (std::isnan(at)) {
    ++never_;
    return;
  }
  heap_.push_back(Entry{at, nextSeq_++, event});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

void AlarmList::check(double now) {
  std::vector<Entry> deferred;
  for (;;) {
    // Take every alarm whose due time has come; the exact test confirms it
    // (only alarms offered at every check can fail it).
    std::vector<Entry> due;
    due.swap(due_);
    due.clear();
    while (!heap_.empty() && heap_.front().dueAt <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      (alarmDue(e.event, now) ? due : deferred).push_back(std::move(e));
    }
    for (Entry& e : deferred) {
      heap_.push_back(std::move(e));
      std::push_heap(heap_.begin(), heap_.end(), Later{});
    }
    deferred.clear();
    if (due.empty()) {
      due_.swap(due);
      return;
    }
    std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    for (const Entry& e : due) {
      if (e.event.callback != nullptr) e.event.callback(e.event.data);
    }
    due_.swap(due);
  }
}

}  // namespace runtime
