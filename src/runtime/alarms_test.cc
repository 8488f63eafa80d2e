#include "runtime/alarms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace runtime {
namespace {

std::string fired;
AlarmList* list = nullptr;

void record(void* data) {
  fired += static_cast<const char*>(data);
}
void addsZeroDelay(void*) {
  fired += "z";
  list->add({AlarmKind::kDelay, 0.0, &record, const_cast<char*>("0"), 4.999});
}
void addsPositiveDelay(void*) {
  fired += "p";
  list->add({AlarmKind::kDelay, 1.0, &record, const_cast<char*>("1"), 4.999});
}

TEST(AlarmsTest, OrderAndAlarmsAddedDuringACheck) {
  AlarmList l;
  list = &l;
  fired.clear();
  l.add({AlarmKind::kAbsolute, 5.0, &record, const_cast<char*>("a"), 0.0});
  l.add({AlarmKind::kDelay, 3.0, &record, const_cast<char*>("b"), 2.0});  // due at 5
  l.add({AlarmKind::kAbsolute, 7.0, &record, const_cast<char*>("c"), 0.0});
  l.add({AlarmKind::kAbsolute, 4.0, &addsZeroDelay, nullptr, 0.0});
  l.add({AlarmKind::kAbsolute, 4.0, &addsPositiveDelay, nullptr, 0.0});
  l.check(4.999);
  EXPECT_EQ(fired, "zp0");  // the zero delay fires in the same check, the positive one not
  l.check(5.0);
  EXPECT_EQ(fired, "zp0ab");
  l.check(6.0);
  EXPECT_EQ(fired, "zp0ab1");
  EXPECT_EQ(l.size(), 1u);
  l.check(1e9);
  EXPECT_EQ(fired, "zp0ab1c");
  EXPECT_EQ(l.size(), 0u);
  l.add({AlarmKind::kAbsolute, 0.0, &record, const_cast<char*>("d"), 0.0});
  l.check(0.0);
  EXPECT_EQ(fired, "zp0ab1cd");
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// The rule written out plainly: a list in the order of adding, scanned from
// the head, starting again from the head after every firing.
class LiteralAlarms {
 public:
  void add(const TimedEvent& e) { list_.push_back(e); }
  void check(double now) {
    for (std::size_t i = 0; i < list_.size();) {
      if (alarmDue(list_[i], now)) {
        TimedEvent e = list_[i];
        list_.erase(list_.begin() + static_cast<long>(i));
        e.callback(e.data);
        i = 0;
      } else {
        ++i;
      }
    }
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::vector<TimedEvent> list_;
};

// One generated alarm's firing: record its id, and for some ids add a
// follow-up alarm (a ramp's next step, a zero or negative delay, ...).
template <class List>
struct World {
  List list;
  std::vector<int> fired;
  double now = 0.0;
  std::uint32_t rng = 1;
  std::vector<std::pair<World*, int>> tags;  // stable storage for callback data
  int nextId = 0;

  std::uint32_t next() {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
  }
  static void onFire(void* data) {
    auto* tag = static_cast<std::pair<World*, int>*>(data);
    World& w = *tag->first;
    w.fired.push_back(tag->second);
    if (tag->second % 3 == 0) w.addRandom(true);
  }
  void addRandom(bool fromCallback) {
    tags.emplace_back(this, nextId++);
    TimedEvent e;
    e.kind = next() % 2 ? AlarmKind::kDelay : AlarmKind::kAbsolute;
    // Times on a coarse grid, fractions that do not add up exactly, and a
    // few zero, negative and NaN delays.
    const double grid[] = {0.0, 0.1, 0.2, 0.3, 0.7, 1.0, 2.5, 3.0, -1.0, 1e-300};
    double due = grid[next() % 10] + (next() % 40) * 0.1;
    if (next() % 50 == 0) due = std::nan("");
    if (fromCallback && next() % 4 == 0) due = 0.0;
    e.due = e.kind == AlarmKind::kAbsolute ? now + due - 1.0 : due;
    e.created = now;
    e.callback = &World::onFire;
    e.data = &tags.back();
    list.add(e);
  }
};

TEST(AlarmsTest, SameFiringsAsTheLiteralScan) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    World<AlarmList> fast;
    World<LiteralAlarms> literal;
    fast.rng = literal.rng = seed;
    fast.tags.reserve(100000);
    literal.tags.reserve(100000);
    for (int round = 0; round < 40; ++round) {
      int adds = static_cast<int>(fast.next() % 30);
      literal.next();
      for (int k = 0; k < adds; ++k) {
        fast.addRandom(false);
        literal.addRandom(false);
      }
      // Time mostly moves on by small, inexact steps; now and then it jumps
      // back (a restored snapshot) or stands still.
      std::uint32_t step = fast.next() % 10;
      literal.next();
      double dt = step == 0 ? -1.3 : step == 1 ? 0.0 : 0.1 * step;
      fast.now += dt;
      literal.now += dt;
      fast.list.check(fast.now);
      literal.list.check(literal.now);
      ASSERT_EQ(fast.fired, literal.fired) << "seed " << seed << " round " << round;
      ASSERT_EQ(fast.list.size(), literal.list.size()) << "seed " << seed;
    }
  }
}

TEST(AlarmsTest, DelayBoundaryIsExact) {
  // 0.1 + 0.2 is not 0.3: the alarm is due exactly when now - created >= due.
  for (double created : {0.1, 0.7, 1e6 + 0.1, 123.456}) {
    for (double due : {0.2, 0.3, 1e-9, 5.0}) {
      TimedEvent e{AlarmKind::kDelay, due, nullptr, nullptr, created};
      double t = earliestDueTime(e);
      EXPECT_TRUE(alarmDue(e, t)) << created << " " << due;
      EXPECT_FALSE(alarmDue(e, std::nextafter(t, -1e300))) << created << " " << due;
    }
  }
}

}  // namespace
}  // namespace runtime
