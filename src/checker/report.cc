#include "checker/report.h"

#include "platform/wire.h"

namespace checker {

// Messages quote script text and file names, which may hold any byte: both
// forms escape them as the network tool does, so a finding stays one line
// and cannot steer the terminal.
std::string formatText(const Diagnostic& d) {
  std::string out = platform::printableText(d.file) + ":";
  if (d.line > 0) out.append(std::to_string(d.line)).append(":").append(std::to_string(d.col)).append(":");
  out.append(" ").append(severityName(d.severity)).append(": ").append(platform::printableText(d.message));
  if (!d.hint.empty()) out.append("\n  hint: ").append(platform::printableText(d.hint));
  return out;
}

std::string formatJson(const Diagnostic& d) {
  return "{\"file\":" + platform::jsonString(d.file) + ",\"line\":" + std::to_string(d.line) +
         ",\"col\":" + std::to_string(d.col) +
         ",\"severity\":" + platform::jsonString(severityName(d.severity)) +
         ",\"message\":" + platform::jsonString(d.message) +
         ",\"hint\":" + platform::jsonString(d.hint) + "}";
}

}  // namespace checker
