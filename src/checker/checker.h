// vrk-check's core: one script's verdict from the compiler vrk runs, plus
// warnings for what compiles but is almost certainly not meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  /// Where the text the finding is about ends (a whole `{name}`): the line
  /// and the byte column after its last character; 0 when it is one
  /// character at line:col.
  int endLine = 0;
  int endCol = 0;
};

/// What a model variable holds, as the model file or the running model says.
enum class ModelType { kInteger, kReal, kText };

struct CheckOptions {
  /// Model variables known to exist, in lower case; null: names not checked.
  const std::unordered_set<std::string>* modelNames = nullptr;
  /// Where modelNames came from, as the warning names it ("the model file",
  /// "the running model").
  std::string modelNamesFrom = "the model file";
  /// Types of the model variables, by lower-case name; null, or a name that
  /// is missing: what is written to it is not checked.
  const std::unordered_map<std::string, ModelType>* modelTypes = nullptr;
  /// Also warn about time constants that depend on the date or CLOCK_PRIORITY.
  bool strict = false;
};

/// The largest script the checker examines. Its findings keep every token
/// with its place, beside the compiler's trees: up to about 250 times the
/// script in memory, so the size is held to what a scenario needs (vrk
/// -parse, which keeps no trees, checks scripts up to its own limit).
inline constexpr std::size_t kMaxCheckedBytes = 4u << 20;

/// Checks script source. A source above kMaxCheckedBytes gives one kError
/// at line 0 saying so, and nothing else. The first compile error, if any, is one kError with
/// the compiler's message and line; warnings at or after that line are left
/// out (the compiler read no further). Results are ordered by line and column.
std::vector<Diagnostic> checkSource(std::string_view source, const std::string& file,
                                     const CheckOptions& options);

/// The script text of a file: a script as it is, a schedule file (name
/// ending in ".vrf") converted in memory. A file that cannot be read (a
/// directory, no permission, missing) or converted gives nullopt and, in
/// `error` when given, the whole-file kError that checkFile reports.
std::optional<std::string> loadScript(const std::string& path, Diagnostic* error = nullptr);

/// The model variables a script names that can be checked: each `{name}`
/// without its sender tag (`XYZ|`), once each (case ignored, first spelling
/// kept), in order of appearance. Names built at run time with `<...>` are
/// left out (the check gives them a note). Never fails: source that does not
/// compile gives the names read before the fault.
std::vector<std::string> checkableModelNames(std::string_view source);

/// Checks a file: a script, or a schedule file (name ending in ".vrf"),
/// converted in memory first. A file that cannot be read (a directory, no
/// permission, missing) or converted gives one kError with line 0.
std::vector<Diagnostic> checkFile(const std::string& path, const CheckOptions& options);

}  // namespace checker
