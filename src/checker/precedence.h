// Operator chains that the language groups differently from school
// arithmetic: its binary levels run + before - and * before /, each left to
// right, so `a - b + c` is `a - (b + c)` and `a / b * c` is `a / (b * c)`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "checker/source_scan.h"

namespace checker {

struct ChainFinding {
  std::size_t offset = 0;  // the operator whose right side grows: the "-" or "/"
  std::string written;     // the chain as written
  std::string reading;     // the chain with the brackets the language puts in
};

/// Surprising chains among items [begin, end) of a scan (an expression, with
/// its brackets balanced). `source` is the scanned text. A chain already
/// bracketed as it is read is not reported.
std::vector<ChainFinding> findSurprisingChains(std::string_view source,
                                               const std::vector<ScanItem>& items,
                                               std::size_t begin, std::size_t end);

}  // namespace checker
