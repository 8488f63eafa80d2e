/*
 * Builds the checker's wording about time constants on top of the compiler's own reader.
 * badTimeConstantHint and timeConstantFor both go through rewrite, which turns a signed number
 * followed by a spelt-out unit word into "number letter" and keeps the result only when
 * compiler::readTimeConstant accepts it. fieldBeyondRange reads the text with a TimeConstantReader
 * for the given priority, splits its time part into fields, and reports the first field at or past
 * its limit. When it can, it also offers a constant with every field in range that the same reader
 * reads back to the same value.
 */
#include "checker/time_hints.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compiler/token.h"

namespace checker {

namespace {

// Ends every hint from badTimeConstantHint; badTimeConstantHint("") gives it alone, because
// rewrite("") returns "".
constexpr const char* kForms =
    "a time is seconds [90], min:s [1:30], h:min:s [1:30:00], or a number and one unit letter, "
    "with or without a blank: [2 m], [2m], [1.5 h], [120 s] (h hours, m minutes, s seconds); a "
    "date or weekday comes first: [24-12-2005 12:00:00], [Mon 08:00:00]";

// Only space and tab separate words, so a line end or other control byte stays inside a word.
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Runs of blanks split the text and are dropped: "  2  m " gives {"2", "m"}. Empty or all-blank
// text gives an empty vector, which timeConstantFor and fieldBeyondRange treat as nothing to read.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t from = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > from) out.push_back(text.substr(from, i - from));
  }
  return out;
}

// The unit letter of a spelt-out unit ("min", "hours", "sek"), 0 for none.
char unitLetter(std::string word) {
  // Lowered first, so "Minutes" and "MIN" match the lower-case lists ("-5 Minutes" gives "-5 m").
  compiler::lowerAscii(word);
  // Each spelling maps to one letter; a word in none of the three lists, such as "weeks", gives 0.
  for (const char* w : {"h", "hr", "hrs", "hour", "hours", "t", "tim", "timme", "timmar"}) {
    if (word == w) return 'h';
  }
  for (const char* w : {"m", "min", "mins", "minute", "minutes", "minut", "minuter"}) {
    if (word == w) return 'm';
  }
  for (const char* w : {"s", "sec", "secs", "second", "seconds", "sek", "sekund", "sekunder"}) {
    if (word == w) return 's';
  }
  return 0;
}

// "2 min" -> "2 m": a signed number followed by a unit word, with or
// without a blank; "" when the text is not of that shape.
std::string rewrite(std::string_view text) {
  // Leading blanks are skipped, and the number starts at the first character after them.
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t from = i;
  // At most one '-' is taken; a '+' is not, so "+2 min" stops here with no digit and gives "".
  if (i < text.size() && text[i] == '-') ++i;
  bool digit = false;
  // Digits, '.' and ',' in any mix pass this scan; which of them make a number is left to the
  // reader check below.
  while (i < text.size() && (isDigit(text[i]) || text[i] == '.' || text[i] == ',')) {
    digit |= isDigit(text[i]);
    ++i;
  }
  // Text with no digit before the unit, such as "." or "-", is not of the shape.
  if (!digit) return "";
  const std::string_view number = text.substr(from, i - from);
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t unitFrom = i;
  while (i < text.size() && isLetter(text[i])) ++i;
  const std::string_view unit = text.substr(unitFrom, i - unitFrom);
  while (i < text.size() && isBlank(text[i])) ++i;
  // Anything after the unit word leaves i short of the end: "2 min 3" gives "".
  if (i != text.size() || unit.empty()) return "";
  const char letter = unitLetter(std::string(unit));
  if (letter == 0) return "";
  // Always written with one blank, so "2min" and "2 min" both become "2 m".
  std::string out = std::string(number) + " " + letter;
  // The hint never proposes a constant the compiler's reader would refuse.
  if (compiler::readTimeConstant(out).kind == compiler::TimeConstantKind::Invalid) return "";
  return out;
}

// from_chars takes the digits at the start and stops at the first other character, so "30,50"
// gives 30; a field with no leading digit, or an empty one, leaves v at 0.
long leadingInteger(std::string_view field) {
  long v = 0;
  std::from_chars(field.data(), field.data() + field.size(), v);
  return v;
}

// Pads to two digits, 5 to "05"; larger values keep all their digits, and 24 bytes hold any long.
std::string twoDigits(long v) {
  char b[24];
  std::snprintf(b, sizeof b, "%02ld", v);
  return b;
}

}  // namespace

std::string badTimeConstantHint(std::string_view text) {
  const std::string better = rewrite(text);
  if (better.empty()) return kForms;
  return "write [" + better + "]; " + kForms;
}

// Blank text gives "" even before the reader is asked. Text the reader takes comes back unchanged
// ("1:30", "2 m"); otherwise the result is rewrite's, "" included.
std::string timeConstantFor(std::string_view text) {
  if (words(text).empty()) return "";
  if (compiler::readTimeConstant(text).kind != compiler::TimeConstantKind::Invalid)
    return std::string(text);
  return rewrite(text);
}

std::optional<TimeFinding> fieldBeyondRange(std::string_view text,
                                            compiler::ClockPriority priority) {
  const compiler::TimeConstantReader reader(priority);
  const compiler::TimeConstant read = reader.read(text);
  // A text the reader refuses ("1:30 m") is the compiler's error to report, not a carry-over.
  if (read.kind == compiler::TimeConstantKind::Invalid) return std::nullopt;
  const bool dated = read.kind == compiler::TimeConstantKind::Dated;
  const std::vector<std::string_view> w = words(text);
  if (w.empty()) return std::nullopt;
  // In a dated constant the first word is the date or weekday and the time is the second word;
  // with no second word the view is empty, splits into one field, and gives nullopt.
  std::string_view number = dated ? (w.size() > 1 ? w[1] : std::string_view{}) : w[0];
  // Only a plain constant's sign is stripped before splitting; it is put back on the rewrite at
  // 235.
  const bool negative = !dated && number.starts_with('-');
  if (negative) number.remove_prefix(1);
  const bool seconds = priority == compiler::ClockPriority::Seconds;
  // Seconds priority always splits at ':'. Minutes priority splits at ':' when the text has one,
  // else at '.', so "10.75" under Minutes gives fields "10" and "75".
  const char sep = seconds || number.find(':') != std::string_view::npos ? ':' : '.';
  // The mark before hundredths is the other separator: '.' after ':' fields, ',' after '.' fields.
  const char mark = sep == ':' ? '.' : ',';
  std::vector<std::string_view> fields;
  // Empty fields are kept: "1:" gives {"1", ""}, and the empty one reads as 0.
  for (std::size_t from = 0;;) {
    const std::size_t at = number.find(sep, from);
    fields.push_back(
        number.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  // A single field, like "90", has nothing to carry into.
  if (fields.size() < 2) return std::nullopt;
  // Names of the fields as the reader takes them.
  std::vector<const char*> names = {"hours", "minutes", "seconds"};
  // Two fields are min:s under Seconds priority and h:min under Minutes; three fields are h:min:s
  // under both.
  if (fields.size() == 2)
    names = seconds ? std::vector<const char*>{"minutes", "seconds"}
                    : std::vector<const char*>{"hours", "minutes"};
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const long v = leadingInteger(fields[k]);
    const bool hours = std::string_view(names[k]) == "hours";
    const long limit = hours ? 24 : 60;
    // The first field may be any size ("99:59" under Seconds is 99 minutes, no finding), except
    // hours in a dated constant, which must stay below 24.
    if (k == 0 && !(hours && dated)) continue;  // the leading span may be any size
    // The limit is 24 for hours and 60 otherwise; the first field at or past it ends the search.
    if (v < limit) continue;
    TimeFinding f;
    f.message = "[" + std::string(text) + "] has " + std::to_string(v) + " in its " + names[k] +
                " field, beyond " + std::to_string(limit - 1) + ": it carries over into the " +
                (hours                                     ? "next day"
                 : std::string_view(names[k]) == "seconds" ? "minutes"
                                                           : "hours");
    // A dated constant gets no rewritten form, only the general hint.
    if (dated) {
      f.hint = "write the time of day with hours below 24 and minutes and seconds below 60";
      return f;
    }
    f.message += ", and the constant is " + compiler::formatReal(read.value) + " s";
    // The same span with every field in range, in the fields written.
    const long long hundredths = std::llround(std::fabs(read.value) * 100.0);
    const long long totalSeconds = hundredths / 100;
    const long cs = static_cast<long>(hundredths % 100);
    std::string out = negative ? "-" : "";
    // Three fields, or over an hour under Seconds priority, give h:mm:ss. "1:60" under Seconds is
    // 120 s and takes the min:ss branch: 2:00. "10.75" under Minutes takes the h.mm branch: 40500
    // / 3600 = 11 and 40500 / 60 % 60 = 15, giving 11.15.
    if (fields.size() == 3 || (seconds && totalSeconds >= 3600)) {
      out += std::to_string(totalSeconds / 3600) + sep + twoDigits(totalSeconds / 60 % 60) + sep +
             twoDigits(totalSeconds % 60);
    } else if (seconds) {
      out += std::to_string(totalSeconds / 60) + sep + twoDigits(totalSeconds % 60);
    } else {
      out += std::to_string(totalSeconds / 3600) + sep + twoDigits(totalSeconds / 60 % 60);
    }
    // Hundredths are shown only when there are some, after the mark chosen at 199.
    if (cs != 0) out += mark + twoDigits(cs);
    // The rewrite is offered only when the same reader takes it as a plain constant with exactly
    // the original value; otherwise the hint stays general.
    const compiler::TimeConstant again = reader.read(out);
    if (again.kind == compiler::TimeConstantKind::Plain && again.value == read.value) {
      f.hint = "write [" + out + "]";
    } else {
      f.hint = "write minutes and seconds below 60";
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace checker
