// The exit table of a run.
#include "app/termination.h"

#include <cstdio>
#include <cstdlib>

#include "app/process.h"
#include "platform/msgport.h"
#include "platform/toolkit.h"
#include "runtime/run_notes.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace app {

int exitPauseSeconds() {
  const char* v = std::getenv("VRK_EXIT_PAUSE");
  if (v == nullptr || *v == '\0') return 5;
  char* end = nullptr;
  long s = std::strtol(v, &end, 10);
  if (*end != '\0' || s < 0 || s > 3600) return 5;
  return static_cast<int>(s);
}

void pauseBeforeExit() {
  std::fflush(stdout);
  std::fflush(stderr);
  int seconds = exitPauseSeconds();
  if (seconds > 0) platform::sleep(seconds);
}

namespace {

// Reports to the status display go out in batches; everything written must
// reach the server before a log-off or the end of the process.
constexpr int kFlushMs = 5000;

void logOff(int address) {
  if (address == 0) return;
  simlink::flushLineReports(process().session);
  platform::pmxFlush(kFlushMs);
  platform::pmxMsgPort port;  // a fresh port for each log-off
  port.log_off(address);
}

[[noreturn]] void finish(int code) {
  simlink::flushLineReports(process().session);
  platform::pmxFlush(kFlushMs);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace

void endRun(RunEnd how) {
  Process& p = process();
  simlink::Session& s = p.session;
  switch (how) {
    case RunEnd::kEmptyProgram:
    case RunEnd::kMainLoopEnded:
      finish(0);
    case RunEnd::kNoModel:
      finish(1);
    case RunEnd::kAbort:
      std::printf("Aborting!\n");
      s.logFile.close();
      finish(1);
    case RunEnd::kModelGone:
    case RunEnd::kStopped:
      if (p.run) runtime::noteRunStopped(*p.run);  // with -notes: what was still pending
      std::fprintf(stderr, how == RunEnd::kModelGone
                               ? "vrk: Model process has terminated - aborting!\n"
                               : "vrk: Execution stopped - aborting!\n");
      s.logFile.close();
      logOff(s.operatorStation);
      logOff(s.statusProcess);
      pauseBeforeExit();
      finish(1);
    case RunEnd::kRunOver:
      simlink::reportRunEnd(s, p.clock.currentSimTime());
      s.logFile.close();
      logOff(s.operatorStation);
      // The status display is not logged off: it shows the finished run.
      p.clock.requestTimeStatus(true);
      finish(0);
  }
  finish(1);
}

}  // namespace app
