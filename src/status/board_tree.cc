// The run tree: which run an `execute` statement started.
//
// vrk starts the new interpreter itself and tells nobody: the child is a
// vrk of its own on the same instance, and its messages name nothing of its
// parent. The board pairs them by order: a run that begins with a listing
// belongs to a run that has reported an execute statement (its line report
// comes just before the new process starts) and has no child for it yet.
// When several runs wait so, the one whose execute line names the new
// run's script file is taken, else the one whose execute came first. The
// line report may also come after the child's listing (vrk holds line
// reports for a batch until it waits), so a run that has not found its
// parent is adopted by the next execute report of a run that began before it
// (once it has run lines of its own, only by one that names its script).
#include <algorithm>

#include "platform/text.h"
#include "status/board.h"
#include "status/board_run.h"

namespace status {

namespace {

// The script's file name without its folders, lower case: what an execute
// line names when it names it as text.
std::string baseName(const std::string& script) {
  auto slash = script.find_last_of("/\\");
  return platform::asciiLower(slash == std::string::npos ? script : script.substr(slash + 1));
}

// Which of `pending` (execute lines) names `script`; the first when none
// does, or none at all when `pending` is empty.
std::deque<std::string>::iterator bestExecute(std::deque<std::string>& pending,
                                              const std::string& script) {
  const std::string base = baseName(script);
  if (!base.empty()) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (platform::asciiLower(*it).find(base) != std::string::npos) return it;
    }
  }
  return pending.begin();
}

}  // namespace

const Board::Run* Board::runById(int id) const {
  for (const auto& r : runs_) {
    if (r->id == id) return r.get();
  }
  return nullptr;
}

void Board::findParent(Run& child, bool mustName) {
  Run* parent = nullptr;
  bool named = false;
  const std::string base = baseName(child.script);
  for (auto& r : runs_) {
    if (r.get() == &child || r->sender == child.sender || !r->open() ||
        r->pendingExecutes.empty() || r->id > child.id) {
      continue;
    }
    const bool names =
        !base.empty() &&
        platform::asciiLower(*bestExecute(r->pendingExecutes, child.script)).find(base) != std::string::npos;
    if (!parent || (names && !named)) {
      parent = r.get();
      named = names;
    }
  }
  if (!parent || (mustName && !named)) return;
  parent->pendingExecutes.erase(bestExecute(parent->pendingExecutes, child.script));
  child.parent = parent->id;
  child.adoptable = false;
  touch(child);
}

void Board::adoptChild(Run& parent) {
  for (auto& r : runs_) {
    if (!r->adoptable || r->id <= parent.id || r->sender == parent.sender || !r->open() ||
        r->script.empty()) {
      continue;
    }
    // A run that has already run lines may have been started by hand; it
    // is taken only by an execute that names its script.
    findParent(*r, !r->executed.empty());
    if (parent.pendingExecutes.empty()) return;
  }
}

}  // namespace status
