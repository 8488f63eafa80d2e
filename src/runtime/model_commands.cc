// The commands that act on the model: ramp and mramp, send, obtain, get.
#include <cstdio>
#include <optional>

#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/run_context.h"
#include "runtime/variable_access.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"
#include "simlink/model_link.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace runtime {

namespace {

void linkRamp(RunContext& run, Ramp* r) {
  r->prev = run.newestRamp;
  (run.newestRamp != nullptr ? run.newestRamp->next : run.oldestRamp) = r;
  run.newestRamp = r;
}

void unlinkRamp(RunContext& run, Ramp* r) {
  (r->prev != nullptr ? r->prev->next : run.oldestRamp) = r->next;
  (r->next != nullptr ? r->next->prev : run.newestRamp) = r->prev;
}

void rampStep(void* data) {
  auto* ramp = static_cast<Ramp*>(data);
  RunContext& run = *ramp->run;
  noteActivity(run);
  const double now = run.clock.currentSimTime();
  ++ramp->steps;
  const bool last = now >= ramp->endTime;
  const double value = last ? ramp->endValue : ramp->steps * ramp->increment + ramp->startValue;
  // A ramp's steps are reals whatever the variable's kind: no type query.
  simlink::writeModelVariable(run.session, ramp->name, ValueKind::kReal, {0, value, {}});
  simlink::reportRamp(run.session, ramp->line, last ? 3 : 2, now);
  if (last) {
    unlinkRamp(run, ramp);
    delete ramp;
    --run.ramps;
    return;
  }
  const double next = ramp->startTime + (ramp->steps + 1) * ramp->interval;
  addTimedEvent(run, makeTimedEvent(AlarmKind::kDelay, next - now, &rampStep, ramp, now));
}

// The items of a named message: integers, reals, and texts after name
// expansion.
std::optional<std::vector<simlink::MessageItem>> namedItems(RunContext& run,
                                                            const std::vector<Value>& values,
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
        std::optional<std::string> text = expandName(run, v.text);
        if (!text) return std::nullopt;
        items.emplace_back(std::move(*text));
        break;
      }
    }
  }
  return items;
}

}  // namespace

int runningRamps(const RunContext& run) {
  return run.ramps;
}

std::vector<PendingItem> runningRampItems(const RunContext& run) {
  std::vector<PendingItem> items;
  for (const Ramp* r = run.oldestRamp; r != nullptr; r = r->next) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " to %g by %g s", r->endValue, r->endTime);
    items.push_back({r->line, r->mramp ? "mramp" : "ramp", "{" + r->name + "}" + detail});
  }
  return items;
}

void commandRamp(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);     // a {name}
  const double interval = a.values[3].realValue;  // more than 0
  // The name is expanded once, when the ramp is set up: a set-value message
  // with <...> left in the name would reach no variable.
  RunContext& run = a.run;
  std::optional<std::string> name = expandName(run, target->text);
  if (!name) return;
  const compiler::Token* head = run.currentCommand;
  const int line = head != nullptr ? head->line : -1;
  const double now = run.clock.currentSimTime();
  simlink::reportRamp(run.session, line, 1, now);
  auto* ramp = new Ramp;
  ramp->run = &run;
  ramp->name = std::move(*name);
  ramp->startValue = a.values[0].realValue;
  ramp->endValue = a.values[1].realValue;
  const double duration = a.values[2].realValue;
  ramp->interval = interval;
  ramp->startTime = now;
  ramp->endTime = ramp->startTime + duration;
  ramp->increment = (ramp->endValue - ramp->startValue) / (duration / interval);
  ramp->steps = 0;
  ramp->line = line;
  ramp->mramp = head != nullptr && head->index == compiler::kMramp;
  linkRamp(run, ramp);
  addTimedEvent(run, makeTimedEvent(AlarmKind::kDelay, interval, &rampStep, ramp, now));
  ++run.ramps;
}

void commandSend(const CommandArgs& a) {
  const compiler::Token* name = a.token(0);  // a plain name
  auto items = namedItems(a.run, a.values, 1);
  if (!items) return;
  simlink::sendNamed(name->text, a.run.session.mid, *items);
}

void commandObtain(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);  // a plain name: the variable
  const compiler::Token* name = a.token(1);    // a plain name: the message
  auto items = namedItems(a.run, a.values, 2);
  if (!items) return;
  auto answer =
      simlink::obtainNamed(a.run.session.modelProcess, name->text, a.run.session.mid, *items);
  if (!answer || !answer->kind) return;
  setVariable(a.run, *target, answerValue(*answer));
}

void commandGet(const CommandArgs& a) {
  const compiler::Token* target = a.token(0);  // a variable
  std::fflush(stdout);
  RunContext& run = a.run;
  if (run.notes.enabled) {
    beginRequestNote(run, "get", run.currentCommand != nullptr ? run.currentCommand->line : -1,
                     "a line on the standard input");
    awaitInputWithNotes(run, stdin);
  }
  std::string line;
  int c = 0;
  while (line.size() < 255 && (c = std::getc(stdin)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
  }
  endRequestNote(run);
  if (c == EOF && line.empty()) return;  // end of input: the variable keeps its value
  if (c == '\n') {
    // The line end has been taken already; the one character after the
    // line would otherwise be lost.
  } else if (c != EOF) {
    std::getc(stdin);  // the character after 255 read ones, normally the line end
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  setVariable(run, *target, Value::string(line));
}

}  // namespace runtime
