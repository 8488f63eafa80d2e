// The parse report: tells a status display how a parse-only run or a failed
// compile went.
#pragma once

#include <string>

#include "compiler/diagnostics.h"

namespace simlink {

/// The report text for an outcome: "VRK file parsed successfully", or
/// "Parsing failed - error:\n<message>\nAt line: <line>" from the first
/// remembered error.
std::string parseReportText(bool success, const compiler::Diagnostics& diag);

/// Logs on to a status display on its own, sends opcode 201 with the script
/// name, the error line (-1 on success) and the report text, and logs off.
/// Does nothing when no status display answers or there is no network.
void reportParseResult(bool success, const std::string& scriptName,
                       const compiler::Diagnostics& diag);

}  // namespace simlink
