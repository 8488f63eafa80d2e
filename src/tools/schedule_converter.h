// Conversion of a schedule file (*.vrf) into script source (*.vrk).
//
// A schedule file is a flat list of records "time-word time variable action
// value..." that set or ramp model variables now, at or after a time, or when
// a condition holds (docs/schedule-files.md describes the format). Start-up
// converts it into an equivalent script beside it and then runs that script
// like any other, so the rest of the program never sees the schedule form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

/// Longest field, and longest schedule-file name, that the converter accepts.
inline constexpr std::size_t kMaxScheduleField = 255;

/// Converts the schedule file `name` (which must end in ".vrf") into script
/// source in the file of the same name ending in ".vrk", replacing any file of
/// that name. Returns 1 when the whole file was converted, 0 otherwise, after
/// printing one line on the error stream:
///  - "Cannot open <name>" when the input cannot be opened (no output is
///    made), or when `name` does not end in ".vrf" (the output would then
///    overwrite the input);
///  - "Cannot open <output name>" when the output cannot be opened;
///  - "Error reading <name>" for an unknown time word, a record cut short by
///    the end of the file, a ramp with fewer than three fields, a field or
///    file name over 255 characters, or a failed read; the output keeps what
///    was written before the error;
///  - "Error writing <output name>" when the output cannot be written.
int convertSchedule(const std::string& name);

/// The same conversion on schedule text already in memory, for tools that
/// must not write beside their input. True with the whole script in `script`;
/// false for the faults that make convertSchedule say "Error reading" (unknown
/// time word, short record, ramp with fewer than three fields, over-long
/// field), with `script` holding what was converted before the fault.
bool convertScheduleText(std::string_view text, std::string& script);

}  // namespace tools
