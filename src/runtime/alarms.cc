// The alarm list on simulation time.
#include "runtime/alarms.h"

#include "simlink/sim_time.h"

namespace runtime {

TimedEvent makeTimedEvent(AlarmKind kind, double due, void (*callback)(void*), void* data) {
  TimedEvent e;
  e.kind = kind;
  e.due = due;
  e.callback = callback;
  e.data = data;
  e.created = simlink::currentSimTime();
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

void AlarmList::add(const TimedEvent& event) {
  auto node = std::make_unique<Node>();
  node->event = event;
  Node* raw = node.get();
  if (tail_ == nullptr) {
    head_ = std::move(node);
  } else {
    tail_->next = std::move(node);
  }
  tail_ = raw;
  ++count_;
}

void AlarmList::check(double now) {
  // `link` is the owning pointer to the node under the scan.
  std::unique_ptr<Node>* link = &head_;
  Node* prev = nullptr;
  while (*link) {
    Node* n = link->get();
    if (!alarmDue(n->event, now)) {
      prev = n;
      link = &n->next;
      continue;
    }
    // Unlink before the callback runs: it may append to the list.
    std::unique_ptr<Node> fired = std::move(*link);
    *link = std::move(fired->next);
    if (tail_ == n) tail_ = prev;
    --count_;
    TimedEvent e = fired->event;
    fired.reset();
    if (e.callback != nullptr) e.callback(e.data);
  }
}

void AlarmList::clear() {
  while (head_) head_ = std::move(head_->next);
  tail_ = nullptr;
  count_ = 0;
}

AlarmList& AlarmList::global() {
  static AlarmList list;
  return list;
}

void addTimedEvent(const TimedEvent& event) { AlarmList::global().add(event); }

void checkTimedEvents() { AlarmList::global().check(simlink::currentSimTime()); }

}  // namespace runtime
