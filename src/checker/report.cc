#include "checker/report.h"

#include <cstdio>

namespace checker {

namespace {

// Script text can hold any byte; control characters are escaped and the rest
// is passed through, so the line stays one JSON line.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string formatText(const Diagnostic& d) {
  std::string out = d.file + ":";
  if (d.line > 0) out += std::to_string(d.line) + ":" + std::to_string(d.col) + ":";
  out += " " + std::string(severityName(d.severity)) + ": " + d.message;
  if (!d.hint.empty()) out += "\n  hint: " + d.hint;
  return out;
}

std::string formatJson(const Diagnostic& d) {
  return "{\"file\":" + jsonString(d.file) + ",\"line\":" + std::to_string(d.line) +
         ",\"col\":" + std::to_string(d.col) + ",\"severity\":" +
         jsonString(severityName(d.severity)) + ",\"message\":" + jsonString(d.message) +
         ",\"hint\":" + jsonString(d.hint) + "}";
}

}  // namespace checker
