// Timers and message hand-over on GLib's default main context.
#include "platform/dispatcher.h"

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace platform {

std::int64_t monotonicMicros() {
  // clock_gettime(CLOCK_MONOTONIC) is served by the vDSO: no kernel entry,
  // which is what lets flush() stay free of system calls.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

namespace {

struct DispatchSource {
  GSource base;
  Dispatcher* owner;
};

GSourceFuncs gSourceFuncs;

}  // namespace

Dispatcher::Dispatcher() {
  gSourceFuncs.prepare = &Dispatcher::sourcePrepare;
  gSourceFuncs.check = &Dispatcher::sourceCheck;
  gSourceFuncs.dispatch = &Dispatcher::sourceDispatch;
  source_ = g_source_new(&gSourceFuncs, sizeof(DispatchSource));
  reinterpret_cast<DispatchSource*>(source_)->owner = this;
  // VRK waits inside callbacks (a wait command inside a timed block that a
  // timer started), so the source must be dispatchable while it dispatches.
  g_source_set_can_recurse(source_, TRUE);
  g_source_set_name(source_, "vrk-dispatch");
  g_source_attach(source_, nullptr);
}

int Dispatcher::addTimer(std::int64_t delayMs, TimerCallback cb, void* data) {
  if (delayMs < 0) delayMs = 0;
  // Keep the deadline representable; a delay of centuries is "never" anyway.
  constexpr std::int64_t kMaxDelayMs = INT64_C(1) << 40;
  if (delayMs > kMaxDelayMs) delayMs = kMaxDelayMs;
  int id;
  do {
    id = nextId_;
    nextId_ = nextId_ == INT_MAX ? 1 : nextId_ + 1;
  } while (byId_.count(id));  // after wrap-around, skip ids still armed
  Key key{monotonicMicros() + delayMs * 1000, nextSeq_++};
  timers_.emplace(key, Timer{id, cb, data, coarseMicros() + delayMs * 1000});
  byId_.emplace(id, key);
  refreshEarliest();
  return id;
}

bool Dispatcher::cancelTimer(int id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  timers_.erase(it->second);
  byId_.erase(it);
  refreshEarliest();
  return true;
}

void Dispatcher::refreshEarliest() {
  earliest_ = timers_.empty() ? INT64_MAX : timers_.begin()->first.deadline;
  coarseEarliest_ = timers_.empty() ? INT64_MAX : timers_.begin()->second.coarseDeadline;
  coarseEarliestKey_ = coarseKeyOf(coarseEarliest_);
}

bool Dispatcher::due(std::int64_t now) const {
  return pending_.load(std::memory_order_acquire) || earliest_ <= now;
}

void Dispatcher::notify() {
  // Both flags sequentially consistent, here and in park(): either this
  // thread sees the main thread parked, or the main thread sees the flag
  // before it goes to sleep. The wake-up cannot be lost in between.
  pending_.store(true, std::memory_order_seq_cst);
  if (parked_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(parkMu_);
    parkCv_.notify_one();
    return;
  }
  g_main_context_wakeup(nullptr);
}

void Dispatcher::park(std::int64_t until) {
  std::unique_lock<std::mutex> lock(parkMu_);
  parked_.store(true, std::memory_order_seq_cst);
  while (!pending_.load(std::memory_order_seq_cst)) {
    const std::int64_t now = monotonicMicros();
    if (now >= until) break;
    parkCv_.wait_for(lock, std::chrono::microseconds(until - now));
  }
  parked_.store(false, std::memory_order_seq_cst);
}

void Dispatcher::waitDirect() {
  if (beforeWait_) beforeWait_(beforeWaitData_);
  if (gui_) {
    waitOne();
    return;
  }
  const std::int64_t now = monotonicMicros();
  park(std::min(earliest_, now + kOtherSourcesPollMicros));
  if (due(monotonicMicros())) {
    dispatchDue();
  } else {
    // Nothing of ours: whatever else is attached to the main context (none
    // in VRK today) still gets served while a request waits.
    g_main_context_iteration(nullptr, FALSE);
  }
}

void Dispatcher::deliverMessages() {
  // Clear before draining: whatever arrives while the hook runs sets the flag
  // again and is served by the next dispatch instead of being lost.
  if (pending_.exchange(false, std::memory_order_acq_rel) && drain_) drain_();
}

void Dispatcher::fireTimers() {
  const std::int64_t now = monotonicMicros();
  const std::uint64_t limit = nextSeq_;
  // One timer at a time, looked up afresh each round: a callback may arm,
  // cancel or (through a nested wait) fire any other timer.
  for (;;) {
    auto it = timers_.begin();
    while (it != timers_.end() && it->first.deadline <= now && it->first.seq >= limit) ++it;
    if (it == timers_.end() || it->first.deadline > now) break;
    Timer t = it->second;
    byId_.erase(t.id);
    timers_.erase(it);
    refreshEarliest();
    t.cb(t.data);
  }
}

void Dispatcher::dispatchDue() {
  deliverMessages();
  fireTimers();
}

void Dispatcher::waitOne() {
  if (beforeWait_) beforeWait_(beforeWaitData_);
  g_main_context_iteration(nullptr, TRUE);
}

void Dispatcher::flushSlow() {
  if (gui_) {
    const std::int64_t now = monotonicMicros();
    if (now - lastGuiPoll_ >= kGuiPollMicros) {
      lastGuiPoll_ = now;
      // Window events (redraws, input) arrive on a file descriptor that only
      // a poll can see; bounded so a busy window cannot hold the script up.
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      return;
    }
  }
  // The common case after a statement: nothing handed over, no timer due.
  // The coarse clock answers that from memory the kernel keeps up to date,
  // without reading the hardware clock (which on some virtual machines costs
  // more than a whole statement). It lags the precise clock by a tick or
  // more, by how much varies between machines, so each deadline is also kept
  // on the coarse clock's own timeline, read when the timer is armed: a timer
  // counts as not due only while the coarse clock has not reached that.
  if (!pending_.load(std::memory_order_acquire)) {
    if (coarseMicros() < coarseEarliest_) return;
    if (monotonicMicros() < earliest_) return;
  }
  dispatchDue();
}

int Dispatcher::sourcePrepare(GSource* s, int* timeout) {
  Dispatcher* d = reinterpret_cast<DispatchSource*>(s)->owner;
  const std::int64_t now = monotonicMicros();
  if (d->due(now)) {
    *timeout = 0;
    return TRUE;
  }
  if (d->earliest_ == INT64_MAX) {
    *timeout = -1;
  } else {
    // Round up: waking a little early would only spin through another poll.
    std::int64_t ms = (d->earliest_ - now + 999) / 1000;
    *timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  return FALSE;
}

int Dispatcher::sourceCheck(GSource* s) {
  Dispatcher* d = reinterpret_cast<DispatchSource*>(s)->owner;
  return d->due(monotonicMicros());
}

int Dispatcher::sourceDispatch(GSource* s, int (*)(void*), void*) {
  reinterpret_cast<DispatchSource*>(s)->owner->dispatchDue();
  return G_SOURCE_CONTINUE;
}

}  // namespace platform
