// Values: what an expression evaluates to, what a script variable holds and
// what a command receives for each argument.
//
// Every Value carries an integer view and a real view at once, whatever its
// kind, so a consumer takes the view it needs (a condition the integer view,
// arithmetic the real view) without asking for the kind. All conversions of
// the language live in this one unit: the numeric reading of a text, the
// truncation of a real to the 32-bit integer view, and the "%d" / "%g" texts
// that names and output are built from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compiler/token.h"
#include "platform/protocol.h"

namespace runtime {

/// The kinds of a Value: the one kind the variable table and the model's
/// answers use too.
using platform::protocol::ValueKind;

struct Value {
  ValueKind kind = ValueKind::kInteger;
  std::int32_t intValue = 0;
  double realValue = 0.0;
  std::string text;  // only for kString; empty otherwise

  /// An integer value: the real view equals the integer.
  static Value integer(std::int32_t v);
  /// A real value: the integer view is `truncateToInt32(v)`.
  static Value real(double v);
  /// A string value with a copy of `text`; its numeric views come from the
  /// text's numeric reading (0 when it does not begin with a number).
  static Value string(std::string_view text);
  /// The zero value (integer 0) and the true value (integer 1).
  static Value zero() { return Value{}; }
  static Value truth() { return integer(1); }

  bool isString() const { return kind == ValueKind::kString; }

  /// A compact form for tests: `int:3`, `real:3.5 (3)`, `str:"12abc" (12, 12)`.
  std::string describe() const;
};

/// The leading decimal number of a text (see compiler/token.h).
using compiler::numericReading;

/// A real truncated toward zero and taken as a 32-bit signed integer (the low
/// 32 bits of the 64-bit truncation): 3000000000.0 gives -1294967296. NaN,
/// the infinities and reals beyond the 64-bit range give 0, as the
/// hardware's conversion yields its "integer indefinite" value whose low 32
/// bits are 0.
inline std::int32_t truncateToInt32(double v) {
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  const auto wide = static_cast<std::int64_t>(v);  // truncates toward zero
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

/// "%d" of an integer.
std::string formatInteger(std::int32_t v);
/// General notation with `precision` significant digits ("%.*g"): fixed
/// form, or exponent form when the decimal exponent is below -4 or not below
/// the precision; trailing zeros and a trailing decimal point dropped.
/// A precision below 1 counts as 1, as "%g" itself does with 0.
std::string formatGeneral(double v, int precision);

/// The text of a value as a variable name part: the text of a string, "%d"
/// of an integer, "%g" (six significant digits) of a real.
std::string nameText(const Value& v);

}  // namespace runtime
