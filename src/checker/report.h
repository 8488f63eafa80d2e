// The two output forms of vrk-check.
#pragma once

#include <string>

#include "checker/checker.h"

namespace checker {

/// `file:line:col: severity: message`, and `  hint: ...` on a second line when
/// there is a hint; a whole-file finding has no line and column (`file: error: ...`).
/// Control characters and bytes that are not UTF-8 in the file name, message
/// and hint are escaped as platform::printableText does (`\n`, `\x1b`).
std::string formatText(const Diagnostic& d);

/// One JSON object on one line, without the line end: file, line, col,
/// severity, message, hint (all keys always present). Valid JSON in valid
/// UTF-8 for any bytes (platform::jsonString).
std::string formatJson(const Diagnostic& d);

}  // namespace checker
