// Variables, time and dynamics of the stand-in simulator.
#include "model/simulation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/protocol.h"
#include "platform/text.h"

namespace model {

namespace {

constexpr double kMaxSubStep = 0.1;       // seconds of simulation time
constexpr double kMinSubSteps = 100.0;    // however many variables have dynamics
constexpr double kPi = 3.14159265358979323846;

// A real stored into an integer variable is rounded; beyond the int64 range
// there is no sensible integer, so it is refused.
std::optional<std::int64_t> toInteger(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(v));
}

std::string formatFloat(float v) {
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

}  // namespace

std::optional<double> Simulation::readNumber(std::string_view s) {
  // Decimal only, on the exact bytes: strtod would stop at an embedded NUL
  // ("50\0xyz" read as 50) and take hex ("0x10" as 16), inf and nan.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::size_t Simulation::valueBytes(const Value& v) {
  std::size_t n = sizeof(Value);
  if (auto t = std::get_if<std::string>(&v)) n += t->size();
  if (auto l = std::get_if<std::vector<std::string>>(&v)) {
    for (const auto& e : *l) n += sizeof(std::string) + e.size();
  }
  return n;
}

std::string Simulation::takeDynamicsProblem() { return std::exchange(dynamicsProblem_, std::string()); }

std::string Simulation::formatNumber(double v) {
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

Simulation::Simulation(const ModelDefinition& def) : name_(def.name) {
  vars_.reserve(def.variables.size());
  for (const auto& definition : def.variables) {
    index_.emplace(platform::asciiLower(definition.name), static_cast<int>(vars_.size()));
    vars_.push_back(Variable{definition, definition.initial});
    valuesBytes_ += valueBytes(definition.initial);
    if (definition.dynamics.kind != Dynamics::Kind::None) ++dynamicCount_;
  }
  // Resolve references once; the loader has checked that they exist.
  inputIndex_.resize(vars_.size());
  targetIndex_.assign(vars_.size(), -1);
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const Dynamics& d = vars_[i].definition.dynamics;
    if (!d.target.variable.empty()) targetIndex_[i] = indexOf(d.target.variable);
    for (const auto& in : d.inputs) inputIndex_[i].push_back(indexOf(in.first));
  }
}

void Simulation::setStatus(int s) {
  status_ = s;
  if (s != 0) lastRunStatus_ = s;
}

void Simulation::freeze() { status_ = 0; }

void Simulation::run() { status_ = lastRunStatus_; }

bool Simulation::setSpeed(double factor) {
  if (!std::isfinite(factor) || factor <= 0.0 || factor > kMaxSpeed) return false;
  speed_ = factor;
  return true;
}

bool Simulation::advance(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxStep || time_ + seconds > kMaxTime) {
    return false;
  }
  // The work of one advance is bounded, so that a peer's huge step cannot
  // hold up every other message: beyond the budget the sub-steps grow.
  double n = std::ceil(seconds / kMaxSubStep);
  double most = std::max(kMinSubSteps, std::floor(kWorkPerAdvance / std::max(dynamicCount_, 1)));
  n = dynamicCount_ == 0 ? 1.0 : std::min(std::max(n, 1.0), most);
  auto count = static_cast<long>(n);
  const double start = time_;
  for (long k = 1; k <= count; ++k) {
    // Times are computed from the start rather than summed, so that ten
    // steps of 1 s end at exactly 10 s.
    double before = start + seconds * static_cast<double>(k - 1) / n;
    double after = k == count ? start + seconds : start + seconds * static_cast<double>(k) / n;
    step(after - before, after);
  }
  time_ = start + seconds;
  return true;
}

void Simulation::advanceWall(double wallSeconds) {
  if (!running() || !(wallSeconds > 0.0)) return;
  // A stalled process or a huge speed must not carry the time beyond what
  // it can hold; it stands still at the end instead.
  double span = std::min(wallSeconds * speed_, kMaxStep);
  span = std::min(span, kMaxTime - time_);
  if (span > 0.0) advance(span);
}

double Simulation::numeric(int index) const {
  const Value& v = vars_[static_cast<std::size_t>(index)].value;
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto r = std::get_if<double>(&v)) return *r;
  return 0.0;
}

double Simulation::operand(const Operand& o, int index) const {
  return index >= 0 ? numeric(index) : o.constant;
}

// One sub-step: every variable with dynamics, in file order, sees the values
// its inputs have at that moment (those earlier in the file already moved).
void Simulation::step(double dt, double timeAfter) {
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    Variable& v = vars_[i];
    const Dynamics& d = v.definition.dynamics;
    if (d.kind == Dynamics::Kind::None) continue;
    double& x = std::get<double>(v.value);
    const double before = x;
    switch (d.kind) {
      case Dynamics::Kind::Lag: {
        // Exact solution of dx/dt = (target - x) / tau over dt: stable for
        // any sub-step length, so fast lags never overshoot.
        double target = operand(d.target, targetIndex_[i]);
        x += (target - x) * (1.0 - std::exp(-dt / d.tau));
        break;
      }
      case Dynamics::Kind::Rate: {
        double rate = d.rate;
        for (std::size_t k = 0; k < d.inputs.size(); ++k) {
          rate += d.inputs[k].second * numeric(inputIndex_[i][k]);
        }
        x += rate * dt;
        break;
      }
      case Dynamics::Kind::Sine:
        x = d.offset + d.amplitude * std::sin(2.0 * kPi * timeAfter / d.period +
                                              d.phaseDegrees * kPi / 180.0);
        break;
      case Dynamics::Kind::None:
        break;
    }
    // A value beyond the double range (a huge input times a gain) would
    // turn into NaN for good, and NaN passes every limit: keep the last
    // finite value and say so.
    if (!std::isfinite(x)) {
      x = before;
      if (dynamicsProblem_.empty()) dynamicsProblem_ = v.definition.name;
    }
    clamp(v);
  }
}

void Simulation::clamp(Variable& v) {
  if (auto r = std::get_if<double>(&v.value)) {
    if (v.definition.min && *r < *v.definition.min) *r = *v.definition.min;
    if (v.definition.max && *r > *v.definition.max) *r = *v.definition.max;
  }
}

int Simulation::indexOf(std::string_view name) const {
  auto it = index_.find(platform::asciiLower(name));
  return it == index_.end() ? -1 : it->second;
}

const Variable* Simulation::find(std::string_view name) const {
  // vrk writes unscaled access as name@V_unscaled; without scaling that is
  // the plain value.
  if (auto at = name.find(platform::protocol::kUnscaledSuffix); at != std::string_view::npos)
    name = name.substr(0, at);
  int i = indexOf(name);
  if (i < 0) {
    // List queries keep the sender-tag prefix XYZ| in the name.
    if (auto bar = name.find('|'); bar != std::string_view::npos) i = indexOf(name.substr(bar + 1));
  }
  return i < 0 ? nullptr : &vars_[static_cast<std::size_t>(i)];
}

Variable* Simulation::findMutable(std::string_view name) {
  return const_cast<Variable*>(find(name));
}

Simulation::SetResult Simulation::setValue(std::string_view name, const platform::Item& item) {
  Variable* v = findMutable(name);
  if (!v) return SetResult::UnknownName;
  Value next;
  SetResult r = convert(*v, item, next);
  if (r != SetResult::Applied) return r;
  const std::size_t oldBytes = valueBytes(v->value);
  const std::size_t newBytes = valueBytes(next);
  if (newBytes > oldBytes &&
      (newBytes > kMaxValueBytes || valuesBytes_ - oldBytes + newBytes > kMaxValuesBytes)) {
    return SetResult::TooLarge;
  }
  valuesBytes_ = valuesBytes_ - oldBytes + newBytes;
  v->value = std::move(next);
  return SetResult::Applied;
}

Simulation::SetResult Simulation::convert(const Variable& var, const platform::Item& item, Value& out) {
  const Variable* v = &var;
  // A non-finite number is refused for every type, also where it could be
  // written as text.
  if ((item.value.index() == 1 && !std::isfinite(std::get<1>(item.value))) ||
      (item.value.index() == 2 && !std::isfinite(std::get<2>(item.value)))) {
    return SetResult::BadValue;
  }
  // The item as a number, when it is one or reads as one.
  std::optional<double> num;
  switch (item.value.index()) {
    case 0: num = static_cast<double>(std::get<0>(item.value)); break;
    case 1: num = std::get<1>(item.value); break;
    case 2: num = static_cast<double>(std::get<2>(item.value)); break;
    // Text sent for a numeric variable must be a number as a whole, so that
    // "12abc" is refused rather than read as 12.
    case 3: num = readNumber(std::get<3>(item.value)); break;
    default: break;
  }

  switch (v->definition.type) {
    case VarType::Integer: {
      if (item.value.index() == 0) {
        out = std::get<0>(item.value);
        return SetResult::Applied;
      }
      std::optional<std::int64_t> i = num ? toInteger(*num) : std::nullopt;
      if (!i) return SetResult::BadValue;
      out = *i;
      return SetResult::Applied;
    }
    case VarType::Real:
      if (!num) return SetResult::BadValue;
      out = *num;
      return SetResult::Applied;
    case VarType::String:
      switch (item.value.index()) {
        case 0: out = std::to_string(std::get<0>(item.value)); return SetResult::Applied;
        case 1: out = formatNumber(std::get<1>(item.value)); return SetResult::Applied;
        case 2: out = formatFloat(std::get<2>(item.value)); return SetResult::Applied;
        case 3: out = std::get<3>(item.value); return SetResult::Applied;
        default: return SetResult::BadValue;
      }
    case VarType::TextList:
      switch (item.value.index()) {
        case 0: out = std::vector<std::string>{std::to_string(std::get<0>(item.value))}; break;
        case 1: out = std::vector<std::string>{formatNumber(std::get<1>(item.value))}; break;
        case 2: out = std::vector<std::string>{formatFloat(std::get<2>(item.value))}; break;
        case 3: out = std::vector<std::string>{std::get<3>(item.value)}; break;
        default: out = std::get<4>(item.value); break;
      }
      return SetResult::Applied;
  }
  return SetResult::BadValue;
}

std::optional<platform::Item> Simulation::valueItem(std::string_view name) const {
  const Variable* v = find(name);
  if (!v) return std::nullopt;
  switch (v->value.index()) {
    case 0: return platform::Item::integer(std::get<0>(v->value));
    case 1: return platform::Item::real(std::get<1>(v->value));
    case 2: return platform::Item::text(std::get<2>(v->value));
    default: return platform::Item::textList(std::get<3>(v->value));
  }
}

std::optional<int> Simulation::typeCode(std::string_view name) const {
  const Variable* v = find(name);
  if (!v) return std::nullopt;
  switch (v->definition.type) {
    case VarType::Integer: return 5;
    case VarType::Real: return 1;
    default: return 12;
  }
}

std::optional<std::vector<std::string>> Simulation::listValue(std::string_view name) const {
  const Variable* v = find(name);
  if (!v) return std::nullopt;
  switch (v->value.index()) {
    case 0: return std::vector<std::string>{std::to_string(std::get<0>(v->value))};
    case 1: return std::vector<std::string>{formatNumber(std::get<1>(v->value))};
    case 2: return std::vector<std::string>{std::get<2>(v->value)};
    default: return std::get<3>(v->value);
  }
}

bool Simulation::snapshot(const std::string& name) {
  auto old = snapshots_.find(name);
  if (snapshots_.size() >= kMaxSnapshots && old == snapshots_.end()) return false;
  // Counted before anything is copied: the copy itself is what must not
  // run the process out of memory.
  std::size_t bytes = sizeof(Snapshot) + name.size() + valuesBytes_;
  std::size_t others = snapshotBytes_ - (old == snapshots_.end() ? 0 : old->second.bytes);
  if (others + bytes > kMaxSnapshotBytes) return false;
  Snapshot s{time_, {}, bytes};
  s.values.reserve(vars_.size());
  for (const auto& v : vars_) s.values.push_back(v.value);
  snapshots_[name] = std::move(s);
  snapshotBytes_ = others + bytes;
  return true;
}

bool Simulation::restore(const std::string& name) {
  auto it = snapshots_.find(name);
  if (it == snapshots_.end()) return false;
  time_ = it->second.time;
  valuesBytes_ = 0;
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    vars_[i].value = it->second.values[i];
    valuesBytes_ += valueBytes(vars_[i].value);
  }
  return true;
}

bool Simulation::setMalfunction(const std::string& name, double severity) {
  if (malfunctions_.count(name) == 0) {
    if (malfunctions_.size() >= kMaxMalfunctions || malfunctionBytes_ + name.size() > kMaxMalfunctionBytes) {
      return false;
    }
    malfunctionBytes_ += name.size();
  }
  if (!std::isfinite(severity)) severity = 0.0;
  malfunctions_[name] = severity;
  setValue("malf." + name, platform::Item::real(severity));
  return true;
}

bool Simulation::clearMalfunction(const std::string& name) {
  bool wasOn = malfunctions_.erase(name) > 0;
  if (wasOn) malfunctionBytes_ -= name.size();
  setValue("malf." + name, platform::Item::real(0.0));
  return wasOn;
}

}  // namespace model
