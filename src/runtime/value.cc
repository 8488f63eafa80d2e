// Values and the language's conversions between texts and numbers.
#include "runtime/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace runtime {

// Every int32 fits a double exactly, so the real view is the integer itself.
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
  // 2.9 gives 2 and -2.9 gives -2; NaN, the infinities and reals beyond the 64-bit range give 0.
  r.intValue = truncateToInt32(v);
  return r;
}

Value Value::string(std::string_view text) {
  Value r;
  r.kind = ValueKind::kString;
  r.text.assign(text);
  // The integer view comes from the real reading, not from the text: "  -4.5" reads -4.5, which
  // truncates to -4.
  r.realValue = numericReading(text);
  r.intValue = truncateToInt32(r.realValue);
  return r;
}

std::string Value::describe() const {
  switch (kind) {
    case ValueKind::kInteger:
      return "int:" + formatInteger(intValue);
    case ValueKind::kReal:
      // Seventeen significant digits show the double as stored, so 2.9 appears as
      // 2.8999999999999999.
      return "real:" + formatGeneral(realValue, 17) + " (" + formatInteger(intValue) + ")";
    case ValueKind::kString:
      return "str:\"" + text + "\" (" + formatGeneral(realValue, 17) + ", " +
             formatInteger(intValue) + ")";
  }
  return "?";
}

std::string formatInteger(std::int32_t v) {
  return std::to_string(v);
}

std::string formatGeneral(double v, int precision) {
  // Clamping keeps the digit count small enough that "%.*g" output stays within the 96-byte
  // buffer.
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
      // Six digits as plain "%g" gives: 1234567.0 becomes "1.23457e+06", 0.5 stays "0.5".
      return formatGeneral(v.realValue, 6);
  }
  return {};
}

}  // namespace runtime
