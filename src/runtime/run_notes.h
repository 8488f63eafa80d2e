// Run notes (-notes): telling the script's author what the run waits for.
//
// A run can go on long after its main sequence has ended, or sit in a long
// wait, and say nothing: a when block whose condition never holds keeps the
// process alive for good. With -notes, vrk says so on the error stream: when
// the main sequence ends with blocks pending or ramps running, when nothing
// has happened for a quiet minute of wall-clock time, and when a stop ends
// the run while something was pending. Every line starts with "vrk: note: ".
//
// Without -notes nothing here prints and the hot path costs one flag check:
// each executed statement, block run and ramp step only counts one more
// "activity" (noteActivity, run_context.h); the quiet check reads that count
// from a one-second timer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace runtime {

class RunContext;

/// One thing the run waits for: a pending timed block, a running ramp, or
/// the wait/get a sequence stands in. `kind` is one of "at block",
/// "after block", "when block", "ramp", "mramp", "wait", "get".
struct PendingItem {
  int line = 0;
  std::string kind;
  std::string detail;  // may be empty

  bool operator==(const PendingItem&) const = default;
};

/// Default quiet stretch before a "nothing has happened" note, in seconds.
inline constexpr int kDefaultQuietSeconds = 60;

/// The quiet stretch from the value of VRK_NOTES_QUIET_SECONDS: a whole
/// number from 1 to 3600; anything else (unset, empty, junk, out of range)
/// gives kDefaultQuietSeconds.
int quietSecondsFrom(const char* value);

/// Turns notes on for the run, with the quiet stretch read from the
/// environment (VRK_NOTES_QUIET_SECONDS).
void enableRunNotes(RunContext& run);

/// Decides when a quiet stretch deserves a note: `activity` is the count
/// of things that fired, `now` a wall-clock second count. Once per quiet
/// stretch: after a note, only a change of `activity` and another full
/// stretch give the next one.
class QuietWatch {
 public:
  QuietWatch(double quietSeconds, double now) : quiet_(quietSeconds), since_(now) {}
  /// True when a note is due now.
  bool due(std::uint64_t activity, double now);
  double quietSeconds() const { return quiet_; }

 private:
  double quiet_;
  double since_;
  std::uint64_t seen_ = 0;
  bool said_ = false;
};

/// The wait or get a sequence stands in, named by the quiet and stop notes.
/// Only kept while notes are on; `kind` must outlive the request.
void beginRequestNote(RunContext& run, const char* kind, int line, std::string detail);
void endRequestNote(RunContext& run);

/// Before a blocking read of `in` (the get command): while no input is
/// buffered or readable, checks for a quiet stretch once a second, so a
/// get that waits for good is noted too. Returns when a read would not
/// block (input, end of input or an error; the read itself tells which).
void awaitInputWithNotes(RunContext& run, std::FILE* in);

/// Everything the run waits for now, sorted by line (then kind).
std::vector<PendingItem> pendingItems(RunContext& run);

/// The lines of a note: the heading, then one line per item.
std::string formatNote(const std::string& heading, const std::vector<PendingItem>& items);

/// At the end of the main sequence: a note when blocks are pending or
/// ramps run (notes on only).
void noteMainSequenceEnded(RunContext& run);
/// Before the stop line of a stopped run (stop message, model gone): a
/// note when anything is pending (notes on only).
void noteRunStopped(RunContext& run);
/// From a one-second timer: a note after a quiet stretch (notes on only).
void checkQuietStretch(RunContext& run);

}  // namespace runtime
