#include "compiler/time_constant.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace compiler {
namespace {

constexpr int kMaxWords = 3;
constexpr std::size_t kMaxWordLength = 29;
constexpr std::size_t npos = std::string_view::npos;

constexpr TimeConstant kInvalid{};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDateSeparator(char c) { return c == '-' || c == '/'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the leading digits of `s` as a whole number. A double holds it so that
// a long run of digits (a word may have 29) cannot overflow; the range checks
// that follow then reject it.
double leadingNumber(std::string_view s) {
  double v = 0;
  for (char c : s) {
    if (!isDigit(c)) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Index of the first table name that `word` begins with, ignoring case, or -1.
// Prefix matching lets Monday and December stand for Mon and Dec.
template <std::size_t N>
int lookUp(std::string_view word, const std::string_view (&table)[N]) {
  for (std::size_t row = 0; row < N; ++row) {
    std::string_view name = table[row];
    if (word.size() < name.size()) continue;
    std::size_t i = 0;
    while (i < name.size() && lower(word[i]) == lower(name[i])) ++i;
    if (i == name.size()) return static_cast<int>(row);
  }
  return -1;
}

constexpr std::string_view kDayWords[] = {"Sun", "Mon", "Tue", "Wed",  "Thu",
                                          "Fri", "Sat", "Today", "Idag"};
constexpr int kFirstTodayWord = 7;
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Applies a day[-month[-year]] word to `tm` (which holds today). The parts are
// split at "-" or "/"; anything after a number or name up to the next
// separator is ignored, as in 24th-December-2005. False when the word is bad.
bool applyDate(std::string_view word, std::tm& tm) {
  std::string_view parts[3];
  int count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size() && !isDateSeparator(word[i])) continue;
    if (count == 3) return false;  // a third separator
    parts[count++] = word.substr(start, i - start);
    start = i + 1;
  }

  double day = leadingNumber(parts[0]);
  if (day < 1 || day > 31) return false;
  tm.tm_mday = static_cast<int>(day);

  if (count >= 2) {
    std::string_view m = parts[1];
    if (!m.empty() && isDigit(m[0])) {
      double month = leadingNumber(m);
      if (month < 1 || month > 12) return false;
      tm.tm_mon = static_cast<int>(month) - 1;
    } else {
      int month = lookUp(m, kMonths);
      if (month < 0) return false;
      tm.tm_mon = month;
    }
  }
  if (count == 3) {
    std::string_view y = parts[2];
    if (y.empty() || !isDigit(y[0])) return false;
    double year = leadingNumber(y);
    if (year < 50) year += 2000;
    else if (year <= 1900) year += 1900;
    if (year - 1900 > INT_MAX) return false;  // beyond what the calendar holds
    tm.tm_year = static_cast<int>(year - 1900);
  }
  return true;
}

std::time_t systemNow() { return std::time(nullptr); }

}  // namespace

ClockPriority clockPriorityFrom(const char* value) {
  if (value != nullptr && lower(value[0]) == 'm' && lower(value[1]) == 'i' && lower(value[2]) == 'n')
    return ClockPriority::Minutes;
  return ClockPriority::Seconds;
}

TimeConstantReader::TimeConstantReader(ClockPriority priority, Clock now)
    : priority_(priority), now_(now ? std::move(now) : Clock(systemNow)) {}

TimeConstant TimeConstantReader::read(std::string_view text) const {
  // Words.
  std::string_view words[kMaxWords];
  int count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (count == kMaxWords || i - start > kMaxWordLength) return kInvalid;
    words[count++] = text.substr(start, i - start);
  }
  if (count == 0) return kInvalid;

  // Kind, number text and unit word. A one-character second word is a unit;
  // anything longer means the first word was a date or day.
  const std::string_view first = words[0];
  bool negative = false;
  bool dated = false;
  std::string_view number;
  std::string_view unitWord;
  if (first[0] == '-') {
    if (count == 3 || (count == 2 && words[1].size() > 1)) return kInvalid;
    negative = true;
    number = first.substr(1);
    if (count == 2) unitWord = words[1];
  } else if (first.find_first_of("-/") != npos) {
    if (count == 1) return kInvalid;
    dated = true;
    number = words[1];
    if (count == 3) unitWord = words[2];
  } else if (count == 3 || (count == 2 && words[1].size() > 1)) {
    dated = true;
    number = words[1];
    if (count == 3) unitWord = words[2];
  } else {
    number = first;
    if (count == 2) unitWord = words[1];
  }

  // In minutes priority "." separates hours from minutes unless the writer
  // used ":", so the decimal mark becomes ",".
  const bool minutes = priority_ == ClockPriority::Minutes;
  const bool colonForm = !minutes || number.find(':') != npos;
  const char separator = colonForm ? ':' : '.';
  const char decimalMark = colonForm ? '.' : ',';

  std::size_t separators[2] = {0, 0};
  int separatorCount = 0;
  std::size_t decimal = npos;
  char attachedUnit = 0;
  std::size_t digitsEnd = number.size();
  for (std::size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    if (c == separator) {
      if (decimal != npos || separatorCount == 2) return kInvalid;
      separators[separatorCount++] = i;
    } else if (c == decimalMark) {
      if (decimal != npos || (minutes && separatorCount < 2)) return kInvalid;
      decimal = i;
    } else if (isDigit(c)) {
      // accepted
    } else if (i + 1 == number.size()) {
      attachedUnit = c;
      digitsEnd = i;
    } else {
      return kInvalid;
    }
  }

  // Fields; each must begin with a digit.
  auto field = [&](std::size_t from, double& out) {
    if (from >= number.size() || !isDigit(number[from])) return false;
    out = leadingNumber(number.substr(from));
    return true;
  };
  double hours = 0, mins = 0, secs = 0;
  if (separatorCount == 2) {
    if (!field(0, hours) || !field(separators[0] + 1, mins) || !field(separators[1] + 1, secs))
      return kInvalid;
    if (hours > 999) return kInvalid;
  } else if (separatorCount == 1) {
    double& a = minutes ? hours : mins;
    double& b = minutes ? mins : secs;
    if (!field(0, a) || !field(separators[0] + 1, b)) return kInvalid;
  } else if (decimal != 0) {
    if (!field(0, minutes ? mins : secs)) return kInvalid;
  }

  // The fraction is cut to whole hundredths straight from its first two
  // digits, so that .29 stays 29 hundredths instead of losing one to binary
  // rounding of 0.29 * 100.
  int hundredths = 0;
  if (decimal != npos) {
    const std::size_t d = decimal + 1;
    if (d >= digitsEnd) return kInvalid;  // mark without a digit after it
    hundredths = 10 * (number[d] - '0');
    if (d + 1 < digitsEnd) hundredths += number[d + 1] - '0';
  }
  double value = secs + 60 * (mins + 60 * hours) + hundredths / 100.0;
  if (negative) value = -value;

  // Unit: the bare number, fraction included, counts in hours, minutes or
  // seconds. In minutes priority `value` already holds minutes * 60.
  char unit = attachedUnit;
  if (!unitWord.empty()) {
    if (attachedUnit != 0) return kInvalid;
    unit = unitWord[0];
  }
  if (unit != 0) {
    if (separatorCount != 0) return kInvalid;
    switch (unit) {
      case 'H': case 'h': case 'T': case 't':
        value *= minutes ? 60 : 3600;
        break;
      case 'M': case 'm':
        if (!minutes) value *= 60;
        break;
      case 'S': case 's':
        if (minutes) value /= 60;
        break;
      default:
        return kInvalid;
    }
  }
  if (!dated) return {TimeConstantKind::Plain, value};

  // Date: today's local date, changed by the first word, at 00:00:00 with the
  // daylight-saving state of this moment; mktime normalises out-of-range days
  // (31 April becomes 1 May).
  const std::time_t now = now_();
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return kInvalid;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  if (isDigit(first[0])) {
    if (!applyDate(first, tm)) return kInvalid;
  } else {
    if (first.find_first_of("-/") != npos) return kInvalid;
    const int day = lookUp(first, kDayWords);
    if (day < 0) return kInvalid;
    if (day < kFirstTodayWord) tm.tm_mday += (day - tm.tm_wday + 7) % 7;
  }
  // The time of day is a local wall-clock time on that date: let mktime work
  // out the date's own daylight-saving state (and that of the hour itself on a
  // day the clocks change) instead of borrowing today's, which would put a
  // winter date read in summer an hour early.
  const double whole = std::floor(value);
  // A time of day beyond a thousand centuries lies outside the calendar's
  // range anyway; stop it before the conversions below overflow.
  if (!(whole < 1e12)) return kInvalid;
  long long wall = static_cast<long long>(whole);
  tm.tm_mday += static_cast<int>(wall / 86400);
  wall %= 86400;
  // Give the calendar fields in range: mktime adds out-of-range seconds as a
  // plain offset, which would cross a clock change instead of naming the hour.
  tm.tm_hour = static_cast<int>(wall / 3600);
  tm.tm_min = static_cast<int>(wall / 60 % 60);
  tm.tm_sec = static_cast<int>(wall % 60);
  tm.tm_isdst = -1;
  // mktime answers -1 both for an error and for the moment one second before
  // the epoch (a local time in 1970 east of UTC); only an error leaves the
  // weekday it does not fill in.
  tm.tm_wday = -1;
  const std::time_t moment = std::mktime(&tm);
  // Dates before 1970 and beyond the calendar's range are rejected.
  if ((moment == static_cast<std::time_t>(-1) && tm.tm_wday == -1) || tm.tm_year < 70) {
    return kInvalid;
  }
  return {TimeConstantKind::Dated, static_cast<double>(moment) + (value - whole)};
}

TimeConstant readTimeConstant(std::string_view text) {
  // The priority is settled once per process, on first use.
  static const TimeConstantReader reader(clockPriorityFrom(std::getenv("CLOCK_PRIORITY")));
  return reader.read(text);
}

}  // namespace compiler
