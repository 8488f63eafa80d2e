// What the checker says about time constants: the forms the compiler takes,
// and fields that carry over into the next unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compiler/time_constant.h"

namespace checker {

/// The hint for a time constant the compiler rejects: the accepted forms and
/// units, led by the rewrite when the text is a number with a unit the
/// reader does not take ("2 min", "120 sec", "2min", "1.5 hours" give
/// "write [2 m]; ..."). Never fails: any text gets at least the forms.
std::string badTimeConstantHint(std::string_view text);

/// The time constant a text means, as it may be written between brackets:
/// the text itself when the reader takes it, else its rewrite as in
/// badTimeConstantHint ("2 min" gives "2 m"); "" when neither reads.
std::string timeConstantFor(std::string_view text);

/// A finding about a time constant: its message and hint.
struct TimeFinding {
  std::string message;
  std::string hint;
};

/// A field of an accepted time constant beyond its range, which the reader
/// carries over into the next unit: minutes or seconds of 60 or more
/// ([1:60] is 2:00), hours of 24 or more in a dated constant. nullopt when
/// every field is in range or the reader rejects the text.
std::optional<TimeFinding> fieldBeyondRange(std::string_view text,
                                            compiler::ClockPriority priority);

}  // namespace checker
