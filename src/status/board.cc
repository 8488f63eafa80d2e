#include "status/board.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "compiler/diagnostics.h"
#include "compiler/lexer.h"
#include "platform/protocol.h"
#include "platform/text.h"
#include "status/board_run.h"

namespace status {

std::string shortestNumber(double v) {
  if (!std::isfinite(v)) return "-";
  char buf[32];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

using nlohmann::json;
using platform::Item;
using platform::WireMessage;

namespace {

namespace protocol = platform::protocol;
using protocol::Opcode;

// Longest statement of continued listing lines read as one for its names;
// past it the lines are read one by one.
constexpr std::size_t kMaxContinuedStatement = 64 * 1024;

// Whether a message carries the items its opcode needs. Checked before a
// message may open a run: anyone on the network can send, and a malformed
// message from an unknown sender must not create runs that push the real
// ones out of the bounded list.
bool wellFormed(const WireMessage& m, Opcode op, bool stamped) {
  if (stamped && !std::isfinite(m.stamp)) return false;
  switch (op) {
    case Opcode::kParseReport:
      return protocol::ParseReport::decode(m).has_value();
    case Opcode::kListingHeader:
      return protocol::ListingHeader::decode(m).has_value();
    case Opcode::kMessageText:
      return protocol::MessageText::decode(m).has_value();
    case Opcode::kListingLine:
      return protocol::ListingLine::decode(m).has_value();
    case Opcode::kLineReport:
      return protocol::LineReport::decode(m).has_value();
    case Opcode::kLineBatch:
      return protocol::LineBatch::decode(m).has_value();
    case Opcode::kTimedStatement:
      return protocol::TimedStatement::decode(m).has_value();
    case Opcode::kRampReport:
      return protocol::RampReport::decode(m).has_value();
    default:
      return true;  // the rest carry nothing a display reads
  }
}

std::string num(double v) {
  return shortestNumber(v);
}

json optNum(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> modelNamesInLine(const std::string& line) {
  std::vector<std::string> names;
  compiler::Diagnostics quiet(nullptr);  // a line that does not read just ends early
  compiler::Lexer lex(line, quiet);
  lex.keepTimeConstantText(true);  // what a time constant says does not matter here
  compiler::Token t;
  while (lex.readToken(t) || lex.status() == compiler::kLexEndOfLine) {
    if (t.kind != compiler::kModelName) continue;
    std::string name = std::move(t.text);
    if (auto bar = name.find('|'); bar != std::string::npos) name.erase(0, bar + 1);
    if (name.empty() || name.find_first_of("<> \t") != std::string::npos) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

namespace {

// One thing a running run waits for: a timed block that has not fired or a
// ramp that has not reached its end. Its kind comes from the listing line
// (the reports carry only the line).
struct Wait {
  int line;
  std::string kind;
};

std::string firstWord(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t j = i;
  while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
  return platform::asciiLower(text.substr(i, j - i));
}

}  // namespace

const std::string* listingText(const Board::Run& r, int line) {
  // Listing lines arrive numbered from 1; look where that puts the line
  // first, and search only when some went missing. Every line report asks,
  // also for lines past the kept listing of a long script: the search
  // halves the listing rather than walking it, and walks it only for a
  // sender that numbered its lines out of order.
  const auto& l = r.listing;
  if (line >= 1 && static_cast<std::size_t>(line) <= l.size() && l[line - 1].first == line) {
    return &l[line - 1].second;
  }
  if (r.listingAscending) {
    auto it =
        std::lower_bound(l.begin(), l.end(), line,
                         [](const std::pair<int, std::string>& e, int n) { return e.first < n; });
    return it != l.end() && it->first == line ? &it->second : nullptr;
  }
  for (const auto& [n, text] : l) {
    if (n == line) return &text;
  }
  return nullptr;
}

Board::Board(BoardLimits limits) : limits_(limits) {}
Board::~Board() = default;

void Board::touch(Run& r) {
  r.dirty = true;
  dirty_ = true;
}

Board::Run& Board::startRun(std::int64_t sender) {
  auto r = std::make_unique<Run>();
  r->id = nextId_++;
  r->sender = sender;
  r->events = CappedLog<Event>(limits_.maxEvents);
  r->outputs = CappedLog<Output>(limits_.maxOutputs);
  runs_.push_back(std::move(r));
  Run& run = *runs_.back();
  touch(run);
  evict();
  return run;
}

void Board::evict() {
  while (runs_.size() > limits_.keepRuns) {
    // The oldest finished run goes first; only when every run is open does
    // the oldest open one go (memory stays bounded either way).
    auto victim =
        std::find_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r->open(); });
    if (victim == runs_.end()) victim = runs_.begin();
    removed_.push_back((*victim)->id);
    runs_.erase(victim);
    dirty_ = true;
  }
}

Board::Run* Board::runFor(std::int64_t sender, bool create) {
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    if ((*it)->sender == sender && (*it)->open()) return it->get();
  }
  if (!create) return nullptr;
  // A display started after vrk's listing still shows what it hears.
  Run& r = startRun(sender);
  r.joined = true;
  r.state = "running";
  r.script = "(joined mid-run)";
  return &r;
}

void Board::endAbnormally(Run& r, const std::string& why) {
  r.state = "abnormal";
  r.endReason = why;
  r.endSim = r.lastSim;
  r.events.push({r.now(), "abnormal", r.currentLine});
  touch(r);
}

// One line report, alone (508) or from a batch (516).
void Board::lineRan(Run& r, std::int64_t line, double sim) {
  const int l = static_cast<int>(line);
  r.currentLine = l;
  if (r.executedSet.insert(l).second) r.executed.push_back(l);
  // A line report on a timed statement that waits means its block fires:
  // the statement itself is registered, never executed.
  auto pending = std::find_if(r.timed.begin(), r.timed.end(),
                              [l](const Timed& t) { return t.line == l && !t.firedSim; });
  if (pending != r.timed.end()) {
    pending->firedSim = sim;
    if (r.firedSet.insert(l).second) r.fired.push_back(l);
    r.events.push({sim, "fire", l});
  } else {
    r.events.push({sim, "line", l});
  }
  // An execute statement starts another vrk, whose run then belongs under
  // this one.
  const std::string* text = listingText(r, l);
  if (text != nullptr && firstWord(*text) == "execute" && r.pendingExecutes.size() < 64) {
    r.pendingExecutes.push_back(*text);
    adoptChild(r);
  }
}

void Board::receive(const WireMessage& m) {
  const std::optional<Opcode> known = protocol::coreOpcode(m.opcode);
  if (!known) return;  // not for a status display
  const Opcode op = *known;
  const bool stamped = protocol::opcodeInfo(op).stamped;
  if (!wellFormed(m, op, stamped)) return;
  switch (op) {
    case Opcode::kListingStart: {
      if (Run* old = runFor(m.sender, false))
        endAbnormally(*old, "a new listing came from the same vrk");
      startRun(m.sender).adoptable = true;
      return;
    }
    case Opcode::kParseReport: {
      auto report = protocol::ParseReport::decode(m);
      Run& r = startRun(m.sender);
      r.script = report->script;
      r.parseLine = static_cast<int>(report->line);
      r.parseText = report->report;
      r.state = *r.parseLine < 0 ? "parsed" : "parse-failed";
      r.listingComplete = true;
      return;
    }
    case Opcode::kLogOff: {
      if (Run* r = runFor(m.sender, false)) {
        endAbnormally(*r, "vrk logged off without a run end (stopped, or the model was lost)");
      }
      return;
    }
    case Opcode::kMessageText:
    case Opcode::kListingHeader:
    case Opcode::kListingLine:
    case Opcode::kListingEnd:
    case Opcode::kLineReport:
    case Opcode::kLineBatch:
    case Opcode::kTimedStatement:
    case Opcode::kRampReport:
    case Opcode::kTimedCheck:
    case Opcode::kRunStart:
    case Opcode::kRunEnd:
      break;
    default:
      return;  // not for a status display
  }
  Run& r = *runFor(m.sender, true);
  if (stamped) r.lastSim = m.stamp;
  touch(r);
  // The model variables a statement of the listing names are trended, the
  // first few of them.
  auto trendNamesOf = [&](const std::string& statement) {
    for (auto& name : modelNamesInLine(statement)) {
      if (r.trendNames.size() >= limits_.maxTrendNames) break;
      std::string key = platform::asciiLower(name);
      if (std::find(r.trendKeys.begin(), r.trendKeys.end(), key) != r.trendKeys.end()) continue;
      r.trendKeys.push_back(key);
      r.trendNames.push_back(name);
    }
  };
  switch (op) {
    case Opcode::kListingHeader:
      r.script = protocol::ListingHeader::decode(m)->script;
      if (r.adoptable) findParent(r);
      break;
    case Opcode::kListingLine: {
      auto listed = protocol::ListingLine::decode(m);
      if (!listed) break;
      const std::int64_t* n = &listed->number;
      const std::string* text = &listed->text;
      if (r.listing.size() >= limits_.maxListingLines) {
        ++r.listingTruncated;
        break;
      }
      if (!r.listing.empty() && *n <= r.listing.back().first) r.listingAscending = false;
      r.listing.emplace_back(static_cast<int>(*n), *text);
      // A line that ends in a backslash continues on the next one, as the
      // compiler reads it: a text or a name may run on, so the names are read
      // once the statement's last line is here.
      std::string statement = r.continued.empty() ? *text : r.continued + '\n' + *text;
      r.continued.clear();
      if (!text->empty() && text->back() == '\\' && statement.size() < kMaxContinuedStatement) {
        r.continued = std::move(statement);
        break;
      }
      trendNamesOf(statement);
      break;
    }
    case Opcode::kListingEnd:
      // A last line that ends in a backslash continues into the end of the file.
      if (!r.continued.empty()) trendNamesOf(std::exchange(r.continued, std::string()));
      r.listingComplete = true;
      if (r.state == "listing") r.state = "ready";
      break;
    case Opcode::kRunStart:
      r.state = "running";
      r.startSim = m.stamp;
      ++runsStarted_;
      r.events.push({m.stamp, "start", 0});
      break;
    case Opcode::kRunEnd:
      r.state = "ended";
      r.endReason = "run end";
      r.endSim = m.stamp;
      r.events.push({m.stamp, "end", r.currentLine});
      break;
    case Opcode::kLineReport: {
      if (auto report = protocol::LineReport::decode(m)) lineRan(r, report->line, m.stamp);
      break;
    }
    case Opcode::kLineBatch: {
      if (auto batch = protocol::LineBatch::decode(m)) {
        for (std::int64_t line : batch->lines) lineRan(r, line, m.stamp);
      }
      break;
    }
    case Opcode::kTimedStatement: {
      auto timed = protocol::TimedStatement::decode(m);
      if (!timed) break;
      const std::int64_t* line = &timed->line;
      // Unstamped: the time of the run's last stamped report is the best
      // there is, and it is the time of the statement before it.
      r.timed.push_back({static_cast<int>(*line), r.lastSim, std::nullopt});
      if (r.timed.size() > limits_.maxTimed) {
        // Drop the oldest block that has fired; the waiting ones matter more.
        auto done = std::find_if(r.timed.begin(), r.timed.end(),
                                 [](const Timed& t) { return t.firedSim.has_value(); });
        r.timed.erase(done != r.timed.end() ? done : r.timed.begin());
      }
      r.events.push({r.now(), "register", static_cast<int>(*line)});
      break;
    }
    case Opcode::kTimedCheck:
      ++r.checks;
      r.lastCheckSim = r.lastSim;
      break;
    case Opcode::kRampReport: {
      auto report = protocol::RampReport::decode(m);
      if (!report) break;
      const std::int64_t* line = &report->line;
      const std::int64_t* state = &report->state;
      int l = static_cast<int>(*line);
      auto running = std::find_if(r.ramps.rbegin(), r.ramps.rend(),
                                  [l](const Ramp& x) { return x.line == l && !x.done; });
      Ramp* ramp = running != r.ramps.rend() ? &*running : nullptr;
      if (*state == 1 || !ramp) {
        if (*state == 1 && ramp) ramp->done = true;  // set up again before its last step
        r.ramps.push_back(
            {l, *state == 1 ? std::optional<double>(m.stamp) : std::nullopt, std::nullopt});
        if (r.ramps.size() > limits_.maxRamps) r.ramps.pop_front();
        ramp = &r.ramps.back();
      }
      if (*state >= 2) ++ramp->steps;
      if (*state == 3) {
        ramp->done = true;
        ramp->endSim = m.stamp;
      }
      break;
    }
    case Opcode::kMessageText: {
      auto text = protocol::MessageText::decode(m);
      if (text) r.outputs.push({m.stamp, text->line});
      break;
    }
    default:
      break;
  }
}

void Board::senderGone(std::int64_t sender, const std::string& why) {
  if (Run* r = runFor(sender, false)) endAbnormally(*r, why);
}

void Board::setNotice(const std::string& notice) {
  if (notice == notice_) return;
  notice_ = notice;
  noticeChanged_ = true;
  dirty_ = true;
}

void Board::setTrendPeriodMs(int ms) {
  if (ms == trendPeriodMs_) return;
  trendPeriodMs_ = ms;
  periodChanged_ = true;
  dirty_ = true;
}

std::vector<std::int64_t> Board::openSenders() const {
  std::vector<std::int64_t> out;
  for (auto& r : runs_) {
    if (r->open() && std::find(out.begin(), out.end(), r->sender) == out.end())
      out.push_back(r->sender);
  }
  return out;
}

std::vector<std::string> Board::trendNames() const {
  std::vector<std::string> out, keys;
  for (auto& r : runs_) {
    if (r->state != "running") continue;
    for (std::size_t i = 0; i < r->trendNames.size(); ++i) {
      if (std::find(keys.begin(), keys.end(), r->trendKeys[i]) != keys.end()) continue;
      keys.push_back(r->trendKeys[i]);
      out.push_back(r->trendNames[i]);
    }
  }
  return out;
}

namespace {

// What a running run waits for now, by line. A finished run waits for
// nothing.
std::vector<Wait> waitsOf(const Board::Run& r) {
  std::vector<Wait> out;
  if (r.state != "running") return out;
  for (const auto& t : r.timed) {
    if (t.firedSim) continue;
    const std::string* text = listingText(r, t.line);
    const std::string word = text != nullptr ? firstWord(*text) : std::string();
    const bool known = word == "at" || word == "after" || word == "when";
    out.push_back({t.line, known ? word + " block" : "timed block"});
  }
  for (const auto& x : r.ramps) {
    if (x.done) continue;
    const std::string* text = listingText(r, x.line);
    out.push_back({x.line, text != nullptr && firstWord(*text) == "mramp" ? "mramp" : "ramp"});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Wait& a, const Wait& b) { return a.line < b.line; });
  return out;
}

// Timed blocks are checked only once the main sequence has ended.
bool mainSequenceEnded(const Board::Run& r) {
  return r.checks > 0;
}

}  // namespace

namespace {

// Appends `n` to runs of consecutive numbers [[first, count]...].
void addToRuns(std::vector<std::pair<int, int>>& runs, int n) {
  if (!runs.empty() && static_cast<std::int64_t>(runs.back().first) + runs.back().second == n) {
    ++runs.back().second;
  } else {
    runs.emplace_back(n, 1);
  }
}

json runsJson(const std::vector<std::pair<int, int>>& runs) {
  json out = json::array();
  for (auto& [first, count] : runs) out.push_back({first, count});
  return out;
}

}  // namespace

json Board::runJson(const Run& r, bool full, JsonForm form) const {
  json j;
  j["id"] = r.id;
  j["vrk"] = r.sender;
  j["script"] = r.script;
  j["state"] = r.state;
  j["endReason"] = r.endReason;
  j["joined"] = r.joined;
  j["startSim"] = optNum(r.startSim);
  j["endSim"] = optNum(r.endSim);
  j["lastSim"] = optNum(r.lastSim);
  j["currentLine"] = r.currentLine;
  j["listingComplete"] = r.listingComplete;
  j["listingTruncated"] = r.listingTruncated;
  j["checks"] = r.checks;
  j["lastCheckSim"] = optNum(r.lastCheckSim);
  j["timed"] = json::array();
  for (auto& t : r.timed) {
    j["timed"].push_back({{"line", t.line},
                          {"registeredSim", optNum(t.registeredSim)},
                          {"firedSim", optNum(t.firedSim)}});
  }
  j["ramps"] = json::array();
  for (auto& x : r.ramps) {
    j["ramps"].push_back({{"line", x.line},
                          {"startSim", optNum(x.startSim)},
                          {"endSim", optNum(x.endSim)},
                          {"steps", x.steps},
                          {"done", x.done}});
  }
  j["trendNames"] = r.trendNames;
  j["mainEnded"] = mainSequenceEnded(r);
  j["waits"] = json::array();
  for (const Wait& w : waitsOf(r)) j["waits"].push_back({{"line", w.line}, {"kind", w.kind}});
  if (r.parseLine) j["parse"] = {{"line", *r.parseLine}, {"text", r.parseText}};

  // The append-only lists: whole in a snapshot, new tails in a delta.
  j["full"] = full;
  std::size_t from = full ? 0 : r.listingSent;
  if (form == JsonForm::kPage) {
    json texts = json::array();
    std::vector<std::pair<int, int>> numbers, ran;
    for (std::size_t i = from; i < r.listing.size(); ++i) {
      texts.push_back(r.listing[i].second);
      addToRuns(numbers, r.listing[i].first);
    }
    for (std::size_t i = full ? 0 : r.executedSent; i < r.executed.size(); ++i)
      addToRuns(ran, r.executed[i]);
    j["listingText"] = std::move(texts);
    j["listingNumbers"] = runsJson(numbers);
    j["executedRuns"] = runsJson(ran);
  } else {
    j["listing"] = json::array();
    for (std::size_t i = from; i < r.listing.size(); ++i)
      j["listing"].push_back({r.listing[i].first, r.listing[i].second});
    j["executed"] = json::array();
    for (std::size_t i = full ? 0 : r.executedSent; i < r.executed.size(); ++i)
      j["executed"].push_back(r.executed[i]);
  }
  j["fired"] = json::array();
  for (std::size_t i = full ? 0 : r.firedSent; i < r.fired.size(); ++i)
    j["fired"].push_back(r.fired[i]);
  if (form == JsonForm::kPage) {
    // The page draws events by time and kind only: a loop's thousands of
    // line reports at one simulation time are one entry.
    std::vector<std::tuple<double, const std::string*, int>> runs;
    r.events.forEachFrom(full ? 0 : r.eventsSent, [&](const Event& e) {
      if (!runs.empty() && std::get<0>(runs.back()) == e.sim &&
          *std::get<1>(runs.back()) == e.kind) {
        ++std::get<2>(runs.back());
      } else {
        runs.emplace_back(e.sim, &e.kind, 1);
      }
    });
    j["eventRuns"] = json::array();
    for (auto& [sim, kind, count] : runs) j["eventRuns"].push_back({sim, *kind, count});
  } else {
    j["events"] = json::array();
    r.events.forEachFrom(full ? 0 : r.eventsSent, [&](const Event& e) {
      j["events"].push_back({{"sim", e.sim}, {"kind", e.kind}, {"line", e.line}});
    });
  }
  j["outputs"] = json::array();
  r.outputs.forEachFrom(full ? 0 : r.outputsSent, [&](const Output& o) {
    j["outputs"].push_back({{"sim", o.sim}, {"text", o.text}});
  });
  trendsJson(r, full, j);
  if (r.parent != 0) j["parent"] = r.parent;
  return j;
}

json Board::snapshot(JsonForm form) const {
  json j;
  j["type"] = "snapshot";
  j["limits"] = {{"keepRuns", limits_.keepRuns},
                 {"maxEvents", limits_.maxEvents},
                 {"maxOutputs", limits_.maxOutputs},
                 {"maxSamples", limits_.maxSamples}};
  j["trendPeriodMs"] = trendPeriodMs_;
  j["notice"] = notice_;
  j["runs"] = json::array();
  for (auto& r : runs_) j["runs"].push_back(runJson(*r, true, form));
  return j;
}

json Board::takeDelta(JsonForm form) {
  if (!dirty_) return nullptr;
  json j;
  j["type"] = "update";
  j["runs"] = json::array();
  for (auto& r : runs_) {
    if (!r->dirty) continue;
    // A run's first appearance is whole; a browser that has not seen it yet
    // cannot apply a tail.
    j["runs"].push_back(runJson(*r, !r->sentOnce, form));
    r->sentOnce = true;
    r->dirty = false;
    r->listingSent = r->listing.size();
    r->executedSent = r->executed.size();
    r->firedSent = r->fired.size();
    r->eventsSent = r->events.total();
    r->outputsSent = r->outputs.total();
    markTrendsSent(*r);
  }
  j["removed"] = removed_;
  removed_.clear();
  if (periodChanged_) j["trendPeriodMs"] = trendPeriodMs_;
  if (noticeChanged_) j["notice"] = notice_;
  periodChanged_ = noticeChanged_ = false;
  dirty_ = false;
  return j;
}

std::string Board::describe() const {
  std::string out;
  auto opt = [](const std::optional<double>& v) { return v ? num(*v) : std::string("-"); };
  for (auto& rp : runs_) {
    const Run& r = *rp;
    out += "run " + std::to_string(r.id) + " " + quoted(r.script) + " " + r.state;
    if (!r.endReason.empty()) out += " (" + r.endReason + ")";
    out += " sim " + opt(r.startSim) + ".." + opt(r.endSim) + "\n";
    if (r.parent != 0) out += "  started by run " + std::to_string(r.parent) + "\n";
    if (r.parseLine)
      out += "  parse " + std::to_string(*r.parseLine) + " " + quoted(r.parseText) + "\n";
    for (auto& [n, text] : r.listing) {
      std::string marks;
      if (n == r.currentLine) marks += " current";
      if (r.executedSet.count(n)) marks += " ran";
      if (r.firedSet.count(n)) marks += " fired";
      out += "  " + std::to_string(n) + " " + quoted(text) + marks + "\n";
    }
    if (r.listingTruncated)
      out += "  listing truncated: " + std::to_string(r.listingTruncated) + " lines\n";
    if (r.listing.empty() || r.listing.size() < static_cast<std::size_t>(r.currentLine)) {
      if (r.currentLine) out += "  current line " + std::to_string(r.currentLine) + "\n";
    }
    for (auto& t : r.timed) {
      out += "  timed " + std::to_string(t.line) + " registered@" + opt(t.registeredSim) +
             (t.firedSim ? " fired@" + num(*t.firedSim) : std::string(" waiting")) + "\n";
    }
    if (r.checks) out += "  checks " + std::to_string(r.checks) + "\n";
    for (auto& x : r.ramps) {
      out += "  ramp " + std::to_string(x.line) + (x.done ? " done" : " running") + " steps " +
             std::to_string(x.steps) + " sim " + opt(x.startSim) + ".." + opt(x.endSim) + "\n";
    }
    if (std::vector<Wait> waits = waitsOf(r); !waits.empty()) {
      out +=
          std::string("  waits") + (mainSequenceEnded(r) ? " after the main sequence" : "") + ":";
      for (const Wait& w : waits) out += " " + std::to_string(w.line) + " " + w.kind + ";";
      out.back() = '\n';
    }
    for (auto& o : r.outputs.items())
      out += "  output @" + num(o.sim) + " " + quoted(o.text) + "\n";
    std::string events;
    for (auto& e : r.events.items()) {
      events += " " + e.kind + (e.line ? ":" + std::to_string(e.line) : "") + "@" + num(e.sim);
    }
    if (!events.empty()) out += "  timeline" + events + "\n";
    if (!r.trendNames.empty()) {
      out += "  trends";
      for (auto& n : r.trendNames) {
        auto it = r.samples.find(n);
        auto st = r.states.find(n);
        const std::size_t points = it != r.samples.end()  ? it->second.items().size()
                                   : st != r.states.end() ? st->second.items().size()
                                                          : 0;
        out +=
            " " + n + "(" + std::to_string(points) + (st != r.states.end() ? " states" : "") + ")";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace status
