// The state of the stand-in simulator: variables, simulation time, status,
// speed factor, snapshots and malfunctions, and the dynamics that move
// variables as time advances.
//
// Pure and single-threaded: nothing here knows about the network or the wall
// clock. The server decides when time advances (with the wall clock at a speed
// factor, or only by step messages) and holds a lock around every call.
#pragma once

#include "model/model_file.h"
#include "platform/wire.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

/// One variable as the simulation holds it: its declaration and current value.
struct Variable {
  VariableSpec definition;
  Value value;
};

class Simulation {
 public:
  /// Builds the state from a checked definition (loadModelFile): every
  /// variable at its initial value, time 0, status 1 (running), speed 1.
  explicit Simulation(const ModelDefinition& def);

  /// The model's name, as get_model and discovery give it; may be empty.
  const std::string& name() const { return name_; }
  /// Replaces the name (e.g. from --name). Never fails.
  void setName(std::string n) { name_ = std::move(n); }

  // --- time and status --------------------------------------------------
  /// Simulation time in seconds; 0 at start, moved only by advance().
  double time() const { return time_; }
  /// 0 frozen, any other value running.
  int status() const { return status_; }
  /// True while the status is not 0.
  bool running() const { return status_ != 0; }
  /// Sets any status; a non-zero one is also what `run` comes back to.
  void setStatus(int s);
  /// Freezes (status 0), remembering the running status for `run`.
  void freeze();
  /// Runs again with the status that was in force before the last freeze
  /// (1 when there was none).
  void run();
  /// Simulation seconds per wall-clock second.
  double speed() const { return speed_; }
  /// Sets the speed factor. False (and no change) for a value that is not
  /// finite, not above 0 or above kMaxSpeed.
  bool setSpeed(double factor);
  static constexpr double kMaxSpeed = 1.0e6;

  /// Advances simulation time by `seconds` and runs the dynamics over that
  /// span, whatever the status: this is the explicit step. Sub-steps are at
  /// most 0.1 s while one advance stays within kWorkPerAdvance variable
  /// updates, and longer beyond. Negative, zero or non-finite spans, spans
  /// above kMaxStep and spans that would carry the time beyond kMaxTime do
  /// nothing and answer false.
  bool advance(double seconds);
  static constexpr double kMaxStep = 1.0e8;       // seconds, about three years
  static constexpr double kMaxTime = 1.0e12;      // seconds
  static constexpr double kWorkPerAdvance = 2.0e4;  // variable updates, about 2 ms
  /// Advances by a span of wall-clock time: `wallSeconds * speed` while
  /// running, nothing while frozen. A span beyond kMaxStep is cut to it, and
  /// the time stops at kMaxTime.
  void advanceWall(double wallSeconds);
  /// The name of a variable whose dynamics gave a value that is not finite
  /// since the last call (it kept its value), or "" when none did.
  std::string takeDynamicsProblem();

  // --- variables ----------------------------------------------------------
  /// The variable a name refers to, or nullptr. Names ignore case; a suffix
  /// from "@V_unscaled" on is ignored (this model has no scaling); a sender
  /// tag prefix "XYZ|" is ignored when the whole name is not found.
  const Variable* find(std::string_view name) const;
  /// Number of variables (get_count).
  std::size_t variableCount() const { return vars_.size(); }
  /// All variables in file order.
  const std::vector<Variable>& variables() const { return vars_; }

  /// What setValue did.
  enum class SetResult { Applied, UnknownName, BadValue, TooLarge };
  /// Stores `item` into the named variable, converted to its type: numbers
  /// between integer and real (reals rounded to the nearest integer), text
  /// read as a number for numeric variables, numbers written as text for
  /// string variables, a single value as a one-element list. UnknownName when
  /// there is no such variable; BadValue (no change) when the item cannot be
  /// converted (text that is not a number, a non-finite number, a list into
  /// a scalar, an integer out of range). TooLarge (no change) when the value
  /// would take more than kMaxValueBytes, or all values together more than
  /// kMaxValuesBytes; a value that shrinks is always taken.
  SetResult setValue(std::string_view name, const platform::Item& item);
  /// Memory a value takes, as the limits count it: every text and every
  /// list element costs its length plus the size of a string, so a list of
  /// a million empty texts counts as the 32 MB it really takes.
  static std::size_t valueBytes(const Value& v);
  static constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;    // 1 MiB
  static constexpr std::size_t kMaxValuesBytes = std::size_t{64} << 20;  // 64 MiB
  /// Reads a text as a number: decimal only (no hex, no "inf" or "nan"),
  /// blanks and tabs around it allowed, nothing else (no embedded NUL);
  /// nullopt for anything else and for numbers beyond the double range.
  static std::optional<double> readNumber(std::string_view text);

  /// The value as one item in the variable's type (integer, real, text, or
  /// text list); nullopt for an unknown name.
  std::optional<platform::Item> valueItem(std::string_view name) const;
  /// The type code of the type query: 1 real, 5 integer, 12 string and text
  /// list; nullopt for an unknown name.
  std::optional<int> typeCode(std::string_view name) const;
  /// The value as a text list: a list variable's elements, a scalar as one
  /// element written as text; nullopt for an unknown name.
  std::optional<std::vector<std::string>> listValue(std::string_view name) const;

  // --- snapshots and malfunctions ---------------------------------------
  /// Stores the variables and the time under a name (replacing an older one).
  /// False (nothing stored) for a new name once kMaxSnapshots are kept, and
  /// for any snapshot that would make all of them take more than
  /// kMaxSnapshotBytes (names and values counted as valueBytes does): every
  /// snapshot copies the whole model, and peers choose the names.
  bool snapshot(const std::string& name);
  static constexpr std::size_t kMaxSnapshots = 1000;
  static constexpr std::size_t kMaxSnapshotBytes = std::size_t{256} << 20;  // 256 MiB
  /// How many snapshots are kept.
  std::size_t snapshotCount() const { return snapshots_.size(); }
  /// Brings back the variables and the time stored under a name; false (and
  /// no change) when there is no such snapshot. The status stays as it is.
  bool restore(const std::string& name);
  /// Switches a malfunction on. When the model has a real variable named
  /// "malf.<name>", it takes the severity, so dynamics can react to it.
  /// False (nothing changes) for a new name once kMaxMalfunctions are on or
  /// their names would take more than kMaxMalfunctionBytes together.
  bool setMalfunction(const std::string& name, double severity);
  static constexpr std::size_t kMaxMalfunctions = 1000;
  static constexpr std::size_t kMaxMalfunctionBytes = std::size_t{64} << 10;  // 64 KiB
  /// Switches a malfunction off ("malf.<name>" goes to 0). False when it was
  /// not on.
  bool clearMalfunction(const std::string& name);
  /// The malfunctions that are on, by name, with their severity.
  const std::map<std::string, double>& malfunctions() const { return malfunctions_; }

  /// A number written as text the way every reply does it: integers in
  /// decimal, reals in the shortest form that reads back exactly.
  static std::string formatNumber(double v);

 private:
  struct Snapshot {
    double time;
    std::vector<Value> values;
    std::size_t bytes;  // name and values, as the limit counts them
  };

  Variable* findMutable(std::string_view name);
  static SetResult convert(const Variable& var, const platform::Item& item, Value& out);
  int indexOf(std::string_view name) const;
  double numeric(int index) const;
  double operand(const Operand& o, int index) const;
  void step(double dt, double timeAfter);
  void clamp(Variable& v);

  std::string name_;
  std::vector<Variable> vars_;
  std::map<std::string, int> index_;          // lower-case name -> position
  std::vector<std::vector<int>> inputIndex_;  // per variable: rate inputs resolved
  std::vector<int> targetIndex_;              // per variable: lag target, -1 constant
  double time_ = 0.0;
  int status_ = 1;
  int lastRunStatus_ = 1;
  double speed_ = 1.0;
  std::map<std::string, Snapshot> snapshots_;
  std::map<std::string, double> malfunctions_;
  std::size_t valuesBytes_ = 0;       // all current values
  std::size_t snapshotBytes_ = 0;     // all snapshots
  std::size_t malfunctionBytes_ = 0;  // the names of those that are on
  int dynamicCount_ = 0;              // variables with dynamics
  std::string dynamicsProblem_;
};

}  // namespace model
