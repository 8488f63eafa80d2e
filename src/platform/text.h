// Small text helpers shared by every layer.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

/// The parts one after another, appended into one string reserved once.
/// Used where a literal would stand in front of a temporary string
/// (`"\"" + f() + "\""`): GCC 12 at -O3 inlines that as an insertion at the
/// front and warns falsely about overlapping copies (-Wrestrict). Never fails.
inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

/// `s` with the ASCII letters A-Z made lower case and every other byte as
/// it was, whatever the process's locale: names, header fields and unit
/// words compare this way. Never fails.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace platform
