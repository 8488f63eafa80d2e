// The commands that act on the model: ramp and mramp, send, obtain, get.
#include <cstdio>
#include <optional>

#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/variable_access.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace runtime {

namespace {

struct Ramp {
  std::string name;  // expanded once at set-up
  double increment;
  double interval;
  double startValue;
  double endValue;
  double startTime;
  double endTime;
  int steps;
  int line;
  bool mramp = false;
  Ramp* prev = nullptr;  // the running ramps, oldest first, for the run notes
  Ramp* next = nullptr;
};

int ramps = 0;
Ramp* oldestRamp = nullptr;
Ramp* newestRamp = nullptr;

void linkRamp(Ramp* r) {
  r->prev = newestRamp;
  (newestRamp != nullptr ? newestRamp->next : oldestRamp) = r;
  newestRamp = r;
}

void unlinkRamp(Ramp* r) {
  (r->prev != nullptr ? r->prev->next : oldestRamp) = r->next;
  (r->next != nullptr ? r->next->prev : newestRamp) = r->prev;
}

void rampStep(void* data) {
  auto* ramp = static_cast<Ramp*>(data);
  noteActivity();
  const double now = simlink::currentSimTime();
  ++ramp->steps;
  const bool last = now >= ramp->endTime;
  const double value = last ? ramp->endValue : ramp->steps * ramp->increment + ramp->startValue;
  simlink::sendSetValue(simlink::senderTagFor(ramp->name), simlink::stripSenderTag(ramp->name),
                        value);
  const int status = simlink::session().statusProcess;
  if (status != 0) simlink::sendRampReport(status, ramp->line, last ? 3 : 2, now);
  if (last) {
    unlinkRamp(ramp);
    delete ramp;
    --ramps;
    return;
  }
  const double next = ramp->startTime + (ramp->steps + 1) * ramp->interval;
  addTimedEvent(makeTimedEvent(AlarmKind::kDelay, next - now, &rampStep, ramp));
}

// The items of a named message: integers, reals, and texts after name
// expansion.
std::optional<std::vector<simlink::MessageItem>> namedItems(const std::vector<Value>& values,
                                                            std::size_t from) {
  std::vector<simlink::MessageItem> items;
  for (std::size_t i = from; i < values.size(); ++i) {
    const Value& v = values[i];
    switch (v.kind) {
      case ValueKind::kInteger:
        items.emplace_back(v.intValue);
        break;
      case ValueKind::kReal:
        items.emplace_back(v.realValue);
        break;
      case ValueKind::kString: {
        std::optional<std::string> text = expandName(v.text);
        if (!text) return std::nullopt;
        items.emplace_back(std::move(*text));
        break;
      }
    }
  }
  return items;
}

}  // namespace

int runningRamps() { return ramps; }

std::vector<PendingItem> runningRampItems() {
  std::vector<PendingItem> items;
  for (const Ramp* r = oldestRamp; r != nullptr; r = r->next) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " to %g by %g s", r->endValue, r->endTime);
    items.push_back({r->line, r->mramp ? "mramp" : "ramp", "{" + r->name + "}" + detail});
  }
  return items;
}

void commandRamp(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);
  if (a.values.size() != 4 || target == nullptr || target->kind != compiler::kModelName) return;
  const double interval = a.values[3].realValue;
  if (!(interval > 0.0)) return;
  // The name is expanded once, when the ramp is set up: a set-value message
  // with <...> left in the name would reach no variable.
  std::optional<std::string> name = expandName(target->text);
  if (!name) return;
  const compiler::Token* head = currentCommand();
  const int line = head != nullptr ? head->line : -1;
  const int status = simlink::session().statusProcess;
  if (status != 0) simlink::sendRampReport(status, line, 1, simlink::currentSimTime());
  auto* ramp = new Ramp;
  ramp->name = std::move(*name);
  ramp->startValue = a.values[0].realValue;
  ramp->endValue = a.values[1].realValue;
  const double duration = a.values[2].realValue;
  ramp->interval = interval;
  ramp->startTime = simlink::currentSimTime();
  ramp->endTime = ramp->startTime + duration;
  ramp->increment = (ramp->endValue - ramp->startValue) / (duration / interval);
  ramp->steps = 0;
  ramp->line = line;
  ramp->mramp = head != nullptr && head->index == compiler::kMramp;
  linkRamp(ramp);
  addTimedEvent(makeTimedEvent(AlarmKind::kDelay, interval, &rampStep, ramp));
  ++ramps;
}

void commandSend(const CommandArgs& a) {
  const compiler::Token* name = a.token(0);
  if (a.values.empty() || name == nullptr || name->kind != compiler::kIdentifier) return;
  auto items = namedItems(a.values, 1);
  if (!items) return;
  simlink::sendNamed(name->text, simlink::session().mid, *items);
}

void commandObtain(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);
  const compiler::Token* name = a.token(1);
  if (a.values.size() < 2 || target == nullptr || target->kind != compiler::kIdentifier ||
      name == nullptr || name->kind != compiler::kIdentifier) {
    return;
  }
  auto items = namedItems(a.values, 2);
  if (!items) return;
  auto answer = simlink::obtainNamed(simlink::session().modelProcess, name->text,
                                     simlink::session().mid, *items);
  if (!answer) return;
  switch (answer->kind) {
    case simlink::AnswerValue::kInteger:
      setVariable(*target, Value::integer(answer->integer));
      break;
    case simlink::AnswerValue::kReal:
      setVariable(*target, Value::real(answer->real));
      break;
    case simlink::AnswerValue::kText:
      setVariable(*target, Value::string(answer->text));
      break;
    case simlink::AnswerValue::kNone:
      break;
  }
}

void commandGet(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);
  if (a.values.size() != 1 || target == nullptr ||
      (target->kind != compiler::kModelName && target->kind != compiler::kIdentifier)) {
    return;
  }
  std::fflush(stdout);
  if (runNotesEnabled()) {
    beginRequestNote("get", currentCommand() != nullptr ? currentCommand()->line : -1,
                     "a line on the standard input");
    awaitInputWithNotes(stdin);
  }
  std::string line;
  int c = 0;
  while (line.size() < 255 && (c = std::getc(stdin)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
  }
  endRequestNote();
  if (c == EOF && line.empty()) return;  // end of input: the variable keeps its value
  if (c == '\n') {
    // The line end has been taken already; the one character after the
    // line would otherwise be lost.
  } else if (c != EOF) {
    std::getc(stdin);  // the character after 255 read ones, normally the line end
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  setVariable(*target, Value::string(line));
}

}  // namespace runtime
