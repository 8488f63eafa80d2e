// Run start-up, the run loop of the main sequence and the supervision
// timers: the tick that keeps the simulation time fresh and serves the
// network, the model watch that ends the run, and the handler of messages
// nobody asked for (the model's pushed time, the stop message).
#include "app/run_loop.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/process.h"
#include "app/termination.h"
#include "platform/dispatcher.h"
#include "platform/msgport.h"
#include "platform/network_settings.h"
#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/executor.h"
#include "runtime/run_context.h"
#include "runtime/run_notes.h"
#include "runtime/timed_blocks.h"
#include "runtime/variable_access.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"
#include "tools/environment_store.h"

namespace app {

namespace {

constexpr int kFirstTickMs = 50;
constexpr int kTickMs = 10;
constexpr int kWatchMs = 1000;
// Listing lines are read into a buffer of this size; a longer source line
// reaches the status display as several numbered lines.
constexpr int kListingBuffer = static_cast<int>(simlink::kListingLineMax) + 1;

// A model that restarted has a new address; the time queries to the old one
// go unanswered and every wait on simulation time would hang. After a few
// silent seconds the model is looked up again (at most every few seconds:
// the look-up blocks for up to a second when nobody answers).
constexpr long long kRelocateAfterSeconds = 3;

void relocateModel(Process& p) {
  const long long now = static_cast<long long>(std::time(nullptr));
  if (now - p.lastRelocation < kRelocateAfterSeconds) return;
  p.lastRelocation = now;
  platform::pmxMsgPort port;
  const int model = port.log_on(platform::kTypeModel, -1, nullptr, false);
  if (model != 0) p.session.modelProcess = model;
}

void tick() {
  Process& p = process();
  simlink::SimClock& clock = p.clock;
  if (!clock.timePushed()) {
    if (clock.unansweredSeconds() >= kRelocateAfterSeconds) relocateModel(p);
    clock.requestTimeStatus(false);
  }
  platform::pmxScheduler(0x50000);
  if (clock.takeStatusTurnedOn()) runtime::checkModelVariables(*p.run);
  platform::kuiAddTimeout(kTickMs, &tick, nullptr);
}

// The model counts as gone when it is missing at two checks in a row: after
// a restart of the network's server, vrk may be back on it a moment before
// the model is, and one check in that moment must not end the run.
constexpr int kWatchMisses = 2;

void modelWatch() {
  Process& p = process();
  platform::pmxMsgPort port;
  const int model = port.is_user(platform::kTypeModel);
  if (model == 0) {
    if (++p.watchMisses >= kWatchMisses) endRun(RunEnd::kModelGone);
  } else {
    p.watchMisses = 0;
    p.session.modelProcess = model;  // a restarted model has a new address
    if (runtime::pendingTimedBlocks(*p.run) == 0 && runtime::runningRamps(*p.run) == 0) {
      endRun(RunEnd::kRunOver);
    }
  }
  platform::kuiAddTimeout(kWatchMs, &modelWatch, nullptr);
}

void stopHandler(int opcode, platform::pmxMsgPort* port) {
  switch (simlink::classifyUnsolicited(opcode)) {
    case simlink::Unsolicited::kTimeStatus:
      // Only the model's own reports count, and only well-formed ones: a
      // stray or broken message taken as "the model pushes its time now"
      // would stop the tick from asking and freeze every wait for good.
      if (port != nullptr && port->sender() == process().session.modelProcess &&
          process().clock.onTimeStatus(*port)) {
        process().clock.setTimePushed();
      }
      break;
    case simlink::Unsolicited::kStop:
      endRun(RunEnd::kStopped);
    case simlink::Unsolicited::kIgnored:
      break;
  }
}

// With -notes, a quiet stretch is looked for once a second, wherever
// events are dispatched: after each statement, inside waits and in the
// event phase.
constexpr int kNotesWatchMs = 1000;

void notesWatch() {
  runtime::checkQuietStretch(*process().run);
  platform::kuiAddTimeout(kNotesWatchMs, &notesWatch, nullptr);
}

void abortHandler() {
  endRun(RunEnd::kAbort);
}

// Line reports held for a batch go out whenever the script waits.
void flushLinesBeforeWait(void* session) {
  simlink::flushLineReports(*static_cast<simlink::Session*>(session));
}

void sendListing(simlink::Session& s, std::FILE* script, const char* scriptName) {
  simlink::reportListingStart(s);
  simlink::reportListingHeader(s, scriptName);
  std::rewind(script);
  char buffer[kListingBuffer];
  int number = 0;
  while (std::fgets(buffer, sizeof buffer, script) != nullptr) {
    std::size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
      --n;
    } else if (n + 1 == sizeof buffer) {
      // A full buffer: when the line ends right here, its line end belongs
      // to this piece; read as the start of the next piece it would list an
      // empty line the script does not have.
      const long at = std::ftell(script);
      int c = std::getc(script);
      if (c == '\r') c = std::getc(script);
      if (c != '\n' && c != EOF) std::fseek(script, at, SEEK_SET);
    }
    if (n > 0 && buffer[n - 1] == '\r') --n;  // a CR LF line end is one line end
    simlink::reportListingLine(s, ++number, std::string(buffer, n));
  }
  simlink::reportListingEnd(s);
}

}  // namespace

void startRun(std::unique_ptr<compiler::Program> program, std::FILE* script, const char* scriptName,
              const Options& options) {
  Process& p = process();
  p.program = std::move(program);
  p.run = std::make_unique<runtime::RunContext>(*p.program, p.session, p.variables, p.clock);
  runtime::RunContext& run = *p.run;
  simlink::Session& s = p.session;

  // The echo goes to the screen and to whatever log keeps vrk's output, so
  // the password of a -host URL is hidden; the rest is echoed as given.
  for (int i = 0; i < s.argc; ++i) {
    const bool hostValue = i > 0 && strcasecmp(s.argv[i - 1], "-host") == 0;
    if (hostValue) {
      std::printf("%s ", platform::maskUrlPasswords(s.argv[i]).c_str());
    } else {
      std::printf("%s ", s.argv[i]);
    }
  }
  std::printf("\n");
  std::fflush(stdout);

  {
    platform::pmxMsgPort port;
    s.modelProcess = port.log_on_patient(platform::kTypeModel);
  }
  if (s.modelProcess == 0) {
    // No model on the network ends the run silently, as start scripts
    // expect; a network that cannot be reached at all (no server, refused
    // credentials) is a different fault, and the operator is told which.
    if (!platform::pmxNetworkUp()) {
      const std::string why = platform::pmxNetworkError();
      std::fprintf(stderr, "vrk: %s\n",
                   why.empty() ? "the network cannot be reached" : why.c_str());
    }
    endRun(RunEnd::kNoModel);
  }

  platform::kuiInitialize("VRK", nullptr, 4, 0);
  tools::loadStoredEnvironment(0);
  run.abortHandler = &abortHandler;
  p.clock.setTimeReportHook(&runtime::checkTimedEvents, &run);
  platform::kuiAddTimeout(kFirstTickMs, &tick, nullptr);
  if (options.notes) {
    runtime::enableRunNotes(run);
    platform::kuiAddTimeout(kNotesWatchMs, &notesWatch, nullptr);
  }

  p.clock.requestTimeStatus(true);
  platform::pmxRegisterNonReply(&stopHandler);
  if (p.clock.knownStatus() != 0) runtime::checkModelVariables(run);

  if (options.statusDisplay) {
    platform::pmxMsgPort port;
    std::vector<std::string> features;
    s.statusProcess = port.log_on_patient(platform::kTypeStatusDisplay, &features);
    s.statusTakesBatches =
        platform::protocol::LogOn{features}.offers(platform::protocol::kLineBatchFeature);
    if (s.statusTakesBatches) {
      platform::Dispatcher::instance().setBeforeWaitHook(&flushLinesBeforeWait, &s);
    }
    if (s.statusProcess != 0) sendListing(s, script, scriptName);
  }
  std::fclose(script);

  if (options.hasLogFile) {
    const char* append = std::getenv(simlink::kLogAppendVariable);
    const bool appendOnly = append != nullptr && std::strcmp(append, "1") == 0;
    if (!s.logFile.open(options.logFile, appendOnly)) {
      std::fprintf(stderr, "Cannot open: %s\n", options.logFile.c_str());
    }
  }
  if (options.operatorStation) {
    platform::pmxMsgPort port;
    s.operatorStation = port.log_on_patient(platform::kTypeOperatorStation);
  }
  simlink::reportRunStart(s, p.clock.currentSimTime());
  runLoop(run);
}

void runLoop(runtime::RunContext& run) {
  if (run.program.head() == nullptr) endRun(RunEnd::kEmptyProgram);
  run.sequenceRunning = true;
  runtime::runSequence(run, run.program.head());
  run.sequenceRunning = false;
  runtime::runTimedBlocks(run);
  runtime::noteMainSequenceEnded(run);
  platform::kuiAddTimeout(kWatchMs, &modelWatch, nullptr);
  platform::kuiMainLoop();
  endRun(RunEnd::kMainLoopEnded);
}

}  // namespace app
