// Printed forms of messages and values.
#include "pmxctl/output_format.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace pmxctl {

using platform::Item;

namespace {

// std::to_chars without a format or precision yields the shortest text that reads back to the same
// value, so 0.1 prints as "0.1" and 2.0 as "2".
template <typename T>
std::string shortest(T v) {
  // NaN and the infinities are matched first so they print as fixed words; any NaN prints as "nan"
  // whatever its sign bit.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

// The escaped text from platform::printableText goes between double quotes.
std::string quoted(const std::string& s) {
  return platform::concat({"\"", platform::printableText(s, true), "\""});
}

// Joins the quoted texts with single spaces and no leading or trailing space; an empty list gives
// an empty string, which the callers wrap as "l()" or "[]".
std::string quotedList(const std::vector<std::string>& l) {
  std::string out;
  for (std::size_t j = 0; j < l.size(); ++j) out.append(j ? " " : "").append(quoted(l[j]));
  return out;
}

}  // namespace

std::string formatReal(double v) {
  return shortest(v);
}
std::string formatReal32(float v) {
  return shortest(v);
}

// Each item gets a one-letter prefix for its kind (i, r, f, s, l) so a reader can tell an integer
// 5 from a real 5.
std::string describe(const platform::WireMessage& m) {
  std::string out = std::to_string(m.opcode) + " " + quoted(m.tag) + " " +
                    std::to_string(m.sender) + " " + formatReal(m.stamp) + " [";
  for (std::size_t k = 0; k < m.items.size(); ++k) {
    if (k) out += ' ';
    const auto& v = m.items[k].value;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out.append("i").append(std::to_string(*i));
    } else if (const auto* r = std::get_if<double>(&v)) {
      out.append("r").append(formatReal(*r));
    } else if (const auto* f = std::get_if<float>(&v)) {
      out.append("f").append(formatReal32(*f));
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      out.append("s").append(quoted(*t));
    } else {
      // Any value not matched above is read as a text list.
      out.append("l(").append(quotedList(std::get<std::vector<std::string>>(v))).append(")");
    }
  }
  return out + "]";
}

std::string formatValue(const Item& item) {
  const auto& v = item.value;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* r = std::get_if<double>(&v)) return formatReal(*r);
  if (const auto* f = std::get_if<float>(&v)) return formatReal32(*f);
  if (const auto* t = std::get_if<std::string>(&v)) return quoted(*t);
  // As in describe, any value not matched above is read as a text list.
  return platform::concat({"[", quotedList(std::get<std::vector<std::string>>(v)), "]"});
}

}  // namespace pmxctl
