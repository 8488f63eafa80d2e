// libFuzzer target for the model-file reader.
//
// Every input is read as a model file. The reader must give either a model or
// one located error, never both, never neither, and never throw. A model it
// accepts must keep the promises the simulation relies on: valid, unique
// names, values of the declared type, finite numbers, limits in order with
// the initial value inside them, dynamics only on reals with positive time
// constants, and references only to numeric variables that exist. Finally the
// model is written back as TOML and read again, which must give the same
// model: what the reader took is what the file meant, and a model it accepts
// can always be written out and loaded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "model/model_file.h"

namespace {

using model::Dynamics;
using model::ModelDefinition;
using model::VariableSpec;
using model::VarType;

constexpr std::string_view kSource = "fuzz.toml";

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "model_file_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string real(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", v);  // exact
  return b;
}

// Everything the simulation sees of a model, in one text; lines where things
// were declared are left out, since writing the model back moves them.
std::string describe(const ModelDefinition& def) {
  std::string out = "name " + def.name + "\ndescription " + def.description + "\n";
  for (const VariableSpec& v : def.variables) {
    out += "var " + v.name + " " + model::typeName(v.type) + " = ";
    switch (v.initial.index()) {
      case 0: out += std::to_string(std::get<0>(v.initial)); break;
      case 1: out += real(std::get<1>(v.initial)); break;
      case 2: out += "\"" + std::get<2>(v.initial) + "\""; break;
      default:
        for (const auto& s : std::get<3>(v.initial)) out += "[" + s + "]";
    }
    if (v.min) out += " min " + real(*v.min);
    if (v.max) out += " max " + real(*v.max);
    const Dynamics& d = v.dynamics;
    switch (d.kind) {
      case Dynamics::Kind::None: break;
      case Dynamics::Kind::Lag:
        out += " lag to " + (d.target.variable.empty() ? real(d.target.constant) : "{" + d.target.variable + "}") +
               " tau " + real(d.tau);
        break;
      case Dynamics::Kind::Rate:
        out += " rate " + real(d.rate);
        for (const auto& [name, gain] : d.inputs) out += " + {" + name + "}*" + real(gain);
        break;
      case Dynamics::Kind::Sine:
        out += " sine " + real(d.amplitude) + " " + real(d.period) + " " + real(d.offset) + " " +
               real(d.phaseDegrees);
        break;
    }
    out += "\n";
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void checkModel(const ModelDefinition& def) {
  const std::string text = describe(def);
  auto require = [&](bool holds, const char* what) {
    if (!holds) fault(what, text);
  };
  std::map<std::string, const VariableSpec*> byName;
  for (const VariableSpec& v : def.variables) {
    require(!v.name.empty(), "a variable has no name");
    for (unsigned char c : v.name) {
      require(c > ' ' && c != 0x7f && std::string_view("@|<>{}").find(static_cast<char>(c)) == std::string_view::npos,
              "a variable name holds a character that scripts or the protocol give a meaning");
    }
    require(byName.emplace(lower(v.name), &v).second, "two variables share a name");
    const std::size_t index[] = {0, 1, 2, 3};
    require(v.initial.index() == index[static_cast<int>(v.type)], "a value does not have its variable's type");
    const bool numeric = v.type == VarType::Integer || v.type == VarType::Real;
    require(numeric || (!v.min && !v.max), "limits on a variable that is not a number");
    require((!v.min || std::isfinite(*v.min)) && (!v.max || std::isfinite(*v.max)), "a limit is not finite");
    require(!v.min || !v.max || *v.min <= *v.max, "min is above max");
    if (numeric) {
      const double start = v.type == VarType::Integer ? static_cast<double>(std::get<0>(v.initial))
                                                      : std::get<1>(v.initial);
      require(std::isfinite(start), "an initial value is not finite");
      require((!v.min || start >= *v.min) && (!v.max || start <= *v.max), "an initial value is outside its limits");
    }
    const Dynamics& d = v.dynamics;
    require(d.kind == Dynamics::Kind::None || v.type == VarType::Real, "dynamics on a variable that is not real");
    for (double x : {d.target.constant, d.tau, d.rate, d.amplitude, d.period, d.offset, d.phaseDegrees}) {
      require(std::isfinite(x), "a dynamics constant is not finite");
    }
    for (const auto& in : d.inputs) require(std::isfinite(in.second), "an input gain is not finite");
    require(d.kind != Dynamics::Kind::Lag || d.tau > 0, "a lag without a positive time constant");
    require(d.kind != Dynamics::Kind::Sine || d.period > 0, "a sine without a positive period");
  }
  auto numericVariable = [&](const std::string& name) {
    auto it = byName.find(lower(name));
    return it != byName.end() && (it->second->type == VarType::Integer || it->second->type == VarType::Real);
  };
  for (const VariableSpec& v : def.variables) {
    if (!v.dynamics.target.variable.empty()) {
      require(numericVariable(v.dynamics.target.variable), "a lag follows what is not a numeric variable");
    }
    for (const auto& in : v.dynamics.inputs) {
      require(numericVariable(in.first), "a rate reads what is not a numeric variable");
    }
  }
}

// A TOML basic string: quotes, backslashes and controls escaped; the reader
// has already checked that the rest is valid UTF-8.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A TOML float that reads back as exactly `v`.
std::string tomlReal(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  std::string s = b;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string writeBack(const ModelDefinition& def) {
  std::string out = "name = " + quoted(def.name) + "\ndescription = " + quoted(def.description) + "\n";
  for (const VariableSpec& v : def.variables) {
    out += "\n[[variable]]\nname = " + quoted(v.name) + "\ntype = " + quoted(model::typeName(v.type)) + "\nvalue = ";
    switch (v.initial.index()) {
      case 0: out += std::to_string(std::get<0>(v.initial)); break;
      case 1: out += tomlReal(std::get<1>(v.initial)); break;
      case 2: out += quoted(std::get<2>(v.initial)); break;
      default: {
        out += "[";
        for (const auto& s : std::get<3>(v.initial)) out += quoted(s) + ", ";
        out += "]";
      }
    }
    out += "\n";
    if (v.min) out += "min = " + tomlReal(*v.min) + "\n";
    if (v.max) out += "max = " + tomlReal(*v.max) + "\n";
    const Dynamics& d = v.dynamics;
    switch (d.kind) {
      case Dynamics::Kind::None: break;
      case Dynamics::Kind::Lag:
        out += "dynamics = { kind = \"lag\", target = " +
               (d.target.variable.empty() ? tomlReal(d.target.constant) : quoted(d.target.variable)) +
               ", tau = " + tomlReal(d.tau) + " }\n";
        break;
      case Dynamics::Kind::Rate: {
        out += "dynamics = { kind = \"rate\", rate = " + tomlReal(d.rate) + ", inputs = {";
        const char* sep = " ";
        for (const auto& [name, gain] : d.inputs) {
          out += sep + quoted(name) + " = " + tomlReal(gain);
          sep = ", ";
        }
        out += " } }\n";
        break;
      }
      case Dynamics::Kind::Sine:
        out += "dynamics = { kind = \"sine\", amplitude = " + tomlReal(d.amplitude) +
               ", period = " + tomlReal(d.period) + ", offset = " + tomlReal(d.offset) +
               ", phase = " + tomlReal(d.phaseDegrees) + " }\n";
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const model::LoadResult r = model::parseModelText(text, kSource);
  if (r.model.has_value() == !r.error.empty()) {
    fault("a load must give a model or an error", r.error.empty() ? "(neither)" : r.error);
  }
  if (!r.model) {
    if (!r.error.starts_with(std::string(kSource) + ":")) fault("an error does not name its file", r.error);
    return 0;
  }
  checkModel(*r.model);
  const std::string written = writeBack(*r.model);
  const model::LoadResult again = model::parseModelText(written, kSource);
  if (!again.model) fault("a model written back does not load", again.error + "\n" + written);
  const std::string first = describe(*r.model);
  const std::string second = describe(*again.model);
  if (first != second) fault("a model written back reads differently", first + "---\n" + second);
  return 0;
}
