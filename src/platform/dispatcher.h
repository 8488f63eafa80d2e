// The one place where VRK's callbacks are run: one-shot timers and the
// messages that network threads hand over, both served from GLib's default
// main context on the main thread.
//
// Network threads never call into VRK. They queue what they received and call
// `notify()`, which sets an atomic flag and wakes the main context. The main
// thread then runs the registered drain hook, and due timers, only when it is
// inside `waitOne()`, `flush()` or `deliverMessages()`. The flag and a cached
// earliest timer deadline let `flush()` decide "nothing to do" from one atomic
// load and one clock read through the vDSO, without a system call: VRK calls
// it after every statement of a script.
//
// A blocking request of the port library waits in `waitDirect()` instead: the
// main thread sleeps on a condition variable that `notify()` signals, and runs
// the same dispatch itself, without a round through GLib's poll. That saves
// the wake-up through the main context's event fd and one iteration of the
// main context per reply.
//
// Dispatch may nest: a timer callback may itself wait (VRK's wait command runs
// inside timed blocks that run inside a timer), so the GLib source is allowed
// to recurse and every structure here is re-entrant.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

typedef struct _GSource GSource;

namespace platform {

/// A one-shot timer callback; gets the data given when it was armed.
using TimerCallback = void (*)(void* data);
/// Drains what network threads handed over; runs on the main thread.
using DrainHook = void (*)();
using BeforeWaitHook = void (*)(void* data);

/// Microseconds of CLOCK_MONOTONIC (read through the vDSO on Linux).
std::int64_t monotonicMicros();

class Dispatcher {
 public:
  /// The process-wide dispatcher, attached to GLib's default main context on
  /// first use. Main thread only, except `notify()`.
  static Dispatcher& instance() {
    // Never destroyed: timers and the GLib source may still be referenced
    // by exit paths that run from inside a callback.
    static Dispatcher* d = new Dispatcher();
    return *d;
  }

  /// Arms a one-shot timer `delayMs` from now (negative counts as 0). A timer
  /// armed while timers are being dispatched never runs in that same
  /// dispatch, so a callback re-arming itself with 0 cannot starve others.
  /// Returns an id > 0.
  int addTimer(std::int64_t delayMs, TimerCallback cb, void* data);
  /// Drops a pending timer. False (and no effect) when the id is unknown,
  /// already fired or already cancelled.
  bool cancelTimer(int id);
  /// Number of timers armed and not yet fired or cancelled.
  std::size_t pendingTimers() const { return timers_.size(); }

  /// Blocks until at least one event of the main context is ready (a timer,
  /// a handed-over message, a window event) and dispatches it. May return
  /// after a spurious wake-up without having run anything.
  void waitOne();
  /// Blocks until something is handed over or a timer is due and dispatches
  /// it like `waitOne()`, but waits on a condition variable rather than in
  /// GLib's poll. When nothing of its own was due within
  /// kOtherSourcesPollMicros it gives the other sources of the main context a
  /// non-blocking turn and returns. With a window open it is `waitOne()`:
  /// window events can only be seen through GLib's poll. May return having
  /// run nothing: callers loop on their own flag.
  void waitDirect();
  static constexpr std::int64_t kOtherSourcesPollMicros = 20'000;
  /// Dispatches what is due now without waiting. With nothing due (and no
  /// window open) it makes no system call. Inline: it runs after every
  /// statement, and the common answer, nothing to do, is one flag, one
  /// atomic load and one read of the coarse clock.
  void flush() {
    // Nothing handed over and the coarse clock short of the earliest timer
    // (see flushSlow for why the coarse clock may answer).
    if (!gui_ && !pending_.load(std::memory_order_acquire) && coarseKey() < coarseEarliestKey_) {
      return;
    }
    flushSlow();
  }
  /// Microseconds of CLOCK_MONOTONIC_COARSE: the kernel's last tick, read
  /// from memory through the vDSO.
  static std::int64_t coarseMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  }
  /// The same clock as seconds << 30 | nanoseconds (a nanosecond count is
  /// below 2^30): ordered as the time is, and made with a shift instead of a
  /// multiplication and a division, after every statement.
  static std::int64_t coarseKey() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return keyOf(ts);
  }
  static std::int64_t keyOf(const timespec& ts) {
    return (static_cast<std::int64_t>(ts.tv_sec) << 30) | ts.tv_nsec;
  }
  /// A time of coarseMicros as a coarseKey: a < b exactly when the clock
  /// reading of a, in microseconds, is below b.
  static std::int64_t coarseKeyOf(std::int64_t micros) {
    if (micros == INT64_MAX) return INT64_MAX;
    return ((micros / 1'000'000) << 30) | ((micros % 1'000'000) * 1000);
  }
  /// Runs the drain hook if anything was handed over; timers are not touched.
  void deliverMessages();

  /// Sets the function that drains handed-over messages (the port library).
  void setDrainHook(DrainHook hook) { drain_ = hook; }
  /// Called each time the main thread is about to wait (waitOne(),
  /// waitDirect()): vrk sends what it holds back for a display then, so
  /// nothing waits on the network while the script does. nullptr: none.
  void setBeforeWaitHook(BeforeWaitHook hook, void* data) {
    beforeWait_ = hook;
    beforeWaitData_ = data;
  }
  /// Any thread: something was handed over; wakes the main context.
  void notify();

  /// With a window open, window-system events must be read too; `flush()`
  /// then also polls the main context, at most every `kGuiPollMicros`.
  void setGuiActive(bool on) { gui_ = on; }
  static constexpr std::int64_t kGuiPollMicros = 10'000;

 private:
  Dispatcher();
  struct Key {
    std::int64_t deadline;
    std::uint64_t seq;  // arming order; also tells timers armed during a dispatch
    bool operator<(const Key& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  struct Timer {
    int id;
    TimerCallback cb;
    void* data;
    std::int64_t coarseDeadline;  // the deadline on the coarse clock
  };

  void flushSlow();
  bool due(std::int64_t now) const;
  void park(std::int64_t until);
  void dispatchDue();
  void fireTimers();
  void refreshEarliest();

  static int sourcePrepare(GSource*, int* timeout);
  static int sourceCheck(GSource*);
  static int sourceDispatch(GSource*, int (*)(void*), void*);

  std::atomic<bool> pending_{false};
  DrainHook drain_ = nullptr;
  BeforeWaitHook beforeWait_ = nullptr;
  void* beforeWaitData_ = nullptr;
  std::map<Key, Timer> timers_;
  std::unordered_map<int, Key> byId_;
  std::int64_t earliest_ = INT64_MAX;           // cached deadline of timers_.begin()
  std::int64_t coarseEarliest_ = INT64_MAX;     // and its deadline on the coarse clock
  std::int64_t coarseEarliestKey_ = INT64_MAX;  // that deadline as a coarseKey
  std::uint64_t nextSeq_ = 1;
  int nextId_ = 1;
  bool gui_ = false;
  std::int64_t lastGuiPoll_ = 0;
  GSource* source_ = nullptr;
  // The main thread asleep in waitDirect(): notify() signals parkCv_ instead
  // of waking the main context.
  std::atomic<bool> parked_{false};
  std::mutex parkMu_;
  std::condition_variable parkCv_;
};

}  // namespace platform
