// What vrk tells its status display while it runs, addressed through the
// session: the listing, the start and end of the run, each line as it runs,
// timed statements and checks, ramps and stamped message texts.
//
// A display that offered line batches at log-on gets the line reports of
// one stretch of running in one message (opcode 516) instead of one message
// a line: per statement that is one append to a vector rather than the
// encoding and writing of a message. The held-back lines go out, in order,
// before any other message to the display, when the simulation time moves
// on (a batch has one stamp), when a batch is full, and whenever the main
// thread is about to wait (flushLineReports from the dispatcher's hook), so
// a display sees each line at most one flush later than it would one at a
// time. A display that offered nothing gets exactly one 508 a line.
// Every function here does nothing when no display was found.
#pragma once

#include <string>

#include "simlink/session.h"

namespace simlink {

/// The rest of reportLine: a 508 of its own, or a new batch.
void reportLineSlowPath(Session& s, int line, double simTime);

/// Line `line` ran at `simTime`: reported at once, or held for the batch.
/// Adding to a batch that is open at this time is inline: it is the cost
/// of every statement while a display watches.
inline void reportLine(Session& s, int line, double simTime) {
  PendingLines& p = s.pendingLines;
  if (s.statusTakesBatches && !p.lines.empty() && p.stamp == simTime &&
      p.lines.size() < platform::protocol::LineBatch::kMaxLines) {
    p.lines.push_back(line);
    return;
  }
  reportLineSlowPath(s, line, simTime);
}
/// Sends the held-back line reports, if any (one message per stamp).
void flushLineReports(Session& s);

void reportListingStart(Session& s);
void reportListingHeader(Session& s, const std::string& scriptName);
void reportListingLine(Session& s, int number, const std::string& line);
void reportListingEnd(Session& s);
void reportRunStart(Session& s, double simTime);
void reportRunEnd(Session& s, double simTime);
void reportTimedStatement(Session& s, int line);
void reportTimedCheck(Session& s);
/// `state`: 1 set up, 2 after a step that was not the last, 3 after the last.
void reportRamp(Session& s, int line, int state, double simTime);
/// A message text, stamped.
void reportMessageText(Session& s, const std::string& text, double simTime);

}  // namespace simlink
