#include "runtime/alarms.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime {
namespace {

std::string fired;
AlarmList* list = nullptr;

void record(void* data) { fired += static_cast<const char*>(data); }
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
