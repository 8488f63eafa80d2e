#include "model/simulation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace model {
namespace {

using platform::Item;

Simulation make(const char* toml) {
  LoadResult r = parseModelText(toml, "t.toml");
  EXPECT_TRUE(r.model) << r.error;
  return Simulation(r.model ? *r.model : ModelDefinition{});
}

double real(const Simulation& s, const char* name) {
  auto item = s.valueItem(name);
  EXPECT_TRUE(item) << name;
  return item ? std::get<double>(item->value) : NAN;
}

constexpr const char* kPlant = R"(
[[variable]]
name = "sp"
value = 20.0
[[variable]]
name = "lagged"
value = 10.0
dynamics = { kind = "lag", target = "sp", tau = 2.0 }
[[variable]]
name = "level"
value = 50.0
min = 0.0
max = 100.0
dynamics = { kind = "rate", rate = 1.0, inputs = { "inflow" = 0.5 } }
[[variable]]
name = "inflow"
value = 4
[[variable]]
name = "wave"
value = 3.0
dynamics = { kind = "sine", amplitude = 2.0, period = 8.0 }
[[variable]]
name = "malf.leak"
value = 0.0
[[variable]]
name = "mode"
value = "auto"
[[variable]]
name = "units"
value = ["a", "b"]
)";

TEST(Simulation, StepsAreExactAndRunTheDynamics) {
  Simulation s = make(kPlant);
  ASSERT_TRUE(s.advance(3.0));
  EXPECT_EQ(s.time(), 3.0) << "the end of a step does not carry the sub-steps' rounding";
  ASSERT_TRUE(s.advance(1.0));
  const double t = 4.0;
  // lag: 20 - 10 e^(-t/2)
  EXPECT_NEAR(real(s, "lagged"), 20.0 - 10.0 * std::exp(-t / 2.0), 1e-9);
  // rate: 50 + (1 + 0.5 * 4) t
  EXPECT_NEAR(real(s, "level"), 50.0 + 3.0 * t, 1e-9);
  // sine: offset (the initial 3) + 2 sin(2 pi t / 8)
  EXPECT_NEAR(real(s, "wave"), 3.0 + 2.0 * std::sin(2.0 * M_PI * t / 8.0), 1e-12);
}

TEST(Simulation, LimitsHoldAndALongStepStaysStable) {
  Simulation s = make(kPlant);
  ASSERT_TRUE(s.advance(1.0e7));  // sub-steps grow instead of running forever
  EXPECT_EQ(real(s, "level"), 100.0);
  EXPECT_NEAR(real(s, "lagged"), 20.0, 1e-9) << "an exact lag never overshoots";
  ASSERT_EQ(s.setValue("inflow", Item::integer(-100)), Simulation::SetResult::Applied);
  ASSERT_TRUE(s.advance(100.0));
  EXPECT_EQ(real(s, "level"), 0.0);
}

TEST(Simulation, RefusesSpansThatAreNotForward) {
  Simulation s = make(kPlant);
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_FALSE(s.advance(bad)) << bad;
  }
  EXPECT_EQ(s.time(), 0.0);
}

TEST(Simulation, WallClockMovesTimeOnlyWhileRunning) {
  Simulation s = make(kPlant);
  ASSERT_TRUE(s.setSpeed(4.0));
  s.advanceWall(0.5);
  EXPECT_EQ(s.time(), 2.0);
  s.freeze();
  s.advanceWall(10.0);
  EXPECT_EQ(s.time(), 2.0);
  EXPECT_TRUE(s.advance(1.0)) << "an explicit step works while frozen";
  EXPECT_EQ(s.time(), 3.0);
  for (double bad : {0.0, -2.0, double(NAN), double(INFINITY)}) EXPECT_FALSE(s.setSpeed(bad));
  EXPECT_EQ(s.speed(), 4.0);
}

TEST(Simulation, RunBringsBackTheStatusBeforeTheFreeze) {
  Simulation s = make(kPlant);
  s.setStatus(7);
  s.freeze();
  EXPECT_EQ(s.status(), 0);
  s.run();
  EXPECT_EQ(s.status(), 7);
}

TEST(Simulation, SetValueConvertsToTheVariablesType) {
  struct Case {
    const char* name;
    Item item;
    Simulation::SetResult result;
    Item after;  // the value query's answer afterwards
  };
  using R = Simulation::SetResult;
  const Case cases[] = {
      {"inflow", Item::integer(9), R::Applied, Item::integer(9)},
      {"inflow", Item::real(2.6), R::Applied, Item::integer(3)},
      {"inflow", Item::real(-2.5), R::Applied, Item::integer(-3)},
      {"inflow", Item::text(" 12 "), R::Applied, Item::integer(12)},
      {"inflow", Item::text("12abc"), R::BadValue, Item::integer(4)},
      {"inflow", Item::real(1e30), R::BadValue, Item::integer(4)},
      {"sp", Item::integer(7), R::Applied, Item::real(7.0)},
      {"sp", Item::real32(2.5f), R::Applied, Item::real(2.5)},
      {"sp", Item::text("1.5e1"), R::Applied, Item::real(15.0)},
      {"sp", Item::real(NAN), R::BadValue, Item::real(20.0)},
      {"sp", Item::textList({"1"}), R::BadValue, Item::real(20.0)},
      {"mode", Item::text("manual"), R::Applied, Item::text("manual")},
      {"mode", Item::integer(5), R::Applied, Item::text("5")},
      {"mode", Item::real(0.1), R::Applied, Item::text("0.1")},
      {"mode", Item::textList({"x"}), R::BadValue, Item::text("auto")},
      {"units", Item::textList({"x", "y", "z"}), R::Applied, Item::textList({"x", "y", "z"})},
      {"units", Item::text("one"), R::Applied, Item::textList({"one"})},
      {"nosuch", Item::integer(1), R::UnknownName, Item::integer(0)},
  };
  for (const Case& c : cases) {
    Simulation s = make(kPlant);
    EXPECT_EQ(s.setValue(c.name, c.item), c.result) << c.name << " " << c.item.type();
    if (c.result == R::UnknownName) {
      EXPECT_FALSE(s.valueItem(c.name));
    } else {
      EXPECT_EQ(s.valueItem(c.name), c.after) << c.name << " " << c.item.type();
    }
  }
}

TEST(Simulation, NamesIgnoreCaseUnscaledSuffixAndTagPrefix) {
  Simulation s = make(kPlant);
  for (const char* name : {"LEVEL", "Level@V_unscaled", "ABC|level", "abc|LEVEL@V_unscaled"}) {
    EXPECT_EQ(s.valueItem(name), Item::real(50.0)) << name;
  }
  EXPECT_FALSE(s.valueItem("lev"));
  EXPECT_FALSE(s.valueItem("level@V_other"));
  EXPECT_EQ(s.setValue("LEVEL@V_unscaled", Item::real(5.0)), Simulation::SetResult::Applied);
  EXPECT_EQ(s.valueItem("level"), Item::real(5.0));
}

TEST(Simulation, TypeCodesAndListsByType) {
  Simulation s = make(kPlant);
  EXPECT_EQ(s.typeCode("sp"), 1);
  EXPECT_EQ(s.typeCode("inflow"), 5);
  EXPECT_EQ(s.typeCode("mode"), 12);
  EXPECT_EQ(s.typeCode("units"), 12);
  EXPECT_FALSE(s.typeCode("nosuch"));
  EXPECT_EQ(s.listValue("sp"), (std::vector<std::string>{"20"}));
  EXPECT_EQ(s.listValue("inflow"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(s.listValue("mode"), (std::vector<std::string>{"auto"}));
  EXPECT_EQ(s.listValue("units"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.listValue("nosuch"));
}

TEST(Simulation, SnapshotRestoresValuesAndTime) {
  Simulation s = make(kPlant);
  ASSERT_TRUE(s.advance(2.0));
  s.snapshot("ic1");
  double level = real(s, "level");
  ASSERT_TRUE(s.advance(5.0));
  s.setValue("mode", Item::text("manual"));
  EXPECT_FALSE(s.restore("ic2"));
  EXPECT_EQ(s.time(), 7.0);
  ASSERT_TRUE(s.restore("ic1"));
  EXPECT_EQ(s.time(), 2.0);
  EXPECT_EQ(real(s, "level"), level);
  EXPECT_EQ(s.valueItem("mode"), Item::text("auto"));
}

TEST(Simulation, KeepsABoundedNumberOfSnapshots) {
  Simulation s = make(kPlant);
  for (std::size_t i = 0; i < Simulation::kMaxSnapshots; ++i) ASSERT_TRUE(s.snapshot(std::to_string(i)));
  EXPECT_FALSE(s.snapshot("one more"));
  EXPECT_TRUE(s.snapshot("7")) << "an existing name can still be replaced";
  EXPECT_FALSE(s.restore("one more"));
}

TEST(Simulation, MalfunctionDrivesItsVariable) {
  Simulation s = make(kPlant);
  s.setMalfunction("leak", 0.75);
  EXPECT_EQ(s.valueItem("malf.leak"), Item::real(0.75));
  s.setMalfunction("other", 1.0);  // no variable: only remembered
  EXPECT_EQ(s.malfunctions().size(), 2u);
  EXPECT_TRUE(s.clearMalfunction("leak"));
  EXPECT_FALSE(s.clearMalfunction("leak"));
  EXPECT_EQ(s.valueItem("malf.leak"), Item::real(0.0));
}

}  // namespace
}  // namespace model
