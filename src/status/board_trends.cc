// The trends of the board's runs: the samples of numeric variables, the
// states of text and list variables, their units and limits, and what of
// them a delta carries.
#include <algorithm>

#include "platform/text.h"
#include "status/board.h"
#include "status/board_run.h"

namespace status {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxStateText = 256;

// The shown name of a variable a running run trends, or nullptr.
const std::string* trendedName(const Board::Run& r, const std::string& key) {
  if (r.state != "running") return nullptr;
  auto it = std::find(r.trendKeys.begin(), r.trendKeys.end(), key);
  if (it == r.trendKeys.end()) return nullptr;
  return &r.trendNames[it - r.trendKeys.begin()];
}

// The points of `log` from `from` on, each as `point` gives it.
template <typename T, typename F>
json pointsFrom(const TrendLog<T>& log, std::size_t from, F point) {
  json pts = json::array();
  const auto& items = log.items();
  for (std::size_t i = from; i < items.size(); ++i) pts.push_back(point(items[i]));
  return pts;
}

// A log's points for a snapshot (all) or a delta: its new tail, or all of it
// under `reset` when it has been thinned since it was last sent.
template <typename T, typename F>
void logJson(const std::map<std::string, TrendLog<T>>& logs,
             const std::map<std::string, std::pair<std::size_t, std::size_t>>& sentOf, bool full,
             json& into, json& reset, F point) {
  for (const auto& [name, log] : logs) {
    if (full) {
      into[name] = pointsFrom(log, 0, point);
      continue;
    }
    auto it = sentOf.find(name);
    if (it != sentOf.end() && it->second.first != log.generation()) {
      reset[name] = pointsFrom(log, 0, point);
      continue;
    }
    const std::size_t sent = it == sentOf.end() ? 0 : it->second.second;
    if (sent >= log.items().size()) continue;
    into[name] = pointsFrom(log, sent, point);
  }
}

json infoJson(const VariableInfo& info) {
  json j = json::object();
  if (info.unit) j["unit"] = *info.unit;
  if (info.min) j["min"] = *info.min;
  if (info.max) j["max"] = *info.max;
  return j;
}

}  // namespace

void Board::addSample(const std::string& name, double sim, double value) {
  const std::string key = platform::asciiLower(name);
  for (auto& r : runs_) {
    const std::string* shown = trendedName(*r, key);
    if (!shown) continue;
    auto log = r->samples.try_emplace(*shown, TrendLog<Sample>(limits_.maxSamples)).first;
    log->second.push({sim, value});
    touch(*r);
  }
}

void Board::addState(const std::string& name, double sim, const std::string& fullText) {
  // A state strip shows a word or a few; a long text is kept cut (at a
  // character's start), so that 3,000 changes of a large text cannot fill
  // the memory.
  std::string text = fullText;
  if (text.size() > kMaxStateText) {
    std::size_t cut = kMaxStateText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  const std::string key = platform::asciiLower(name);
  for (auto& r : runs_) {
    const std::string* shown = trendedName(*r, key);
    if (!shown) continue;
    auto log = r->states.try_emplace(*shown, TrendLog<State>(limits_.maxSamples)).first;
    // A state strip needs the changes only; a text that stays the same all
    // run is one point.
    if (const State* last = log->second.last(); last && last->text == text) continue;
    log->second.push({sim, text});
    touch(*r);
  }
}

void Board::setVariableInfo(const std::string& name, const VariableInfo& info) {
  const std::string key = platform::asciiLower(name);
  for (auto& r : runs_) {
    auto it = std::find(r->trendKeys.begin(), r->trendKeys.end(), key);
    if (it == r->trendKeys.end()) continue;
    const std::string& shown = r->trendNames[it - r->trendKeys.begin()];
    auto [known, fresh] = r->info.try_emplace(shown, info);
    if (!fresh && known->second == info) continue;
    known->second = info;
    r->infoChanged = true;
    touch(*r);
  }
}

void trendsJson(const Board::Run& r, bool full, json& j) {
  json samples = json::object(), samplesReset = json::object();
  logJson(r.samples, r.samplesSent, full, samples, samplesReset, [](const Sample& s) {
    return json::array({s.sim, s.value});
  });
  j["samples"] = std::move(samples);
  if (!samplesReset.empty()) j["samplesReset"] = std::move(samplesReset);
  json states = json::object(), statesReset = json::object();
  logJson(r.states, r.statesSent, full, states, statesReset, [](const State& s) {
    return json::array({s.sim, s.text});
  });
  if (!states.empty()) j["states"] = std::move(states);
  if (!statesReset.empty()) j["statesReset"] = std::move(statesReset);
  if (!r.info.empty() && (full || r.infoChanged)) {
    json vars = json::object();
    for (const auto& [name, info] : r.info) vars[name] = infoJson(info);
    j["vars"] = std::move(vars);
  }
}

void markTrendsSent(Board::Run& r) {
  for (const auto& [name, log] : r.samples)
    r.samplesSent[name] = {log.generation(), log.items().size()};
  for (const auto& [name, log] : r.states)
    r.statesSent[name] = {log.generation(), log.items().size()};
  r.infoChanged = false;
}

}  // namespace status
