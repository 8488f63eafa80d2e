// The argument shapes of the commands: how many arguments each takes and
// what each must be for the command to act. One table for the run phase
// (its dispatch does nothing, and says nothing, for a command whose
// arguments do not fit) and for the checker (which warns about the fits it
// can see before the run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "compiler/token.h"

namespace compiler {

/// What one argument must be.
enum class ArgShape : std::uint8_t {
  kAnyValue,       // any expression
  kModelVariable,  // written as a model variable `{name}`
  kVariable,       // written as a script variable or a `{name}`
  kPlainName,      // written as a plain name: a script variable or a message name
  kText,           // evaluates to a text
  kInteger,        // evaluates to an integer
  kPositive,       // evaluates to more than 0
};

/// How many arguments have a shape of their own; later ones are values.
inline constexpr std::size_t kShapedArgs = 4;
/// `CommandShape::maxArgs` for a command that takes any number.
inline constexpr std::uint8_t kAnyNumber = 255;

struct CommandShape {
  int command;  // the command number: the table is indexed by it
  std::uint8_t minArgs;
  std::uint8_t maxArgs;  // kAnyNumber: no limit
  ArgShape args[kShapedArgs];
  const char* usage;  // how to write the arguments, after the command word
};

/// By command number. `mramp` has `ramp`'s shape (its first value is the
/// table's, not a query's: see the dispatch).
// clang-format off
inline constexpr CommandShape kCommandShapes[] = {
    {kMessage, 0, kAnyNumber, {}, "(value, ...)"},
    {kGet,     1, 1,          {ArgShape::kVariable}, "(variable)"},
    {kWait,    1, kAnyNumber, {}, "(seconds) or wait(seconds, 1)"},
    {kRamp,    4, 4,          {ArgShape::kModelVariable, ArgShape::kAnyValue, ArgShape::kAnyValue,
                               ArgShape::kPositive}, "({variable}, end, duration, interval)"},
    {kSend,    1, kAnyNumber, {ArgShape::kPlainName}, "(message, items...)"},
    {kConsole, 0, kAnyNumber, {}, "()"},
    {kExecute, 1, 3,          {ArgShape::kText, ArgShape::kPlainName, ArgShape::kText},
                              "(\"script.vrk\", name, \"TAG\")"},
    {kObtain,  2, kAnyNumber, {ArgShape::kPlainName, ArgShape::kPlainName},
                              "(variable, message, items...)"},
    {kKill,    1, 1,          {ArgShape::kInteger}, "(n)"},
    {kMramp,   4, 4,          {ArgShape::kModelVariable, ArgShape::kAnyValue, ArgShape::kAnyValue,
                               ArgShape::kPositive}, "({variable}, end, duration, interval)"},
    {kAction,  1, 1,          {ArgShape::kText}, "(\"text\")"},
    {kSync,    0, kAnyNumber, {}, "()"},
};
// clang-format on

namespace detail {
constexpr bool shapesInCommandOrder() {
  for (std::size_t i = 0; i < std::size(kCommandShapes); ++i) {
    if (kCommandShapes[i].command != static_cast<int>(i)) return false;
  }
  return true;
}
}  // namespace detail
static_assert(std::size(kCommandShapes) == kCommandCount, "one shape per command word");
static_assert(detail::shapesInCommandOrder(), "shapes stand at their command's number");

/// The shape of a command by number; the caller has checked the number.
constexpr const CommandShape& commandShape(int command) {
  return kCommandShapes[static_cast<std::size_t>(command)];
}

/// The shape of argument `i` (0-based): kAnyValue past the shaped ones.
constexpr ArgShape argShape(const CommandShape& s, std::size_t i) {
  return i < kShapedArgs ? s.args[i] : ArgShape::kAnyValue;
}

/// Whether `n` arguments are a number the command takes.
constexpr bool countFits(const CommandShape& s, std::size_t n) {
  return n >= s.minArgs && (s.maxArgs == kAnyNumber || n <= s.maxArgs);
}

/// Whether an argument written as `token` (its expression's top token) fits
/// a shape about how it is written. Shapes about the value always fit here:
/// only the run (or a constant) can tell.
inline bool tokenFits(ArgShape shape, const Token& token) {
  switch (shape) {
    case ArgShape::kModelVariable:
      return token.kind == kModelName;
    case ArgShape::kVariable:
      return token.kind == kModelName || token.kind == kIdentifier;
    case ArgShape::kPlainName:
      return token.kind == kIdentifier;
    default:
      return true;
  }
}

}  // namespace compiler
