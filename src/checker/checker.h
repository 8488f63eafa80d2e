// vrk-check's core: one script's verdict from the compiler vrk runs, plus
// warnings for what compiles but is almost certainly not meant.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace checker {

enum class Severity { kError, kWarning, kNote };

/// "error", "warning" or "note".
const char* severityName(Severity s);

/// One finding. `line` and `col` are 1-based; 0 when the finding concerns the
/// whole file (it could not be read or converted).
struct Diagnostic {
  std::string file;
  int line = 0;
  int col = 0;
  Severity severity = Severity::kWarning;
  std::string message;
  std::string hint;  // "" when there is nothing to add
};

struct CheckOptions {
  /// Model variables known to exist, in lower case; null: names not checked.
  const std::unordered_set<std::string>* modelNames = nullptr;
  /// Also warn about time constants that depend on the date or CLOCK_PRIORITY.
  bool strict = false;
};

/// Checks script source. The first compile error, if any, is one kError with
/// the compiler's message and line; warnings at or after that line are left
/// out (the compiler read no further). Results are ordered by line and column.
std::vector<Diagnostic> checkSource(std::string_view source, const std::string& file,
                                     const CheckOptions& options);

/// Checks a file: a script, or a schedule file (name ending in ".vrf"),
/// converted in memory first. A file that cannot be read (a directory, no
/// permission, missing) or converted gives one kError with line 0.
std::vector<Diagnostic> checkFile(const std::string& path, const CheckOptions& options);

}  // namespace checker
