// The run context: its side tables and the alarm and abort hand-overs.
#include "runtime/run_context.h"

namespace runtime {

// statements_ gets one default StatementState per statement id and bindings_ one null pointer per
// slot, so stateOf and bindingOf only index.
RunContext::RunContext(compiler::Program& p, simlink::Session& s, simlink::VariableTable& v,
                       simlink::SimClock& c)
    : program(p),
      session(s),
      variables(v),
      clock(c),
      statements_(p.statementIds()),
      bindings_(p.bindingSlots(), nullptr) {}

RunContext::~RunContext() {
  // Ramps still running are freed oldest first, reading next before each delete.
  for (Ramp* r = oldestRamp; r != nullptr;) {
    Ramp* next = r->next;
    delete r;
    r = next;
  }
  // A check timer still armed is cancelled, because its callback holds this context.
  if (checkTimer != 0) platform::kuiCancelTimeout(checkTimer);
}

void abortRun(RunContext& run) {
  if (run.abortHandler != nullptr) run.abortHandler();
  throw AbortRequested{};
}

void addTimedEvent(RunContext& run, const TimedEvent& event) {
  run.alarms.add(event);
}

void checkTimedEvents(void* data) {
  auto* run = static_cast<RunContext*>(data);
  run->alarms.check(run->clock.currentSimTime());
}

}  // namespace runtime
