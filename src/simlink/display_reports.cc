/*
 * Sends reports to the status display, either one message per line or gathered into a pending
 * batch that carries a single simulation-time stamp. The inline reportLine only appends to an open
 * batch; reportLineSlowPath handles a missing display, a display without batches, a changed stamp,
 * a full batch and the opening of a new batch. Every other report first flushes the pending lines
 * through readyToSend, so the display gets messages in the order they happened.
 */
#include "simlink/display_reports.h"

#include "simlink/message_catalogue.h"

namespace simlink {

using platform::protocol::LineBatch;

void flushLineReports(Session& s) {
  PendingLines& p = s.pendingLines;
  if (p.lines.empty()) return;
  sendLineBatch(s.statusProcess, p.lines, p.stamp);
  p.lines.clear();  // keeps its room for the next batch
}

void reportLineSlowPath(Session& s, int line, double simTime) {
  if (s.statusProcess == 0) return;
  if (!s.statusTakesBatches) {
    sendLineReport(s.statusProcess, line, simTime);
    return;
  }
  PendingLines& p = s.pendingLines;
  // Lines held at 2.0 and a line now at 2.5: the held lines go out stamped 2.0, then a new batch
  // opens.
  if (!p.lines.empty() && (p.stamp != simTime || p.lines.size() >= LineBatch::kMaxLines)) {
    flushLineReports(s);
  }
  // A new batch takes the time of its first line as its stamp.
  if (p.lines.empty()) p.stamp = simTime;
  p.lines.push_back(line);
}

namespace {

// Every other message to the display follows the lines run before it.
bool readyToSend(Session& s) {
  // With no display nothing is held, since reportLineSlowPath returns before adding any line.
  if (s.statusProcess == 0) return false;
  flushLineReports(s);
  return true;
}

}  // namespace

void reportListingStart(Session& s) {
  if (readyToSend(s)) sendListingStart(s.statusProcess);
}
void reportListingHeader(Session& s, const std::string& scriptName) {
  if (readyToSend(s)) sendListingHeader(s.statusProcess, scriptName);
}
void reportListingLine(Session& s, int number, const std::string& line) {
  if (readyToSend(s)) sendListingLine(s.statusProcess, number, line);
}
void reportListingEnd(Session& s) {
  if (readyToSend(s)) sendListingEnd(s.statusProcess);
}
void reportRunStart(Session& s, double simTime) {
  if (readyToSend(s)) sendRunStart(s.statusProcess, simTime);
}
void reportRunEnd(Session& s, double simTime) {
  if (readyToSend(s)) sendRunEnd(s.statusProcess, simTime);
}
void reportTimedStatement(Session& s, int line) {
  if (readyToSend(s)) sendTimedStatement(s.statusProcess, line);
}
void reportTimedCheck(Session& s) {
  if (readyToSend(s)) sendTimedCheck(s.statusProcess);
}
void reportRamp(Session& s, int line, int state, double simTime) {
  if (readyToSend(s)) sendRampReport(s.statusProcess, line, state, simTime);
}
void reportMessageText(Session& s, const std::string& text, double simTime) {
  if (readyToSend(s)) sendMessageTextToDisplay(s.statusProcess, text, simTime);
}

}  // namespace simlink
