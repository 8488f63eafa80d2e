// The state of every run a status display has heard, kept on one thread.
//
// vrk reports a run as a stream of small messages (listing, line reports,
// timed blocks, ramps, output lines, start and end). The board turns that
// stream into what a person wants to see: the listing with the running line,
// the timed blocks and ramps with their times, the output, a timeline, and
// trends of the model variables the script names. It keeps the last few runs
// and caps every list, so a script that loops for days cannot grow it
// without end.
//
// Browsers get the whole state once (snapshot) and then only what changed
// (takeDelta): the long lists are append-only, so a delta carries their new
// tails, and the small parts are sent whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/wire.h"

namespace status {

/// How much the board keeps. Every list that a run can grow without end is
/// capped; the oldest entries go first.
struct BoardLimits {
  std::size_t keepRuns = 5;             // runs kept, the finished oldest go first
  std::size_t maxListingLines = 50000;  // listing lines kept per run
  std::size_t maxEvents = 5000;         // timeline events per run
  std::size_t maxOutputs = 2000;        // output lines per run
  std::size_t maxSamples = 3000;        // trend points per variable, thinned when full
  std::size_t maxTrendNames = 24;       // model variables sampled per run
  std::size_t maxTimed = 500;           // timed-block registrations per run
  std::size_t maxRamps = 500;           // ramps per run
};

/// The model variables that a listing line (with the lines it continues,
/// joined by line ends) names as `{name}`, read with the compiler's lexer: in
/// order, each once, without a sender-tag prefix (`{ABC|x}` gives `x`; a `|`
/// anywhere else is no tag). Names built with `<...>` are left out (their
/// value depends on the run), and so is what stands in texts and comments.
/// Reading stops where the lexer fails; the names before it are kept.
std::vector<std::string> modelNamesInLine(const std::string& line);

/// A list that keeps its newest `cap` entries and numbers every entry ever
/// added, so that "everything after entry n" stays meaningful after the
/// oldest have gone.
template <typename T>
class CappedLog {
 public:
  explicit CappedLog(std::size_t cap = 0) : cap_(cap) {}
  void push(T v) {
    items_.push_back(std::move(v));
    while (cap_ > 0 && items_.size() > cap_) {
      items_.pop_front();
      ++dropped_;
    }
  }
  const std::deque<T>& items() const { return items_; }
  /// How many entries were ever added / have been dropped.
  std::size_t total() const { return dropped_ + items_.size(); }
  std::size_t dropped() const { return dropped_; }
  /// Entries numbered from `from` on (those that are still kept).
  template <typename F>
  void forEachFrom(std::size_t from, F f) const {
    std::size_t start = from > dropped_ ? from - dropped_ : 0;
    for (std::size_t i = start; i < items_.size(); ++i) f(items_[i]);
  }

 private:
  std::size_t cap_;
  std::size_t dropped_ = 0;
  std::deque<T> items_;
};

/// A trend log of a run: every point from the run's start, at most `cap`.
/// When full, every second point is dropped (the first one kept), so the
/// whole run stays on the plot, at half the density per thinning; each
/// thinning counts a new generation, after which the page is sent the log
/// whole instead of its tail.
template <typename T>
class TrendLog {
 public:
  explicit TrendLog(std::size_t cap = 0) : cap_(cap < 2 ? 2 : cap) {}
  void push(T v) {
    if (items_.size() >= cap_) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < items_.size(); i += 2) items_[kept++] = std::move(items_[i]);
      items_.resize(kept);
      ++generation_;
    }
    items_.push_back(std::move(v));
  }
  const std::vector<T>& items() const { return items_; }
  const T* last() const { return items_.empty() ? nullptr : &items_.back(); }
  std::size_t generation() const { return generation_; }

 private:
  std::size_t cap_;
  std::size_t generation_ = 0;
  std::vector<T> items_;
};

/// What the model says about a trended variable besides its values: the
/// unit (from the unit query) and the limits (from the limits query), each
/// absent when the model does not give them.
struct VariableInfo {
  std::optional<std::string> unit;
  std::optional<double> min, max;
  bool operator==(const VariableInfo&) const = default;
};

/// How a run's listing and the lines that ran are written. kState (for
/// state.json and the exports): `listing` [[number, text]...] and `executed`
/// [line...]. kPage (the updates the page is sent over its WebSocket, read
/// by the page alone): `listingText` [text...] with `listingNumbers` [[first,
/// count]...] (the lines' numbers as runs of consecutive ones), and
/// `executedRuns` [[first, count]...] (the lines in the order they first ran,
/// consecutive ones as one run), and `eventRuns` [[sim, kind, count]...]
/// (the events without their lines, consecutive ones of one time and kind
/// as one): a 50,000-line listing is then one array of texts for the
/// browser to read, not 50,000 small arrays, and a loop's thousands of line
/// reports at one time are one entry.
enum class JsonForm { kState, kPage };

class Board {
 public:
  explicit Board(BoardLimits limits = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  /// Takes one message sent to the status display (to its type or address).
  /// Messages it does not know, and items of the wrong kind, change nothing.
  void receive(const platform::WireMessage& m);
  /// vrk at `sender` has left the network: a run of it that has not ended
  /// ends abnormally with `why`. Nothing happens for a sender without an
  /// open run.
  void senderGone(std::int64_t sender, const std::string& why);
  /// One value of a model variable read at simulation time `sim`, for every
  /// open run that trends it.
  void addSample(const std::string& name, double sim, double value);
  /// One value of a text or list variable (lists joined by ", "), for the
  /// state strip of every open run that trends it; kept only when it differs
  /// from the run's last one, and cut to 256 bytes (then "..." after it).
  void addState(const std::string& name, double sim, const std::string& text);
  /// The unit and limits of a model variable, for every run that trends it.
  void setVariableInfo(const std::string& name, const VariableInfo& info);
  /// How many runs have started so far: a new one means samples are due at
  /// once, so that the start of the run is on the trends.
  std::size_t runsStarted() const { return runsStarted_; }
  /// A note for the page: messages the display had to drop, and so on.
  void setNotice(const std::string& notice);

  /// Addresses of the vrk processes whose runs have not ended.
  std::vector<std::int64_t> openSenders() const;
  /// Model variables to sample now: those named by the listings of runs
  /// that have started and not ended, each once.
  std::vector<std::string> trendNames() const;
  /// Trend period the browsers asked for, in ms (0: off).
  int trendPeriodMs() const { return trendPeriodMs_; }
  void setTrendPeriodMs(int ms);

  /// The whole state, as a new browser gets it. In the page's form the
  /// listing and the lines that ran are compact (see JsonForm).
  nlohmann::json snapshot(JsonForm form = JsonForm::kState) const;
  /// What changed since the last call (or since the board was made), null
  /// when nothing did. Applying every delta in order to a snapshot of the
  /// same form gives the state of a later snapshot.
  nlohmann::json takeDelta(JsonForm form = JsonForm::kState);
  /// True when takeDelta would answer something.
  bool dirty() const { return dirty_; }

  /// A kept run as a file to keep: the whole run as the page gets it (the
  /// listing, events, output, trends with their units), pretty-printed JSON;
  /// nullopt for a run not kept.
  std::optional<std::string> exportJson(int id) const;
  /// A kept run's trends as CSV: a header `sim` and one column per trended
  /// variable (its unit in brackets), then one row per sampling time in
  /// order; a cell is empty where the variable had no sample then, and a
  /// text variable's cell holds its state then. nullopt for a run not kept.
  std::optional<std::string> exportCsv(int id) const;

  /// A printed form of every run for tests and logs: one line per fact,
  /// listing lines and timeline events included.
  std::string describe() const;

  struct Run;

 private:
  Run* runFor(std::int64_t sender, bool create);
  Run& startRun(std::int64_t sender);
  void evict();
  void touch(Run& r);
  void endAbnormally(Run& r, const std::string& why);
  void lineRan(Run& r, std::int64_t line, double sim);
  void findParent(Run& child, bool mustName = false);
  void adoptChild(Run& parent);
  const Run* runById(int id) const;
  nlohmann::json runJson(const Run& r, bool full, JsonForm form = JsonForm::kState) const;

  BoardLimits limits_;
  int nextId_ = 1;
  std::vector<std::unique_ptr<Run>> runs_;  // oldest first
  std::vector<int> removed_;                // ids gone since the last delta
  int trendPeriodMs_ = 1000;
  bool periodChanged_ = false;
  std::string notice_;
  bool noticeChanged_ = false;
  bool dirty_ = false;
  std::size_t runsStarted_ = 0;
};

}  // namespace status
