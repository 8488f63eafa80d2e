// Command lines of the peers and tools on GOptionContext.
//
// GOptionContext alone would read "-host" as -h -o -s -t, "-5" as an option,
// "--json=yes" as an unknown option and values in the locale's encoding. So
// the arguments are first read against the table the way these tools have
// always taken them (single-dash long options in any case, values in the
// next argument whatever they look like, negative numbers as arguments) and
// handed to GOptionContext in its own form: every option as "--name" or
// "--name=value", then "--" and the arguments. GOptionContext then calls
// each option's converter in order; raw bytes pass through unchanged.
#include "platform/options.h"

#include <glib.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/wire.h"

#ifndef VRK_VERSION
#define VRK_VERSION "unknown"
#endif

namespace platform {

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// One option as the command line gave it.
struct Occurrence {
  const Option* option;
  std::string written;  // as written, without "=VALUE"
  std::string value;    // "" for a flag
};

// What the converters need while GOptionContext runs.
struct ParseState {
  const CommandLineTable* table;
  std::vector<Occurrence>* occurrences;
  std::size_t next = 0;
};

bool isNegativeNumber(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
}

const Option* findOption(const CommandLineTable& table, const std::string& written) {
  for (const Option& o : table.options) {
    if (written.rfind("--", 0) == 0) {
      const char* name = written.c_str() + 2;
      if (o.singleDash ? strcasecmp(name, o.name.c_str()) == 0 : o.name == name) return &o;
    } else if (written.size() == 2 && o.shortName != 0 && written[1] == o.shortName) {
      return &o;
    } else if (o.singleDash && strcasecmp(written.c_str() + 1, o.name.c_str()) == 0) {
      return &o;
    }
  }
  return nullptr;
}

std::optional<long long> readInteger(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<double> readReal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Converts and stores one value; false (and the message) when it does not
// read or is out of range.
bool store(const CommandLineTable& table, const Occurrence& o, std::string& error) {
  const Option& opt = *o.option;
  auto refuse = [&] {
    error =
        fillMessage(opt.badMessage.empty() ? table.badValue : opt.badMessage, o.written, o.value);
    return false;
  };
  switch (opt.kind) {
    case OptionKind::kFlag:
      if (opt.onFlag) opt.onFlag();
      return true;
    case OptionKind::kText:
    case OptionKind::kSwitch:
      if (opt.accepts && !opt.accepts(o.value)) return refuse();
      if (opt.onText) opt.onText(o.value);
      return true;
    case OptionKind::kInteger: {
      const std::optional<long long> n = readInteger(o.value);
      if (!n || *n < opt.minInteger || *n > opt.maxInteger) return refuse();
      if (opt.onInteger) opt.onInteger(*n);
      return true;
    }
    case OptionKind::kReal: {
      const std::optional<double> v = readReal(o.value);
      if (!v) return refuse();
      // Written so that NaN fails every bound.
      if (opt.minReal && !(opt.minRealExclusive ? *v > *opt.minReal : *v >= *opt.minReal))
        return refuse();
      if (opt.maxReal && !(*v <= *opt.maxReal)) return refuse();
      if (opt.onReal) opt.onReal(*v);
      return true;
    }
  }
  return false;
}

gboolean convert(const gchar* /*name*/, const gchar* /*value*/, gpointer data, GError** error) {
  auto* state = static_cast<ParseState*>(data);
  // GOptionContext calls the converters in the order of the arguments, the
  // order the occurrences were recorded in.
  const Occurrence& o = (*state->occurrences)[state->next++];
  std::string why;
  if (store(*state->table, o, why)) return TRUE;
  g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, why.c_str());
  return FALSE;
}

// Reads the arguments against the table: which options were given, in
// order, with their values, and which arguments are not options. False with
// the error, or true with help or version set to stop there.
bool scan(const CommandLineTable& table, int argc, char* const* argv,
          std::vector<Occurrence>& found, ParsedArguments& out) {
  auto fail = [&](const std::string& text, const std::string& written,
                  const std::string& value = "") {
    out.error = fillMessage(text, written, value);
    return false;
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' ||
        (table.negativeNumbersAreArguments && isNegativeNumber(arg))) {
      out.arguments.push_back(std::move(arg));
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    const Option* option = findOption(table, arg);
    if (option == nullptr) {
      const bool help = arg == "-h" || arg == "--help";
      if (!help && arg != "--version") return fail(table.unknownOption, arg);
      if (inlineValue) return fail(table.takesNoValue, arg);
      // The options before it are still read: a value they refuse is the
      // answer, as it would be without --help.
      (help ? out.help : out.version) = true;
      out.arguments.clear();
      return true;
    }
    Occurrence o{option, arg, {}};
    if (option->kind == OptionKind::kFlag) {
      if (inlineValue) return fail(table.takesNoValue, arg);
    } else if (option->kind == OptionKind::kSwitch) {
      // The next argument is never a switch's value: it may be meant for
      // something else.
      o.value = inlineValue.value_or("true");
    } else {
      const std::string& missing =
          option->missingMessage.empty() ? table.needsValue : option->missingMessage;
      if (inlineValue) {
        o.value = std::move(*inlineValue);
      } else if (i + 1 < argc) {
        o.value = argv[++i];
      } else {
        return fail(missing, arg);
      }
      if (option->nonEmpty && o.value.empty()) return fail(missing, arg);
    }
    found.push_back(std::move(o));
  }
  return true;
}

}  // namespace

Option Option::flag(std::string name, std::string help, std::function<void()> on) {
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = OptionKind::kFlag;
  o.onFlag = std::move(on);
  return o;
}

Option Option::flag(std::string name, std::string help, bool* target) {
  return flag(std::move(name), std::move(help), [target] { *target = true; });
}

Option Option::text(std::string name, std::string valueName, std::string help,
                    std::function<void(const std::string&)> on) {
  Option o;
  o.name = std::move(name);
  o.valueName = std::move(valueName);
  o.help = std::move(help);
  o.kind = OptionKind::kText;
  o.onText = std::move(on);
  return o;
}

Option Option::text(std::string name, std::string valueName, std::string help,
                    std::string* target) {
  return text(std::move(name), std::move(valueName), std::move(help),
              [target](const std::string& v) { *target = v; });
}

Option Option::toggle(std::string name, std::string valueName, std::string help,
                      std::function<void(const std::string&)> on) {
  Option o = text(std::move(name), std::move(valueName), std::move(help), std::move(on));
  o.kind = OptionKind::kSwitch;
  return o;
}

Option Option::integer(std::string name, std::string valueName, std::string help,
                       std::function<void(long long)> on) {
  Option o;
  o.name = std::move(name);
  o.valueName = std::move(valueName);
  o.help = std::move(help);
  o.kind = OptionKind::kInteger;
  o.onInteger = std::move(on);
  return o;
}

Option Option::real(std::string name, std::string valueName, std::string help,
                    std::function<void(double)> on) {
  Option o;
  o.name = std::move(name);
  o.valueName = std::move(valueName);
  o.help = std::move(help);
  o.kind = OptionKind::kReal;
  o.onReal = std::move(on);
  return o;
}

std::vector<Option> networkOptions(std::optional<std::string>* host,
                                   std::optional<std::string>* instance,
                                   const std::string& serverHelp, const std::string& instanceHelp,
                                   bool allowEmpty) {
  Option h = Option::text("host", "H[:P]", serverHelp, [host](const std::string& v) {
               *host = v;
             }).alsoSingleDash();
  Option n = Option::text("instance", "P:N", instanceHelp, [instance](const std::string& v) {
               *instance = v;
             }).alsoSingleDash();
  h.nonEmpty = n.nonEmpty = !allowEmpty;
  return {std::move(h), std::move(n)};
}

std::string fillMessage(const std::string& text, const std::string& option,
                        const std::string& value) {
  std::string out = text;
  replaceAll(out, "{option}", option);
  replaceAll(out, "{value}", value);
  return out;
}

ParsedArguments parseArguments(const CommandLineTable& table, int argc, char* const* argv) {
  ParsedArguments out;
  std::vector<Occurrence> found;
  if (!scan(table, argc, argv, found, out)) {
    out.arguments.clear();
    return out;
  }

  // The same command line in GOptionContext's form.
  std::vector<std::string> normal{argc > 0 && argv[0] ? argv[0] : table.tool};
  for (const Occurrence& o : found) {
    normal.push_back("--" + o.option->name +
                     (o.option->kind == OptionKind::kFlag ? std::string() : "=" + o.value));
  }
  normal.push_back("--");
  for (const std::string& a : out.arguments) normal.push_back(a);
  std::vector<char*> args;
  for (std::string& a : normal) args.push_back(a.data());
  args.push_back(nullptr);

  ParseState state{&table, &found};
  std::vector<GOptionEntry> entries;
  for (const Option& o : table.options) {
    GOptionEntry e{};
    e.long_name = o.name.c_str();
    e.flags = G_OPTION_FLAG_FILENAME | (o.kind == OptionKind::kFlag ? G_OPTION_FLAG_NO_ARG : 0);
    e.arg = G_OPTION_ARG_CALLBACK;
    e.arg_data = reinterpret_cast<gpointer>(&convert);
    entries.push_back(e);
  }
  gchar** remaining = nullptr;
  entries.push_back(GOptionEntry{G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &remaining,
                                 nullptr, nullptr});
  entries.push_back(GOptionEntry{});

  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_help_enabled(context, FALSE);
  GOptionGroup* group = g_option_group_new("tool", "", "", &state, nullptr);
  g_option_group_add_entries(group, entries.data());
  g_option_context_set_main_group(context, group);
  int count = static_cast<int>(normal.size());
  char** vector = args.data();
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(context, &count, &vector, &error);
  g_option_context_free(context);

  out.arguments.clear();
  if (!parsed) {
    // A value refused before a --help is reported, as it would be after.
    out.help = out.version = false;
    out.error = error != nullptr ? error->message : "cannot read the command line";
    g_clear_error(&error);
  } else if (!out.help && !out.version) {
    for (gchar** a = remaining; a != nullptr && *a != nullptr; ++a) out.arguments.emplace_back(*a);
    out.ok = true;
  }
  g_strfreev(remaining);
  return out;
}

namespace {

std::string optionLabel(const Option& o) {
  std::string label;
  if (o.shortName != 0) label = std::string("-") + o.shortName + ", ";
  label += (o.singleDash ? "-" : "--") + o.name;
  if (o.kind == OptionKind::kSwitch) {
    label += "[=" + o.valueName + "]";
  } else if (o.kind != OptionKind::kFlag) {
    label += " " + o.valueName;
  }
  return label;
}

// One option's entry: the label, then the help wrapped under a column.
void appendEntry(std::string& out, const std::string& label, const std::string& help) {
  constexpr std::size_t kColumn = 24, kWidth = 79;
  std::string line = "  " + label;
  if (line.size() + 1 > kColumn) {
    out += line + "\n";
    line.clear();
  }
  line.resize(kColumn, ' ');
  std::size_t at = 0;
  bool first = true;
  while (at < help.size()) {
    std::size_t room = kWidth - kColumn, end = help.size();
    if (end - at > room) {
      end = help.rfind(' ', at + room);
      if (end == std::string::npos || end <= at) end = help.find(' ', at + room);
      if (end == std::string::npos) end = help.size();
    }
    if (!first) line.assign(kColumn, ' ');
    out += line + help.substr(at, end - at) + "\n";
    first = false;
    at = end;
    while (at < help.size() && help[at] == ' ') ++at;
  }
  if (first) out += line + "\n";
}

}  // namespace

std::string helpText(const CommandLineTable& table) {
  std::string out = table.usage;
  if (!table.description.empty()) out += "\n" + table.description;
  out += "\nOptions (a long option takes its value as --opt VALUE or --opt=VALUE):\n";
  for (const Option& o : table.options) appendEntry(out, optionLabel(o), o.help);
  appendEntry(out, "-h, --help", "show this text");
  appendEntry(out, "--version", "show the version");
  appendEntry(out, "--", "the arguments after it are not options");
  if (!table.footer.empty()) out += "\n" + table.footer;
  return out;
}

std::string versionText(const CommandLineTable& table) {
  return table.tool + " " + VRK_VERSION + "\n";
}

int reportUsageError(const CommandLineTable& table, const std::string& error) {
  // The error quotes what was written on the command line: escaped, so that
  // no control character reaches the terminal.
  std::string hint = table.hint;
  replaceAll(hint, "{tool}", table.tool);
  std::fprintf(stderr, "%s: %s\n%s\n", table.tool.c_str(), printableText(error).c_str(),
               hint.c_str());
  return table.usageExitCode;
}

}  // namespace platform
