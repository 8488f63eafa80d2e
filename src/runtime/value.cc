// Values and the language's conversions between texts and numbers.
#include "runtime/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace runtime {

Value Value::integer(std::int32_t v) {
  Value r;
  r.kind = ValueKind::kInteger;
  r.intValue = v;
  r.realValue = v;
  return r;
}

Value Value::real(double v) {
  Value r;
  r.kind = ValueKind::kReal;
  r.realValue = v;
  r.intValue = truncateToInt32(v);
  return r;
}

Value Value::string(std::string_view text) {
  Value r;
  r.kind = ValueKind::kString;
  r.text.assign(text);
  r.realValue = numericReading(text);
  r.intValue = truncateToInt32(r.realValue);
  return r;
}

std::string Value::describe() const {
  switch (kind) {
    case ValueKind::kInteger:
      return "int:" + formatInteger(intValue);
    case ValueKind::kReal:
      return "real:" + formatGeneral(realValue, 17) + " (" + formatInteger(intValue) + ")";
    case ValueKind::kString:
      return "str:\"" + text + "\" (" + formatGeneral(realValue, 17) + ", " +
             formatInteger(intValue) + ")";
  }
  return "?";
}

double numericReading(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < n && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  std::size_t end = i;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && isDigit(text[j])) {
      while (j < n && isDigit(text[j])) ++j;
      end = j;
    }
  }
  double v = 0.0;
  auto res = std::from_chars(text.data() + start, text.data() + end, v,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; the C
    // library's reading gives an infinity, a zero or a denormal, as the
    // platform always did. vrk never changes the C locale, so the point is
    // the decimal mark there too.
    std::string copy(text.substr(start, end - start));
    v = std::strtod(copy.c_str(), nullptr);
  }
  return negative ? -v : v;
}

std::int32_t truncateToInt32(double v) {
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  auto wide = static_cast<std::int64_t>(v);  // truncates toward zero
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

std::string formatInteger(std::int32_t v) { return std::to_string(v); }

std::string formatGeneral(double v, int precision) {
  if (precision < 1) precision = 1;
  if (precision > 60) precision = 60;  // beyond any double's digits
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*g", precision, v);
  return buf;
}

std::string nameText(const Value& v) {
  switch (v.kind) {
    case ValueKind::kString:
      return v.text;
    case ValueKind::kInteger:
      return formatInteger(v.intValue);
    case ValueKind::kReal:
      return formatGeneral(v.realValue, 6);
  }
  return {};
}

}  // namespace runtime
