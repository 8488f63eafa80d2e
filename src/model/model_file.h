// The model file: which variables a stand-in simulator has, their types,
// initial values and optional simple dynamics.
//
// A model file is TOML. It is written by script authors, so every mistake is
// reported with its file, line and column, and unknown keys are errors rather
// than silently ignored (a misspelt "vlaue" must not give a variable of 0).
// docs/model.md describes the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace model {

/// The four kinds of model variable.
enum class VarType { Integer, Real, String, TextList };

/// A variable's value; the alternative always matches its VarType.
using Value = std::variant<std::int64_t, double, std::string, std::vector<std::string>>;

/// Name of a type as the model file writes it ("integer", "real", "string", "list").
const char* typeName(VarType t);

/// A number that is either a constant or read from another variable.
struct Operand {
  std::string variable;  // empty: use `constant`
  double constant = 0.0;
};

/// Optional behaviour of a real variable over simulation time.
struct Dynamics {
  enum class Kind { None, Lag, Rate, Sine };
  Kind kind = Kind::None;
  // lag: first-order approach to `target` with time constant `tau` seconds.
  Operand target;
  double tau = 0.0;
  // rate: d/dt = rate + sum of gain * variable.
  double rate = 0.0;
  std::vector<std::pair<std::string, double>> inputs;
  // sine: offset + amplitude * sin(2 pi t / period + phase).
  double amplitude = 0.0;
  double period = 0.0;
  double offset = 0.0;
  double phaseDegrees = 0.0;
};

/// One variable as the model file declares it.
struct VariableSpec {
  std::string name;
  VarType type = VarType::Real;
  Value initial;
  std::optional<double> min;  // limits applied after each dynamics update
  std::optional<double> max;
  std::string unit;  // for readers and displays only ("" for none)
  Dynamics dynamics;
  int line = 0;  // where it was declared, for later messages
};

/// A whole model file.
struct ModelDefinition {
  std::string name;         // "" when the file does not give one
  std::string description;
  std::vector<VariableSpec> variables;
};

/// The outcome of loading: a model, or one error message of the form
/// "FILE:LINE:COLUMN: what is wrong" (without line when none is known).
struct LoadResult {
  std::optional<ModelDefinition> model;
  std::string error;
};

/// Reads and checks a model file. Failure (unreadable file, TOML syntax,
/// unknown or ill-typed keys, duplicate names, dynamics that refer to unknown
/// or non-numeric variables) gives no model and the error text.
LoadResult loadModelFile(const std::string& path);

/// The same for text already in memory; `sourceName` is used in messages.
LoadResult parseModelText(std::string_view text, std::string_view sourceName);

}  // namespace model
