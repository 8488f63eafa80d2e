// The process: what one vrk owns from start to exit, behind the one
// process-wide handle.
//
// Everything the run phase changes is in runtime::RunContext and reached by
// passing it; the timers and message handlers the toolkit calls without a
// data pointer (the tick, the model watch, the stop message, the notes
// watch, the abort hand-over and every way the run ends) find the process
// here instead. It is made on first use and never torn down: a run ends
// with std::exit from inside such callbacks, with alarms and ramps pending,
// and all of it must stay valid until the very end.
#pragma once

#include <memory>

#include "compiler/program.h"
#include "runtime/run_context.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"
#include "simlink/variable_table.h"

namespace app {

struct Process {
  simlink::Session session;
  simlink::VariableTable variables;  // filled by the compiler, then the run's
  simlink::SimClock clock{session};
  std::unique_ptr<compiler::Program> program;
  std::unique_ptr<runtime::RunContext> run;  // from the start of the run on

  long long lastRelocation = 0;  // wall-clock second of the last look-up of the model
  int watchMisses = 0;           // model-watch checks in a row without the model
};

/// The process's one instance.
Process& process();

}  // namespace app
