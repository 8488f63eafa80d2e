// The commands that do not act on model variables: message, console, wait,
// execute, kill, action and sync.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/toolkit.h"
#include "runtime/alarms.h"
#include "runtime/commands.h"
#include "runtime/run_context.h"
#include "simlink/display_reports.h"
#include "simlink/message_catalogue.h"
#include "simlink/session.h"
#include "simlink/sim_time.h"

namespace runtime {

namespace {

// The message line holds at most this many characters before its line end;
// longer output is cut at this point and keeps its line end.
constexpr std::size_t kMessageLineMax = 510;

void clearWait(void* data) {
  static_cast<RunContext*>(data)->waitFlag = false;
}

// The path of the running interpreter, for execute without SIMRIG_BIN.
std::string ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

}  // namespace

bool waitInProgress(const RunContext& run) {
  return run.waitFlag;
}

int messagePrecision() {
  const char* v = std::getenv("SIMRIG_PREC");
  if (v == nullptr) return 8;
  long p = std::strtol(v, nullptr, 10);  // leading digits with an optional sign; 0 otherwise
  if (p < 1) return 1;
  if (p > 60) return 60;
  return static_cast<int>(p);
}

std::string messageLine(const std::vector<Value>& values, int precision) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    const Value& v = values[i];
    switch (v.kind) {
      case ValueKind::kInteger:
        line += formatInteger(v.intValue);
        break;
      case ValueKind::kReal:
        line += formatGeneral(v.realValue, precision);
        break;
      case ValueKind::kString:
        line += v.text;
        break;
    }
  }
  if (line.size() > kMessageLineMax) line.resize(kMessageLineMax);
  return line;
}

void commandMessage(const CommandArgs& a) {
  const std::string line = messageLine(a.values, messagePrecision()) + "\n";
  simlink::Session& s = a.run.session;
  if (a.run.consoleWindow != 0) {
    platform::kuiConsoleWrite(a.run.consoleWindow, line.c_str());
  } else if (s.operatorStation != 0) {
    simlink::sendMessageTextToStation(s.operatorStation, line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  simlink::reportMessageText(s, line, a.run.clock.currentSimTime());
  s.logFile.write(line);
}

void commandConsole(const CommandArgs& a) {
  if (a.run.consoleWindow != 0) return;
  platform::KuiWidget top = platform::kuiToplevel();
  platform::kuiCreateConsoleWidget("console", top, 1, 0, 0, -1, &a.run.consoleWindow);
  platform::kuiSetSize(top, 600, 300);
  const std::string title =
      std::string("VRK - model control language, version 2: ") + a.run.session.sourceArgument();
  platform::kuiSetTitle(top, title.c_str());
  platform::kuiManageToplevel();
  platform::kuiMapToplevel(0);
}

void commandWait(const CommandArgs& a) {
  RunContext& run = a.run;
  const double seconds = a.values[0].realValue;
  if (a.values.size() == 2 && a.values[1].intValue != 0) {
    // Wall clock. A negative or NaN duration ends at once; a huge one is
    // held to what the timer can take.
    double ms = seconds * 1000.0;
    if (!(ms > 0.0)) ms = 0.0;
    if (ms > INT_MAX) ms = INT_MAX;
    platform::kuiAddTimeout(static_cast<int>(ms), &clearWait, &run);
  } else {
    addTimedEvent(run, makeTimedEvent(AlarmKind::kDelay, seconds, &clearWait, &run,
                                      run.clock.currentSimTime()));
  }
  run.waitFlag = true;
  if (run.notes.enabled) {
    const compiler::Token* head = run.currentCommand;
    char detail[64];
    std::snprintf(detail, sizeof detail, "%g s of %s time", seconds,
                  a.values.size() == 2 && a.values[1].intValue != 0 ? "wall-clock" : "simulation");
    beginRequestNote(run, "wait", head != nullptr ? head->line : -1, detail);
  }
  while (run.waitFlag) platform::kui1Event();
  endRequestNote(run);
}

std::vector<std::string> executeArguments(const std::vector<char*>& options,
                                          const std::vector<Value>& values, bool hasTag) {
  std::vector<std::string> args;
  for (char* arg : options) args.emplace_back(arg);
  if (hasTag) {
    bool replaced = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (strcasecmp(args[i].c_str(), "-mid") == 0) {
        if (i + 1 < args.size())
          args[i + 1] = values[2].text;
        else
          args.push_back(values[2].text);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      args.emplace_back("-mid");
      args.push_back(values[2].text);
    }
  }
  args.push_back(values[0].text);
  // The program: $SIMRIG_BIN/vrk when set, else this interpreter itself.
  std::string program;
  if (const char* bin = std::getenv("SIMRIG_BIN"); bin != nullptr) {
    program = std::string(bin) + "/vrk";
  } else {
    program = ownExecutable();
    if (program.empty() && !args.empty()) program = args[0];
  }
  if (args.empty())
    args.push_back(program);
  else
    args[0] = program;
  return args;
}

void commandExecute(const CommandArgs& a) {
  const auto& v = a.values;  // a text, then a plain name and a text, each optional
  std::vector<std::string> args =
      executeArguments(a.run.session.optionArguments(), v, v.size() == 3);
  // Started from an argument vector, never through a shell: a script name
  // with blanks or shell characters is one argument and nothing else.
  std::vector<const char*> argv;
  for (const auto& s : args) argv.push_back(s.c_str());
  argv.push_back(nullptr);
  std::fflush(stdout);
  // The new interpreter gets the same -log: it must add its lines to the
  // file, not empty it under this run.
  const std::string appendLog = std::string(simlink::kLogAppendVariable) + "=1";
  const char* const env[] = {appendLog.c_str(), nullptr};
  platform::exec_nowait(argv.data(), env);
}

void commandKill(const CommandArgs& /*args*/) {
  std::printf("Option not implemented on NT yet\n");
  std::fflush(stdout);
}

void commandAction(const CommandArgs& a) {
  const int station = a.run.session.operatorStation;
  if (station != 0) {
    simlink::sendOperatorAction(station, a.values[0].text);
  }
}

void commandSync(const CommandArgs& a) {
  a.run.clock.requestTimeStatus(true);
}

}  // namespace runtime
