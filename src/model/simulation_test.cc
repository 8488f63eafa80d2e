/*
 * Checks Simulation against closed-form results and its limits. Each test builds a fresh state
 * from TOML text through parseModelText, mostly from the shared kPlant model, and then drives it
 * only through the public calls: advance, advanceWall, setValue, the queries, snapshots and
 * malfunctions. The values expected are traced by hand from the dynamics, the sub-step budget and
 * the byte accounting.
 */
#include "model/simulation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace model {
namespace {

using platform::Item;

// A parse failure is recorded by EXPECT_TRUE, but the test goes on, and the empty definition keeps
// it from dereferencing a missing model.
Simulation make(const char* toml) {
  LoadResult r = parseModelText(toml, "t.toml");
  EXPECT_TRUE(r.model) << r.error;
  return Simulation(r.model ? *r.model : ModelDefinition{});
}

// NAN for a missing name makes every later comparison fail. std::get throws if the variable does
// not hold a real.
double real(const Simulation& s, const char* name) {
  auto item = s.valueItem(name);
  EXPECT_TRUE(item) << name;
  return item ? std::get<double>(item->value) : NAN;
}

// Three variables have dynamics: lagged follows sp with tau 2, level rises at 1 + 0.5 * inflow = 3
// per second within 0..100, and wave oscillates. malf.leak is driven by setMalfunction, and mode
// and units cover text and list conversions.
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

// The time is compared with EXPECT_EQ, not NEAR, because advance computes each sub-step's time
// from the start.
TEST(Simulation, StepsAreExactAndRunTheDynamics) {
  Simulation s = make(kPlant);
  ASSERT_TRUE(s.advance(3.0));
  EXPECT_EQ(s.time(), 3.0) << "the end of a step does not carry the sub-steps' rounding";
  ASSERT_TRUE(s.advance(1.0));
  // At t = 4, lagged is 20 - 10e^-2, about 18.65; level is 50 + 12 = 62; and wave is 3 + 2
  // sin(pi), which is about 3.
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
  // The span would need 1e8 sub-steps of 0.1 s, but with 3 dynamic variables the cap is floor(2e4
  // / 3) = 6666 sub-steps of about 1500 s. Level clamps at 100, and the exact lag factor 1 -
  // e^-750 lands on 20.
  ASSERT_TRUE(s.advance(1.0e7));  // sub-steps grow instead of running forever
  EXPECT_EQ(real(s, "level"), 100.0);
  EXPECT_NEAR(real(s, "lagged"), 20.0, 1e-9) << "an exact lag never overshoots";
  // An inflow of -100 gives a rate of 1 - 50 = -49 per second, so 100 s drive level from 100 to
  // its minimum of 0.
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

// At speed 4, 0.5 wall seconds give 2 simulation seconds. While frozen, only advanceWall is
// ignored. A refused speed leaves the factor at 4.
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
  // setStatus also records 7 as the status that run comes back to.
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
  // Worked conversions: 2.6 rounds to 3, and -2.5 to -3 (llround rounds halves away from zero).
  // 1e30 is beyond the int64 bound. A list into a scalar yields no number. "1e400" overflows
  // from_chars. "\t+2.5 " is trimmed and its plus sign dropped. Each of the million empty texts
  // costs the size of a string, which goes past kMaxValueBytes, and a text of exactly
  // kMaxValueBytes also exceeds it once sizeof(Value) is added.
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
      // Text is read on its exact bytes, in decimal only.
      {"sp", Item::text(std::string("50\0xyz", 6)), R::BadValue, Item::real(20.0)},
      {"sp", Item::text("0x10"), R::BadValue, Item::real(20.0)},
      {"sp", Item::text("inf"), R::BadValue, Item::real(20.0)},
      {"sp", Item::text("1e400"), R::BadValue, Item::real(20.0)},
      {"sp", Item::text("\t+2.5 "), R::Applied, Item::real(2.5)},
      {"inflow", Item::text("nan"), R::BadValue, Item::integer(4)},
      // Non-finite numbers are refused also where they could become text.
      {"mode", Item::real(NAN), R::BadValue, Item::text("auto")},
      {"mode", Item::real32(INFINITY), R::BadValue, Item::text("auto")},
      {"units", Item::real(-INFINITY), R::BadValue, Item::textList({"a", "b"})},
      // Values are bounded by the memory they take, elements counted.
      {"units", Item::textList(std::vector<std::string>(1000000)), R::TooLarge, Item::textList({"a", "b"})},
      {"mode", Item::text(std::string(Simulation::kMaxValueBytes, 'x')), R::TooLarge, Item::text("auto")},
      {"units", Item::textList(std::vector<std::string>(1000, "x")), R::Applied,
       Item::textList(std::vector<std::string>(1000, "x"))},
  };
  for (const Case& c : cases) {
    // A fresh state for every case keeps an applied value from changing what a later case sees.
    Simulation s = make(kPlant);
    EXPECT_EQ(s.setValue(c.name, c.item), c.result) << c.name << " " << c.item.type();
    // An unknown name has no value to compare, so only its absence is checked.
    if (c.result == R::UnknownName) {
      EXPECT_FALSE(s.valueItem(c.name));
    } else {
      EXPECT_EQ(s.valueItem(c.name), c.after) << c.name << " " << c.item.type();
    }
  }
}

TEST(Simulation, NamesIgnoreCaseUnscaledSuffixAndTagPrefix) {
  Simulation s = make(kPlant);
  // Each spelling reaches level: case is folded, the unscaled suffix is cut, and the tag prefix is
  // dropped when the whole name is not found.
  for (const char* name : {"LEVEL", "Level@V_unscaled", "ABC|level", "abc|LEVEL@V_unscaled"}) {
    EXPECT_EQ(s.valueItem(name), Item::real(50.0)) << name;
  }
  // Lookup is by whole name, so a prefix such as "lev" matches nothing.
  EXPECT_FALSE(s.valueItem("lev"));
  EXPECT_FALSE(s.valueItem("level@V_other"));
  // setValue resolves names through the same find, so a suffixed name writes the plain variable.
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
  // The real 20.0 is written in its shortest exact form, "20".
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
  // A missing snapshot changes nothing, so the time stays at 2 + 5.
  EXPECT_FALSE(s.restore("ic2"));
  EXPECT_EQ(s.time(), 7.0);
  // Restoring brings back the time of 2, the level of 56 taken then, and the text value of mode.
  ASSERT_TRUE(s.restore("ic1"));
  EXPECT_EQ(s.time(), 2.0);
  EXPECT_EQ(real(s, "level"), level);
  EXPECT_EQ(s.valueItem("mode"), Item::text("auto"));
}

TEST(Simulation, KeepsABoundedNumberOfSnapshots) {
  Simulation s = make(kPlant);
  // The names "0" to "999" fill the limit of 1000.
  for (std::size_t i = 0; i < Simulation::kMaxSnapshots; ++i) ASSERT_TRUE(s.snapshot(std::to_string(i)));
  EXPECT_FALSE(s.snapshot("one more"));
  // The count limit applies only to new names.
  EXPECT_TRUE(s.snapshot("7")) << "an existing name can still be replaced";
  // The refused snapshot was never stored.
  EXPECT_FALSE(s.restore("one more"));
}

TEST(Simulation, AllValuesAndSnapshotsAreBoundedByBytes) {
  std::string toml;
  // Eighty text variables start empty, so almost all of the 64 MiB budget is free.
  for (int i = 0; i < 80; ++i) toml += "[[variable]]\nname = \"t" + std::to_string(i) + "\"\nvalue = \"\"\n";
  Simulation s = make(toml.c_str());
  const std::string big(Simulation::kMaxValueBytes - 100, 'x');
  std::size_t taken = 0;
  // Each text is 100 bytes under the per-value limit, so about 63 of them fit in 64 MiB before the
  // total refuses the rest.
  for (int i = 0; i < 80; ++i) {
    if (s.setValue("t" + std::to_string(i), Item::text(big)) == Simulation::SetResult::Applied) ++taken;
  }
  EXPECT_GE(taken, Simulation::kMaxValuesBytes / Simulation::kMaxValueBytes - 1);
  EXPECT_LT(taken, 80u) << "all values together are bounded";
  // The shrink is taken even with the total near its limit.
  EXPECT_EQ(s.setValue("t0", Item::text("small")), Simulation::SetResult::Applied) << "shrinking is always taken";

  // Every snapshot copies the whole model: their bytes are bounded long
  // before their number.
  std::size_t kept = 0;
  while (kept < Simulation::kMaxSnapshots && s.snapshot(std::to_string(kept))) ++kept;
  // Each snapshot counts roughly 62 MiB of values, so about 4 fit in 256 MiB, far below the 1000
  // names allowed.
  EXPECT_LT(kept, Simulation::kMaxSnapshots);
  EXPECT_GE(kept, Simulation::kMaxSnapshotBytes / Simulation::kMaxValuesBytes);
  EXPECT_EQ(s.snapshotCount(), kept);
  // A replacement subtracts the bytes of the snapshot it replaces before the check, so it fits
  // where a new one does not.
  EXPECT_TRUE(s.snapshot("0")) << "an existing one can still be replaced";
  EXPECT_FALSE(s.snapshot("one more"));
}

TEST(Simulation, RefusesAbsurdTimesAndSpeeds) {
  struct Case {
    double step;
    bool taken;
  };
  const Case cases[] = {
      {1e308, false}, {Simulation::kMaxStep * 2, false}, {Simulation::kMaxStep, true}, {0.5, true},
  };
  Simulation s = make(kPlant);
  double t = 0.0;
  for (const Case& c : cases) {
    EXPECT_EQ(s.advance(c.step), c.taken) << c.step;
    if (c.taken) t += c.step;
    EXPECT_EQ(s.time(), t);
  }
  // Without dynamics a step is one sub-step, so the end comes quickly.
  Simulation plain = make("[[variable]]\nname = \"x\"\nvalue = 1\n");
  // Without dynamics each advance is one sub-step. Ten thousand steps of 1e8 reach exactly 1e12,
  // since these integers are exact in a double, and the next step is refused.
  while (plain.advance(Simulation::kMaxStep)) {
  }
  EXPECT_EQ(plain.time(), Simulation::kMaxTime) << "the time never runs away";
  EXPECT_FALSE(plain.advance(1.0));
  for (double bad : {1e307, Simulation::kMaxSpeed * 2}) EXPECT_FALSE(s.setSpeed(bad)) << bad;
  ASSERT_TRUE(s.setSpeed(Simulation::kMaxSpeed));
  // 1e9 wall seconds at 1e6 would be 1e15 s. The span is cut to kMaxStep and then to what is left
  // before kMaxTime.
  s.advanceWall(1e9);
  EXPECT_TRUE(std::isfinite(s.time()));
  EXPECT_LE(s.time(), Simulation::kMaxTime);
  EXPECT_TRUE(std::isfinite(real(s, "level")));
}

TEST(Simulation, DynamicsNeverTurnAValueNonFinite) {
  Simulation s = make(R"(
[[variable]]
name = "push"
value = 0.0
[[variable]]
name = "acc"
value = 1.0
min = 0.0
max = 10.0
dynamics = { kind = "rate", inputs = { "push" = 10.0 } }
)");
  // The rate becomes 10 * 1e308, which overflows to infinity. The check for a non-finite value
  // runs before clamp, so acc goes back to 1.0 rather than to the maximum of 10.
  ASSERT_EQ(s.setValue("push", Item::real(1e308)), Simulation::SetResult::Applied);
  // Nothing is reported before any advance has run.
  EXPECT_EQ(s.takeDynamicsProblem(), "");
  ASSERT_TRUE(s.advance(1.0));
  EXPECT_EQ(real(s, "acc"), 1.0) << "the last finite value is kept";
  EXPECT_EQ(s.takeDynamicsProblem(), "acc");
  // takeDynamicsProblem clears the name it returns.
  EXPECT_EQ(s.takeDynamicsProblem(), "") << "told once";
  ASSERT_EQ(s.setValue("push", Item::real(-1.0)), Simulation::SetResult::Applied);
  // 0.05 s is one sub-step at a rate of -10, so acc goes from 1 to 0.5.
  ASSERT_TRUE(s.advance(0.05));
  EXPECT_NEAR(real(s, "acc"), 0.5, 1e-12) << "and it moves on once the input is sane";
}

TEST(Simulation, MalfunctionDrivesItsVariable) {
  Simulation s = make(kPlant);
  s.setMalfunction("leak", 0.75);
  EXPECT_EQ(s.valueItem("malf.leak"), Item::real(0.75));
  // There is no malf.other variable, so the setValue inside is refused, but the malfunction is
  // still recorded in the map.
  s.setMalfunction("other", 1.0);  // no variable: only remembered
  EXPECT_EQ(s.malfunctions().size(), 2u);
  EXPECT_TRUE(s.clearMalfunction("leak"));
  EXPECT_FALSE(s.clearMalfunction("leak"));
  EXPECT_EQ(s.valueItem("malf.leak"), Item::real(0.0));
  // Peers choose the names: their bytes are bounded too.
  EXPECT_FALSE(s.setMalfunction(std::string(Simulation::kMaxMalfunctionBytes + 1, 'm'), 1.0));
  EXPECT_EQ(s.malfunctions().size(), 1u);
}

}  // namespace
}  // namespace model
