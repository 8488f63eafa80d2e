// Run start-up, the run loop of the main sequence and the supervision
// timers: the tick that keeps the simulation time fresh and serves the
// network, the model watch that ends the run, and the handler of messages
// nobody asked for (the model's pushed time, the stop message).
#include "app/run_loop.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/termination.h"
#include "platform/msgport.h"
#include "platform/network_settings.h"
#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/run_control.h"
#include "runtime/timed_blocks.h"
#include "runtime/variable_access.h"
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

// The program lives until the process ends.
std::unique_ptr<compiler::Program> theProgram;

void tick() {
  simlink::SimClock& clock = simlink::SimClock::global();
  if (!clock.timePushed()) clock.requestTimeStatus(false);
  platform::pmxScheduler(0x50000);
  if (clock.takeStatusTurnedOn()) runtime::checkModelVariables();
  platform::kuiAddTimeout(kTickMs, &tick, nullptr);
}

void modelWatch() {
  platform::pmxMsgPort port;
  if (port.is_user(platform::kTypeModel) == 0) endRun(RunEnd::kModelGone);
  if (runtime::pendingTimedBlocks() == 0 && runtime::runningRamps() == 0) {
    endRun(RunEnd::kRunOver);
  }
  platform::kuiAddTimeout(kWatchMs, &modelWatch, nullptr);
}

void stopHandler(int opcode, platform::pmxMsgPort* port) {
  switch (simlink::classifyUnsolicited(opcode)) {
    case simlink::Unsolicited::kTimeStatus:
      // Only the model's own reports count, and only well-formed ones: a
      // stray or broken message taken as "the model pushes its time now"
      // would stop the tick from asking and freeze every wait for good.
      if (port != nullptr && port->sender() == simlink::session().modelProcess &&
          simlink::SimClock::global().onTimeStatus(*port)) {
        simlink::SimClock::global().setTimePushed();
      }
      break;
    case simlink::Unsolicited::kStop:
      endRun(RunEnd::kStopped);
    case simlink::Unsolicited::kIgnored:
      break;
  }
}

void abortHandler() { endRun(RunEnd::kAbort); }

void sendListing(int status, std::FILE* script, const char* scriptName) {
  simlink::sendListingStart(status);
  simlink::sendListingHeader(status, scriptName);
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
    simlink::sendListingLine(status, ++number, std::string(buffer, n));
  }
  simlink::sendListingEnd(status);
}

}  // namespace

void startRun(std::unique_ptr<compiler::Program> program, std::FILE* script,
              const char* scriptName, const Options& options) {
  theProgram = std::move(program);
  simlink::Session& s = simlink::session();

  for (int i = 0; i < s.argc; ++i) std::printf("%s ", s.argv[i]);
  std::printf("\n");
  std::fflush(stdout);

  {
    platform::pmxMsgPort port;
    s.modelProcess = port.log_on(platform::kTypeModel, -1, nullptr, false);
  }
  if (s.modelProcess == 0) endRun(RunEnd::kNoModel);

  platform::kuiInitialize("VRK", nullptr, 4, 0);
  tools::loadStoredEnvironment(0);
  runtime::setAbortHandler(&abortHandler);
  simlink::SimClock::global().setTimeReportHook(&runtime::checkTimedEvents);
  platform::kuiAddTimeout(kFirstTickMs, &tick, nullptr);

  simlink::SimClock::global().requestTimeStatus(true);
  platform::pmxRegisterNonReply(&stopHandler);
  if (simlink::SimClock::global().knownStatus() != 0) runtime::checkModelVariables();

  if (options.statusDisplay) {
    platform::pmxMsgPort port;
    s.statusProcess = port.log_on(platform::kTypeStatusDisplay, -1, nullptr, true);
    if (s.statusProcess != 0) sendListing(s.statusProcess, script, scriptName);
  }
  std::fclose(script);

  if (options.hasLogFile) {
    s.logFile = std::fopen(options.logFile.c_str(), "w");
    if (s.logFile == nullptr) {
      std::fprintf(stderr, "Cannot open: %s\n", options.logFile.c_str());
    }
  }
  if (options.operatorStation) {
    platform::pmxMsgPort port;
    s.operatorStation = port.log_on(platform::kTypeOperatorStation, -1, nullptr, false);
  }
  if (s.statusProcess != 0) simlink::sendRunStart(s.statusProcess, simlink::currentSimTime());
  runLoop(*theProgram);
}

void runLoop(compiler::Program& program) {
  if (program.first() == nullptr) endRun(RunEnd::kEmptyProgram);
  runtime::setSequenceRunning(true);
  runtime::runSequence(program, program.head());
  runtime::setSequenceRunning(false);
  runtime::runTimedBlocks();
  platform::kuiAddTimeout(kWatchMs, &modelWatch, nullptr);
  platform::kuiMainLoop();
  endRun(RunEnd::kMainLoopEnded);
}

}  // namespace app
