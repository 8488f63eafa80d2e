// The reader of bracketed time constants such as [90], [1:30:00], [1.5 h],
// [-5 m], [Mon 08:00:00] or [24-12-2005 12:00:00]. The lexer hands it the text
// between the brackets and turns the answer into a real constant: a plain
// constant is a signed number of seconds, a dated one the absolute moment (in
// seconds since the epoch) of a local calendar date plus a time of day. How a
// bare number or a two-field time is read depends on the clock priority, which
// the process takes once from CLOCK_PRIORITY. The reader works in one pass
// over the text, without allocating, because it runs inside the lexer.
#pragma once

#include <ctime>
#include <functional>
#include <string_view>

namespace compiler {

/// What a time constant turned out to be. The numbers are fixed: the lexer
/// and its tests compare them.
enum class TimeConstantKind : int {
  Invalid = 0,  // rejected: the lexer reports "Bad time constant."
  Dated = 1,    // an absolute moment, seconds since 1970-01-01 00:00:00 UTC
  Plain = 2,    // a signed span in seconds
};

/// Answer of the reader. `value` is 0 when `kind` is Invalid.
struct TimeConstant {
  TimeConstantKind kind = TimeConstantKind::Invalid;
  double value = 0.0;
};

/// Seconds priority reads [90] as 90 s and [1:30] as minutes:seconds; minutes
/// priority reads [90] as 90 min, [1:30] and [1.30] as hours:minutes and uses
/// "," as decimal mark when no ":" is written.
enum class ClockPriority { Seconds, Minutes };

/// The priority an environment value asks for: Minutes when it begins with
/// "min" in any case, Seconds otherwise, also for a null pointer (unset).
ClockPriority clockPriorityFrom(const char* value);

/// A time-constant reader with a fixed priority and a source of "now" (the
/// wall-clock moment whose local date is "today" for dated constants).
class TimeConstantReader {
 public:
  using Clock = std::function<std::time_t()>;

  /// `now` defaults to the system clock.
  explicit TimeConstantReader(ClockPriority priority, Clock now = {});

  /// Reads the text between the brackets. Invalid for anything malformed:
  /// no word or more than three, a word over 29 characters, a bad number,
  /// unit, day, month or year, and a date before 1970 or beyond the range of
  /// the local calendar conversion.
  TimeConstant read(std::string_view text) const;

  ClockPriority priority() const { return priority_; }

 private:
  ClockPriority priority_;
  Clock now_;
};

/// The process-wide reader: priority from CLOCK_PRIORITY, read on the first
/// call and kept for the life of the process; today from the system clock in
/// the local time zone. Same failures as `TimeConstantReader::read`.
TimeConstant readTimeConstant(std::string_view text);

}  // namespace compiler
