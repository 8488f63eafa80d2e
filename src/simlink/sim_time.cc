// The last simulation time and status reported by the model.
#include "simlink/sim_time.h"

#include <ctime>

#include "simlink/message_catalogue.h"
#include "simlink/session.h"

namespace simlink {

namespace {
long long systemSeconds() {
  return static_cast<long long>(std::time(nullptr));
}
}  // namespace

bool SimClock::takeStatusTurnedOn() {
  bool was = statusTurnedOn_;
  statusTurnedOn_ = false;
  return was;
}

// When no reply comes, requestPending_ stays set, so unansweredSeconds keeps counting.
void SimClock::onAnswer(platform::pmxMsgPort* reply, void* data, int) {
  auto* clock = static_cast<SimClock*>(data);
  if (reply != nullptr) clock->onTimeStatus(*reply);
}

void SimClock::requestTimeStatus(bool wait) {
  const int model = session_->modelProcess;
  if (wait) {
    platform::pmxMsgPort* answer = queryTimeStatus(model);
    if (answer != nullptr) onTimeStatus(*answer);
    return;
  }
  const long long now = systemSeconds();
  // Two calls in the same wall-clock second while a query is unanswered send only one query.
  if (requestPending_ && now == lastRequestSecond_) return;
  // The start second is set only when an unanswered stretch begins, so later retries do not reset
  // it.
  if (!requestPending_) pendingSinceSecond_ = now;
  requestPending_ = true;
  lastRequestSecond_ = now;
  simlink::requestTimeStatus(model, &SimClock::onAnswer, this);
}

long long SimClock::unansweredSeconds() const {
  if (!requestPending_) return 0;
  const long long now = systemSeconds();
  return now - pendingSinceSecond_;
}

bool SimClock::onTimeStatus(platform::pmxMsgPort& message) {
  // The pending mark is cleared before parsing, so a message that cannot be read still ends the
  // wait.
  requestPending_ = false;
  std::optional<TimeStatus> report = readTimeStatus(message, session_->mid);
  if (!report) return false;
  const int old = simStatus_;
  simTime_ = report->time;
  simStatus_ = report->status;
  // The starting status of -1 makes `old` non-zero, so the first report never counts as a turn-on.
  if (old == 0 && simStatus_ != 0) statusTurnedOn_ = true;
  if (startTime_ == -1.0) startTime_ = simTime_;
  if (hook_ != nullptr) hook_(hookData_);
  return true;
}

}  // namespace simlink
