// The alarm check at scale: many pending alarms of which none is due, and
// many ramps stepping together. The literal scan (restart from the head after
// each firing) is measured beside it for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/alarms.h"

namespace {

using runtime::AlarmKind;
using runtime::AlarmList;
using runtime::TimedEvent;

class LiteralAlarms {
 public:
  void add(const TimedEvent& e) { list_.push_back(e); }
  void check(double now) {
    for (std::size_t i = 0; i < list_.size();) {
      if (runtime::alarmDue(list_[i], now)) {
        TimedEvent e = list_[i];
        list_.erase(list_.begin() + static_cast<long>(i));
        e.callback(e.data);
        i = 0;
      } else {
        ++i;
      }
    }
  }

 private:
  std::vector<TimedEvent> list_;
};

void noop(void*) {}

template <class List>
void NonePending(benchmark::State& state) {
  List list;
  for (int i = 0; i < state.range(0); ++i) {
    list.add(TimedEvent{AlarmKind::kAbsolute, 1e6 + i, &noop, nullptr, 0.0});
  }
  double now = 0.0;
  for (auto _ : state) {
    list.check(now);
    now += 0.01;
  }
}

// A ramp step re-adds itself one interval later, as rampStep does.
template <class List>
struct Ramps {
  List list;
  double now = 0.0;
  long steps = 0;
  static void step(void* data) {
    auto* r = static_cast<Ramps*>(data);
    ++r->steps;
    r->list.add(TimedEvent{AlarmKind::kDelay, 0.1, &step, r, r->now});
  }
};

template <class List>
void RampsStepTogether(benchmark::State& state) {
  Ramps<List> r;
  for (int i = 0; i < state.range(0); ++i) {
    r.list.add(TimedEvent{AlarmKind::kDelay, 0.1, &Ramps<List>::step, &r, 0.0});
  }
  for (auto _ : state) {
    r.now += 0.1;
    r.list.check(r.now);
  }
  state.counters["steps/check"] =
      benchmark::Counter(static_cast<double>(r.steps) / static_cast<double>(state.iterations()));
}

BENCHMARK(NonePending<AlarmList>)->Arg(10000);
BENCHMARK(NonePending<LiteralAlarms>)->Arg(10000);
BENCHMARK(RampsStepTogether<AlarmList>)->Arg(1000);
BENCHMARK(RampsStepTogether<LiteralAlarms>)->Arg(1000)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
