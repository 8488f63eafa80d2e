#include "simlink/status_report.h"

#include <cstdio>

#include "platform/msgport.h"
#include "simlink/message_catalogue.h"
#include "platform/network_settings.h"

namespace simlink {

std::string parseReportText(bool success, const compiler::Diagnostics& diag) {
  if (success) return "VRK file parsed successfully";
  // A failed compile always remembers its first error; should one ever fail
  // without, say so rather than send an empty message.
  std::string message = diag.failed() ? diag.lastErrorMessage() : "No error was recorded.";
  return "Parsing failed - error:\n" + message + "\nAt line: " +
         std::to_string(diag.lastErrorLine());
}

void reportParseResult(bool success, const std::string& scriptName,
                       const compiler::Diagnostics& diag) {
  platform::pmxMsgPort port;
  int statusProcess = port.log_on_patient(platform::kTypeStatusDisplay);
  if (statusProcess == 0) {
    // No status display is an ordinary situation; a network that cannot be
    // reached means the report asked for was not delivered: say so (the
    // exit code stays the compile's).
    if (!platform::pmxNetworkUp()) {
      std::string why = platform::pmxNetworkError();
      std::fprintf(stderr, "vrk: the parse report could not be sent: %s\n",
                   why.empty() ? "the network cannot be reached" : why.c_str());
    }
    return;
  }
  sendParseReport(statusProcess, scriptName, success ? -1 : diag.lastErrorLine(),
                  parseReportText(success, diag));
  platform::pmxMsgPort farewell;
  farewell.log_off(statusProcess);
}

}  // namespace simlink
