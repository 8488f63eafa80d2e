// Loading and checking model files with toml++.
#include "model/model_file.h"

#include <toml++/toml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/bounded_file.h"
#include "platform/text.h"

namespace model {

// Gives each type the first spelling that the "type" key accepts; "?" is reached only for a value
// outside the four enumerators.
const char* typeName(VarType t) {
  switch (t) {
    case VarType::Integer: return "integer";
    case VarType::Real: return "real";
    case VarType::String: return "string";
    case VarType::TextList: return "list";
  }
  return "?";
}

namespace {

// Thrown inside the loader only; loadModelFile turns it into LoadResult.
struct LoadError {
  toml::source_position where;
  std::string what;
};

// Locates the error at the start of the node's source region; being noreturn, it can end branches
// that would otherwise have to return a value, as in number() and initialValue().
[[noreturn]] void fail(const toml::node& at, std::string what) {
  throw LoadError{at.source().begin, std::move(what)};
}

[[noreturn]] void failAt(const toml::source_region& at, std::string what) {
  throw LoadError{at.begin, std::move(what)};
}

// TOML integers and floats are both accepted, so "min = 0" and "min = 0.0" both give 0.0;
// booleans, strings and tables fail with "<what> must be a number".
double number(const toml::node& n, const std::string& what) {
  double v;
  if (auto i = n.as_integer()) {
    v = static_cast<double>(i->get());
  } else if (auto f = n.as_floating_point()) {
    v = f->get();
  } else {
    fail(n, what + " must be a number");
  }
  // inf and nan are legal TOML but would poison every later computation.
  if (!std::isfinite(v)) fail(n, what + " must be a finite number");
  return v;
}

std::string text(const toml::node& n, const std::string& what) {
  auto s = n.as_string();
  if (!s) fail(n, what + " must be a string");
  return s->get();
}

// Keys that the loader does not know are mistakes: reporting them catches
// misspellings that would otherwise fall back to defaults without a word.
void rejectUnknownKeys(const toml::table& t, std::initializer_list<std::string_view> known,
                       const std::string& where) {
  // The first key not in `known` fails at that key's own position, and the message lists the known
  // keys in the order given. For example, "vlaue" in a variable table gives: unknown key "vlaue"
  // in a [[variable]] table (known: name, type, value, ...).
  for (auto&& [key, node] : t) {
    bool ok = false;
    for (auto k : known) ok = ok || key.str() == k;
    if (!ok) {
      std::string list;
      for (auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      failAt(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + where +
                               " (known: " + list + ")");
    }
  }
}

// Names travel inside braces in scripts, and the protocol uses "@" suffixes
// and "XYZ|" prefixes; a name holding those characters could never be reached.
bool validName(const std::string& name) {
  // Rejects the empty name, every byte up to and including space, DEL and the six listed
  // characters; bytes from 0x80 up pass, so UTF-8 letters are allowed in names.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '@' || c == '|' || c == '<' || c == '>' || c == '{' ||
        c == '}') {
      return false;
    }
  }
  return true;
}

// One Loader per file: load() calls variable() once per [[variable]] table in file order, and each
// call appends exactly one entry to positions_, so positions_[i] belongs to def.variables[i].
class Loader {
 public:
  ModelDefinition load(const toml::table& root) {
    // The root may hold only these three keys; name and description are optional, while at least
    // one [[variable]] table is required.
    rejectUnknownKeys(root, {"name", "description", "variable"}, "the model file");
    ModelDefinition def;
    if (auto n = root.get("name")) def.name = text(*n, "name");
    if (auto n = root.get("description")) def.description = text(*n, "description");
    const toml::node* vars = root.get("variable");
    if (!vars) {
      throw LoadError{{}, "no variables: declare each one in a [[variable]] table"};
    }
    auto arr = vars->as_array();
    // Once this check passes, every element is a table, which is what keeps the *n.as_table()
    // below from being null.
    if (!arr || !arr->is_array_of_tables()) fail(*vars, "\"variable\" must be [[variable]] tables");
    std::map<std::string, std::size_t> byName;
    for (const toml::node& n : *arr) {
      VariableSpec v = variable(*n.as_table());
      auto [it, fresh] = byName.emplace(platform::asciiLower(v.name), def.variables.size());
      if (!fresh) {
        fail(n, "variable \"" + v.name + "\" is declared twice (names ignore case; first at line " +
                    std::to_string(def.variables[it->second].line) + ")");
      }
      def.variables.push_back(std::move(v));
    }
    // References are checked after all variables are known so that the file
    // can be written in any order.
    for (const auto& v : def.variables) {
      // Resolves a reference through byName, ignoring case, and accepts only Integer or Real
      // targets; errors are located at the dynamics of the referring variable, not at the variable
      // it names.
      auto check = [&](const std::string& ref, const toml::source_position& at) {
        auto it = byName.find(platform::asciiLower(ref));
        if (it == byName.end()) {
          throw LoadError{at, "variable \"" + v.name + "\": dynamics refer to unknown variable \"" +
                                  ref + "\""};
        }
        VarType t = def.variables[it->second].type;
        if (t != VarType::Integer && t != VarType::Real) {
          throw LoadError{at, "variable \"" + v.name + "\": dynamics refer to \"" + ref +
                                  "\", which is a " + typeName(t) + ", not a number"};
        }
      };
      // The offset of v within def.variables; it indexes positions_ correctly because both vectors
      // were filled in the same order.
      toml::source_position at = positions_[&v - def.variables.data()];
      if (!v.dynamics.target.variable.empty()) check(v.dynamics.target.variable, at);
      for (const auto& in : v.dynamics.inputs) check(in.first, at);
    }
    return def;
  }

 private:
  std::vector<toml::source_position> positions_;  // of each variable's dynamics

  // The order of steps matters: the type must be known before the limits and dynamics are checked,
  // and the initial value before the limit check and before a sine's default offset.
  VariableSpec variable(const toml::table& t) {
    rejectUnknownKeys(t, {"name", "type", "value", "min", "max", "dynamics", "unit", "description"},
                      "a [[variable]] table");
    VariableSpec v;
    v.line = static_cast<int>(t.source().begin.line);
    const toml::node* nameNode = t.get("name");
    if (!nameNode) fail(t, "a [[variable]] table has no name");
    v.name = text(*nameNode, "name");
    if (!validName(v.name)) {
      fail(*nameNode, "invalid variable name \"" + v.name +
                          "\" (no blanks, control characters or any of @ | < > { })");
    }
    const std::string who = "variable \"" + v.name + "\": ";
    if (auto n = t.get("unit")) v.unit = text(*n, who + "unit");
    if (auto n = t.get("description")) text(*n, who + "description");

    const toml::node* value = t.get("value");
    // An explicit type wins over the value's own TOML type, so type = "real" with value = 7 gives
    // the Real 7.0 through initialValue's number(). Without a type, the type is inferred from the
    // value: integer, float, string or array, in that order.
    if (auto n = t.get("type")) {
      std::string ty = text(*n, who + "type");
      if (ty == "integer" || ty == "int") v.type = VarType::Integer;
      else if (ty == "real" || ty == "float") v.type = VarType::Real;
      else if (ty == "string" || ty == "text") v.type = VarType::String;
      else if (ty == "list" || ty == "textlist") v.type = VarType::TextList;
      else fail(*n, who + "unknown type \"" + ty + "\" (use integer, real, string or list)");
    } else if (!value) {
      fail(t, who + "needs a type or a value");
    } else if (value->is_integer()) {
      v.type = VarType::Integer;
    } else if (value->is_floating_point()) {
      v.type = VarType::Real;
    } else if (value->is_string()) {
      v.type = VarType::String;
    } else if (value->is_array()) {
      v.type = VarType::TextList;
    } else {
      fail(*value, who + "value must be an integer, a real, a string or a list of strings");
    }
    v.initial = initialValue(v, value, who);

    // Both limits are handled by one loop; each is read as a double even for an integer variable,
    // and a limit on a string or list variable is an error.
    for (auto [key, slot] : {std::pair{"min", &v.min}, std::pair{"max", &v.max}}) {
      if (auto n = t.get(key)) {
        if (v.type != VarType::Integer && v.type != VarType::Real) {
          fail(*n, who + key + " applies only to integer and real variables");
        }
        *slot = number(*n, who + key);
      }
    }
    // Equal limits are accepted; only min above max is refused.
    if (v.min && v.max && *v.min > *v.max) fail(t, who + "min is above max");
    // Strings and lists give 0.0 here, but they cannot have limits at this point, so the range
    // check only ever applies to numbers.
    double start = v.type == VarType::Integer ? static_cast<double>(std::get<std::int64_t>(v.initial))
                   : v.type == VarType::Real  ? std::get<double>(v.initial)
                                              : 0.0;
    if ((v.min && start < *v.min) || (v.max && start > *v.max)) {
      // The error is located at the value when one is written; otherwise it is located at the
      // table, because the default of 0 can itself lie outside min..max.
      fail(value ? *value : static_cast<const toml::node&>(t), who + "initial value is outside min..max");
    }

    // The table's start is the default position; dynamics replace it, so a bad reference is
    // reported on the dynamics line.
    positions_.push_back(t.source().begin);
    if (auto n = t.get("dynamics")) {
      positions_.back() = n->source().begin;
      // Dynamics need a Real, and an inferred type counts: value = 1 makes an Integer, so dynamics
      // on it fail.
      if (v.type != VarType::Real) fail(*n, who + "dynamics need a real variable");
      auto dt = n->as_table();
      if (!dt) fail(*n, who + "dynamics must be a table, e.g. { kind = \"lag\", ... }");
      v.dynamics = dynamics(*dt, std::get<double>(v.initial), who);
    }
    return v;
  }

  // Without a value the defaults are 0, 0.0, "" and an empty list. With a value it must match the
  // type, except that Real also takes an integer; Integer refuses 5.0 and "5". Because fail()
  // never returns, no case falls through to the next. The final return is reached only for a type
  // outside the enum.
  Value initialValue(const VariableSpec& v, const toml::node* n, const std::string& who) {
    switch (v.type) {
      case VarType::Integer:
        if (!n) return std::int64_t{0};
        if (auto i = n->as_integer()) return i->get();
        fail(*n, who + "value must be an integer (write 5, not 5.0 or \"5\")");
      case VarType::Real:
        if (!n) return 0.0;
        return number(*n, who + "value");
      case VarType::String:
        if (!n) return std::string();
        return text(*n, who + "value");
      case VarType::TextList: {
        std::vector<std::string> list;
        if (!n) return list;
        auto arr = n->as_array();
        if (!arr) fail(*n, who + "value must be a list of strings, e.g. [\"a\", \"b\"]");
        // The first element that is not a string fails at that element.
        for (const toml::node& e : *arr) list.push_back(text(e, who + "every list element"));
        return list;
      }
    }
    return std::int64_t{0};
  }

  // The kind is read first because each kind allows different keys; for example, "tau" is unknown
  // in rate dynamics.
  Dynamics dynamics(const toml::table& t, double initial, const std::string& who) {
    Dynamics d;
    const toml::node* kindNode = t.get("kind");
    if (!kindNode) fail(t, who + "dynamics need a kind (lag, rate or sine)");
    std::string kind = text(*kindNode, who + "dynamics kind");
    // A missing key is reported at the dynamics table, e.g. "lag dynamics need target".
    auto required = [&](const char* key) -> const toml::node& {
      const toml::node* n = t.get(key);
      if (!n) fail(t, who + kind + " dynamics need " + key);
      return *n;
    };
    if (kind == "lag") {
      rejectUnknownKeys(t, {"kind", "target", "tau"}, "lag dynamics");
      const toml::node& target = required("target");
      // A string target names a variable, which load() checks once all variables are known; any
      // other target must be a finite number.
      if (target.is_string()) {
        d.target.variable = target.as_string()->get();
        // An empty name would read as "no variable" and quietly follow 0.
        if (d.target.variable.empty()) fail(target, who + "target must be a number or a variable name, not \"\"");
      } else {
        d.target.constant = number(target, who + "target");
      }
      d.tau = number(required("tau"), who + "tau");
      // Only a tau strictly above 0 passes.
      if (d.tau <= 0) fail(*t.get("tau"), who + "tau must be above 0 seconds");
      d.kind = Dynamics::Kind::Lag;
    } else if (kind == "rate") {
      rejectUnknownKeys(t, {"kind", "rate", "inputs"}, "rate dynamics");
      // At least one of rate and inputs is needed; whichever is left out stays 0 or empty.
      if (!t.get("rate") && !t.get("inputs")) fail(t, who + "rate dynamics need rate or inputs");
      if (auto n = t.get("rate")) d.rate = number(*n, who + "rate");
      if (auto n = t.get("inputs")) {
        auto in = n->as_table();
        if (!in) fail(*n, who + "inputs must be a table of variable = gain, e.g. { \"pump.speed\" = 0.5 }");
        // Input names are kept as written and in table order; load() resolves them ignoring case,
        // so "Flow" reaches "flow".
        for (auto&& [key, gain] : *in) {
          d.inputs.emplace_back(std::string(key.str()), number(gain, who + "input gain"));
        }
      }
      d.kind = Dynamics::Kind::Rate;
    } else if (kind == "sine") {
      rejectUnknownKeys(t, {"kind", "amplitude", "period", "offset", "phase"}, "sine dynamics");
      d.amplitude = number(required("amplitude"), who + "amplitude");
      d.period = number(required("period"), who + "period");
      if (d.period <= 0) fail(*t.get("period"), who + "period must be above 0 seconds");
      // Without an offset the sine swings around the variable's initial value.
      d.offset = initial;
      if (auto n = t.get("offset")) d.offset = number(*n, who + "offset");
      if (auto n = t.get("phase")) d.phaseDegrees = number(*n, who + "phase");
      d.kind = Dynamics::Kind::Sine;
    } else {
      fail(*kindNode, who + "unknown dynamics kind \"" + kind + "\" (use lag, rate or sine)");
    }
    return d;
  }
};

// Gives "FILE:LINE:COLUMN: what". The line is left out when it is 0 and the column when it is 0,
// so an error with no position reads "FILE: what".
std::string located(std::string_view source, const toml::source_position& at, const std::string& what) {
  std::string out(source);
  if (at.line > 0) {
    out += ":" + std::to_string(at.line);
    if (at.column > 0) out += ":" + std::to_string(at.column);
  }
  return out + ": " + what;
}

}  // namespace

// Only TOML parse errors and LoadError become error text, and both leave model empty; on success
// the error stays "".
LoadResult parseModelText(std::string_view text, std::string_view sourceName) {
  LoadResult r;
  try {
    toml::table root = toml::parse(text, sourceName);
    r.model = Loader().load(root);
  } catch (const toml::parse_error& e) {
    r.error = located(sourceName, e.source().begin, std::string(e.description()));
  } catch (const LoadError& e) {
    r.error = located(sourceName, e.where, e.what);
  }
  return r;
}

// The file is read with a size limit, and each refusal is turned into its own message.
LoadResult loadModelFile(const std::string& path) {
  // A FIFO or a device is refused at once, not read for ever, and a file far
  // larger than any model is not loaded.
  platform::BoundedFile file =
      platform::readBoundedFile(path, platform::kMaxModelFileBytes, "model file");
  switch (file.refusal) {
    case platform::FileRefusal::kNone:
      return parseModelText(file.text, path);
    case platform::FileRefusal::kNotRegular:
      return LoadResult{std::nullopt, path + ": " + file.reason + ", not a model file"};
    case platform::FileRefusal::kTooLarge:
      return LoadResult{std::nullopt, file.describe(path)};
    case platform::FileRefusal::kCannotOpen:
    // Both cases share the generic message, which is what a nonexistent path yields.
    case platform::FileRefusal::kReadError:
      break;
  }
  return LoadResult{std::nullopt, path + ": cannot read the model file"};
}

}  // namespace model
