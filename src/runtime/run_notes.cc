// Run notes: what the run waits for, on the error stream.
#include "runtime/run_notes.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "runtime/commands.h"
#include "runtime/run_context.h"
#include "runtime/timed_blocks.h"

namespace runtime {

namespace {

constexpr const char* kPrefix = "vrk: note: ";
constexpr int kMaxQuietSeconds = 3600;
// One second per poll: while no input comes, the quiet check in awaitInputWithNotes runs at most
// this often.
constexpr int kPollMs = 1000;

// Steady-clock seconds, so a change of the system time cannot shorten or stretch a quiet stretch;
// only differences are used.
double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void printNote(const std::string& heading, const std::vector<PendingItem>& items) {
  const std::string text = formatNote(heading, items);
  std::fflush(stdout);  // what the script printed comes first
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int quietSecondsFrom(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultQuietSeconds;
  char* end = nullptr;
  const long s = std::strtol(value, &end, 10);
  // Trailing characters fail the *end test, so "10s" gives the default, while strtol skips leading
  // blanks, so " 7" gives 7.
  if (*end != '\0' || s < 1 || s > kMaxQuietSeconds) return kDefaultQuietSeconds;
  return static_cast<int>(s);
}

void enableRunNotes(RunContext& run) {
  run.notes.enabled = true;
  // The first stretch starts now, with an activity count of 0 taken as seen.
  run.notes.watch.emplace(quietSecondsFrom(std::getenv("VRK_NOTES_QUIET_SECONDS")), wallSeconds());
}

// A changed count starts a new stretch at now and allows a new note; otherwise one note comes once
// quiet_ seconds have passed. With quiet_ 60 from 0, it is due at 60.0 but not at 61.0, and again
// only after the count changes and 60 more seconds pass.
bool QuietWatch::due(std::uint64_t activity, double now) {
  if (activity != seen_) {
    seen_ = activity;
    since_ = now;
    said_ = false;
    return false;
  }
  if (said_ || now - since_ < quiet_) return false;
  said_ = true;
  return true;
}

void beginRequestNote(RunContext& run, const char* kind, int line, std::string detail) {
  if (!run.notes.enabled) return;
  // kind is stored as a pointer, not copied; while notes are off the request is dropped.
  run.notes.request = NotesState::Request{kind, line, std::move(detail)};
}

void endRequestNote(RunContext& run) {
  run.notes.request.reset();
}

void awaitInputWithNotes(RunContext& run, std::FILE* in) {
#ifdef __GLIBC__
  // Input already in the stream's buffer is not seen by poll; wait only
  // when the buffer is empty.
  while (in->_IO_read_ptr >= in->_IO_read_end) {
    pollfd p{fileno(in), POLLIN, 0};
    // Readable input, a hangup or a poll error returns at once so the read can report it; only a
    // one-second timeout checks for quiet and polls again.
    if (::poll(&p, 1, kPollMs) != 0) return;
    checkQuietStretch(run);
  }
#else
  (void)run;
  (void)in;
#endif
}

std::vector<PendingItem> pendingItems(RunContext& run) {
  std::vector<PendingItem> items = pendingTimedBlockItems(run);
  std::vector<PendingItem> ramps = runningRampItems(run);
  items.insert(items.end(), ramps.begin(), ramps.end());
  const std::optional<NotesState::Request>& request = run.notes.request;
  if (request) items.push_back({request->line, request->kind, request->detail});
  // The sort is stable, so items on the same line stay as gathered: timed blocks, then ramps, then
  // the request.
  std::stable_sort(items.begin(), items.end(),
                   [](const PendingItem& a, const PendingItem& b) { return a.line < b.line; });
  return items;
}

std::string formatNote(const std::string& heading, const std::vector<PendingItem>& items) {
  std::string out = std::string(kPrefix) + heading + "\n";
  for (const PendingItem& i : items) {
    out += std::string(kPrefix) + "  line " + std::to_string(i.line) + ": " + i.kind;
    if (!i.detail.empty()) out += " (" + i.detail + ")";
    out += "\n";
  }
  return out;
}

void noteMainSequenceEnded(RunContext& run) {
  if (!run.notes.enabled) return;
  // Only pending blocks or running ramps call for this note; a request alone does not.
  if (run.pendingBlocks == 0 && run.ramps == 0) return;
  printNote("the main sequence has ended; the run goes on while these are pending:",
            pendingItems(run));
}

void noteRunStopped(RunContext& run) {
  if (!run.notes.enabled) return;
  std::vector<PendingItem> items = pendingItems(run);
  if (items.empty()) return;
  printNote("the run was stopped while these were pending:", items);
}

void checkQuietStretch(RunContext& run) {
  std::optional<QuietWatch>& watch = run.notes.watch;
  if (!run.notes.enabled || !watch) return;
  if (!watch->due(run.notes.activity, wallSeconds())) return;
  // The stretch is printed as whole seconds.
  const int seconds = static_cast<int>(watch->quietSeconds());
  printNote("nothing has happened for " + std::to_string(seconds) +
                " s of wall-clock time; the run waits for:",
            pendingItems(run));
}

}  // namespace runtime
