// The state the board keeps of one run, shared by the board's files (the
// messages, the trends, the exports); nothing outside the board sees it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "status/board.h"

namespace status {

struct Event {
  double sim;
  std::string kind;  // start, line, fire, register, end, abnormal
  int line;
};
struct Output {
  double sim;
  std::string text;
};
struct Sample {
  double sim;
  double value;
};
struct State {
  double sim;
  std::string text;
};
struct Timed {
  int line;
  std::optional<double> registeredSim;
  std::optional<double> firedSim;
};
struct Ramp {
  int line;
  std::optional<double> startSim;
  std::optional<double> endSim;
  int steps = 0;
  bool done = false;
};

struct Board::Run {
  int id = 0;
  std::int64_t sender = 0;
  std::string script;
  // listing: the listing is arriving; ready: listing complete, not started;
  // running; ended (run end); abnormal (vrk went without a run end);
  // parsed / parse-failed (a parse report, no run).
  std::string state = "listing";
  std::string endReason;
  bool joined = false;  // first heard mid-run, without the listing start
  std::optional<double> startSim, endSim, lastSim;
  int currentLine = 0;
  bool listingComplete = false;
  std::size_t listingTruncated = 0;
  std::vector<std::pair<int, std::string>> listing;
  bool listingAscending = true;  // numbers only rise: a line is found by halving
  std::string continued;         // listing lines that end in a backslash, waiting for the rest
  std::vector<int> executed;
  std::unordered_set<int> executedSet;
  std::vector<int> fired;
  std::unordered_set<int> firedSet;
  std::deque<Timed> timed;
  std::deque<Ramp> ramps;
  long checks = 0;
  std::optional<double> lastCheckSim;
  CappedLog<Event> events;
  CappedLog<Output> outputs;
  std::vector<std::string> trendNames;
  std::vector<std::string> trendKeys;               // lower case, for matching
  std::map<std::string, TrendLog<Sample>> samples;  // by shown name
  std::map<std::string, TrendLog<State>> states;    // text and list variables
  std::map<std::string, VariableInfo> info;         // units and limits, by shown name
  // The run tree: the run whose execute statement started this one (0:
  // none known), and the execute statements this run has reported that no
  // run has been matched to yet (their listing texts, oldest first).
  int parent = 0;
  bool adoptable = false;  // began with a listing and has no parent yet
  std::deque<std::string> pendingExecutes;
  std::optional<int> parseLine;
  std::string parseText;

  // What the last delta carried.
  bool dirty = true;
  bool sentOnce = false;
  std::size_t listingSent = 0, executedSent = 0, firedSent = 0, eventsSent = 0, outputsSent = 0;
  // Of each trend log: its generation and how many points were sent.
  std::map<std::string, std::pair<std::size_t, std::size_t>> samplesSent, statesSent;
  bool infoChanged = false, parentChanged = false;

  bool open() const { return state == "listing" || state == "ready" || state == "running"; }
  double now() const { return lastSim.value_or(0.0); }
};

/// Shortest text that reads back as `v` ("-" when not finite).
std::string shortestNumber(double v);
/// The text of listing line `line` of `r`, or nullptr when it was not kept.
const std::string* listingText(const Board::Run& r, int line);
/// Puts a run's trends into its JSON `j`: `samples` always; `states`,
/// `vars` (units and limits), `samplesReset` and `statesReset` (logs thinned
/// since they were sent, whole) only when there is something in them. A
/// delta (`full` false) carries only what was not sent yet.
void trendsJson(const Board::Run& r, bool full, nlohmann::json& j);
/// Notes that what trendsJson gave has been sent.
void markTrendsSent(Board::Run& r);

}  // namespace status
