/*
 * Checks the values one statement writes. ValueChecker runs two checks in turn. assignment
 * compares a model variable's type from options.modelTypes with what the value certainly holds.
 * timeArguments flags a text constant where a command or block takes seconds. Findings carry byte
 * spans taken from the scan's items, so they point at the expression as written. The free helpers
 * strip sender tags, spot run-time names and decide when an expression is surely a number.
 */
#include "checker/value_checks.h"

#include <charconv>
#include <optional>

#include "checker/time_hints.h"
#include "compiler/expr_tree.h"
#include "compiler/token.h"
#include "platform/text.h"

namespace checker {

using compiler::ExprNode;
using compiler::Token;

// Drops everything up to and including the first '|': "ABC|nosuch" gives "nosuch"; a name without
// '|' is returned whole.
std::string withoutSenderTag(const std::string& written) {
  std::string name = written;
  if (auto bar = name.find('|'); bar != std::string::npos) name.erase(0, bar + 1);
  return name;
}

// Any '<' marks the name as built at run time, and such names are never looked up in the model
// types.
bool builtAtRunTime(const std::string& name) {
  return name.find('<') != std::string::npos;
}

namespace {

// A function call is matched by kind, the function opcode, and the index lookupFunction gives for
// the name.
bool isFunction(const ExprNode* n, const char* name) {
  return n->token.kind == compiler::kCompiled && n->token.opCode == compiler::kOpFunction &&
         n->token.index == compiler::lookupFunction(name);
}

}  // namespace

// Any compiled node counts as a number (an operation, a comparison or a function call) except a
// getenv call; a variable or model name does not.
bool certainlyNumber(const ExprNode* n) {
  const int k = n->token.kind;
  if (k == compiler::kIntegerConstant || k == compiler::kRealConstant) return true;
  return k == compiler::kCompiled && !isFunction(n, "getenv");
}

// Follows the nextArg chain from the root of the statement's first expression tree; a statement
// with no tree gives an empty list.
std::vector<const ExprNode*> arguments(const compiler::Statement& s) {
  std::vector<const ExprNode*> args;
  const compiler::ExprTree* t = s.at(0);
  for (const ExprNode* n = t ? t->root.get() : nullptr; n; n = n->nextArg.get()) {
    args.push_back(n);
  }
  return args;
}

namespace {

class ValueChecker {
 public:
  // Only references and a view are kept, so the source, scan and options must outlive the checker.
  ValueChecker(std::string_view src, const SourceScan& scan, const CheckOptions& opt)
      : src_(src), scan_(scan), opt_(opt) {}

  // The findings are moved out, so each ValueChecker gives its findings once; valueChecks builds a
  // fresh one for each call.
  std::vector<SpanFinding> run(const compiler::Statement& s, const ScanStatement& st) {
    assignment(s, st);
    timeArguments(s, st);
    return std::move(out_);
  }

 private:
  // A finding spans from the start of its first item to the end of its last, as byte offsets in
  // the source.
  void found(std::size_t first, std::size_t last, std::string message, std::string hint) {
    out_.push_back(
        {scan_.items[first].begin, scan_.items[last].end, std::move(message), std::move(hint)});
  }

  // Item range [first, last] of argument `k` of a statement (0-based, split
  // at the commas outside brackets); false when there is no such argument.
  bool argumentItems(const ScanStatement& st, std::size_t k, std::size_t& first,
                     std::size_t& last) const {
    // depth counts brackets, so a comma inside "(...)" does not split arguments; line-end items
    // are skipped.
    std::size_t arg = 0, depth = 0;
    bool found = false;
    for (std::size_t i = st.argsBegin; i < st.argsEnd && i < scan_.items.size(); ++i) {
      const ScanItem& it = scan_.items[i];
      if (it.lineEnd) continue;
      const int kind = it.token.kind;
      if (kind == compiler::kComma && depth == 0) {
        // Returns at the comma that closes argument k; an empty argument, such as the middle of
        // "a,,b", was never found and gives false.
        if (arg == k) return found;
        ++arg;
        continue;
      }
      if (kind == compiler::kOpenBracket) ++depth;
      if (kind == compiler::kCloseBracket && depth > 0) --depth;
      if (arg == k) {
        if (!found) first = i;
        last = i;
        found = true;
      }
    }
    return found;
  }
  // The source bytes of the items, blanks and all, so messages quote the expression as written.
  std::string itemsText(std::size_t first, std::size_t last) const {
    return std::string(
        src_.substr(scan_.items[first].begin, scan_.items[last].end - scan_.items[first].begin));
  }

  enum class Held { kUnknown, kNumber, kText };

  // "7", "-2.5", "1e3": a text that is nothing but a number.
  static bool isWholeNumber(const std::string& text) {
    // The whole text must parse as a double: "7", "-2.5" and "1e3" do, but "7 ", " 7" and "+7" do
    // not, and neither does "".
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
  }

  // No types are known without opt_.modelTypes. The key is the name without its sender tag,
  // lowered, and a run-time name is never looked up.
  std::optional<ModelType> modelType(const std::string& written) const {
    if (!opt_.modelTypes) return std::nullopt;
    std::string lower = withoutSenderTag(written);
    if (builtAtRunTime(lower)) return std::nullopt;
    compiler::lowerAscii(lower);
    const auto it = opt_.modelTypes->find(lower);
    if (it == opt_.modelTypes->end()) return std::nullopt;
    return it->second;
  }
  // Only a single expression node is judged; a list of arguments, a node that is not surely a
  // number, or an untyped model name gives kUnknown, and kUnknown never produces a finding.
  Held held(const ExprNode* n) const {
    if (!n || n->nextArg) return Held::kUnknown;
    if (n->token.kind == compiler::kTextConstant) return Held::kText;
    if (certainlyNumber(n)) return Held::kNumber;
    if (n->token.kind == compiler::kModelName) {
      if (std::optional<ModelType> t = modelType(n->token.text)) {
        return *t == ModelType::kText ? Held::kText : Held::kNumber;
      }
    }
    return Held::kUnknown;
  }
  static const char* typeWords(ModelType t) {
    switch (t) {
      case ModelType::kInteger:
        return "an integer variable";
      case ModelType::kReal:
        return "a real variable";
      case ModelType::kText:
        return "a text variable";
    }
    return "";
  }

  // A model variable is sent what it is assigned in its own type: a number
  // reaches a text variable as the text of its printed digits, a text
  // reaches a number variable as the number it begins with. Both are legal
  // and both are most often a slip.
  void assignment(const compiler::Statement& s, const ScanStatement& st) {
    // Only assignments whose head is a model name are checked.
    if (s.head.kind != compiler::kModelName || !st.assignment) return;
    const std::optional<ModelType> target = modelType(s.head.text);
    const compiler::ExprTree* tree = s.at(0);
    // An untyped target, a missing tree or an empty item range gives no finding.
    if (!target || !tree || st.argsBegin >= st.argsEnd) return;
    const ExprNode* value = tree->root.get();
    const Held what = held(value);
    // The finding covers the whole expression after "=": in "{mode} = 2" it starts at the "2",
    // column 10.
    const std::size_t first = st.argsBegin, last = st.argsEnd - 1;
    const std::string name = platform::concat({"{", withoutSenderTag(s.head.text), "}"});
    const std::string where = typeWords(*target) + std::string(" in ") + opt_.modelNamesFrom;
    const std::string written = itemsText(first, last);
    // The quoting hint is given only for a numeric constant without '[': "{mode} = 2" gets {mode}
    // = "2". Any other number gets the general hint.
    if (*target == ModelType::kText && what == Held::kNumber) {
      const bool constant = value->token.kind == compiler::kIntegerConstant ||
                            value->token.kind == compiler::kRealConstant;
      found(first, last,
            "a number written to " + name + ", " + where + ", arrives as the text of its printed digits",
            constant && written.find('[') == std::string::npos
                ? "write the text in quotes: " + name + " = \"" + written + "\""
                : "a text variable takes a text in quotes or a variable that holds one");
    } else if (*target != ModelType::kText && what == Held::kText) {
      // For a text constant the message shows the value that arrives. An integer target truncates
      // it: a text beginning "3.7" arrives as 3. A real target is printed with formatReal.
      const bool constant = value->token.kind == compiler::kTextConstant;
      std::string arrives = "the number it begins with (0 when none)";
      std::string hint = "write a number, or check that the right variable is named";
      if (constant) {
        const double n = compiler::numericReading(value->token.text);
        arrives = *target == ModelType::kInteger ? std::to_string(static_cast<long long>(n))
                                                 : compiler::formatReal(n);
        // Only a text that is wholly a number is suggested without quotes; "2 kg" keeps the
        // general hint.
        if (isWholeNumber(value->token.text)) {
          hint = "write the number without quotes: " + name + " = " + value->token.text;
        }
      }
      found(first, last,
            (constant ? "the text " + written : "the text of " + written) + " written to " + name +
                ", " + where + ", arrives as " + arrives,
            hint);
    }
  }

  // Commands and blocks that take seconds read a text as the number it
  // begins with: wait("2 m") waits 2 s.
  void timeArguments(const compiler::Statement& s, const ScanStatement& st) {
    const std::vector<const ExprNode*> a = arguments(s);
    // Argument k is checked only when it is a text constant that takes exactly one scan item, so
    // the span is that quoted text.
    auto check = [&](std::size_t k, const std::string& word, const std::string& takes) {
      std::size_t first = 0, last = 0;
      if (k >= a.size() || a[k]->token.kind != compiler::kTextConstant) return;
      if (!argumentItems(st, k, first, last) || first != last) return;
      const std::string& text = a[k]->token.text;
      const std::string constant = timeConstantFor(text);
      // The message quotes the number the text is read as. The hint, in order: unquote a whole
      // number; else give the forms when no time constant is found; else give the bracketed
      // constant, as wait("2 min") gets [2 m].
      found(first, last,
            "'" + word + "' takes " + takes + ", not a text: \"" + text + "\" is read as " +
                compiler::formatReal(compiler::numericReading(text)) + " s",
            isWholeNumber(text) ? "write the number without quotes: " + text
            : constant.empty()  ? "write the seconds as a number; " + badTimeConstantHint("")
                                : "write the time constant without quotes: [" + constant + "]");
    };
    const Token& h = s.head;
    // Commands are call words with opCode 0; ramp and mramp have their third and fourth arguments
    // (0-based 2 and 3) checked.
    if (h.kind == compiler::kCallWord && h.opCode == 0) {
      const std::string word = compiler::commandWords[h.index];
      if (h.index == compiler::kWait) check(0, word, "seconds");
      if (h.index == compiler::kRamp || h.index == compiler::kMramp) {
        check(2, word, "its duration in seconds");
        check(3, word, "its interval in seconds");
      }
      // A command never reaches the keyword checks below.
      return;
    }
    // at, after and every are checked on their first argument.
    const int k = compiler::keywordOf(h);
    if (k == compiler::kAt) check(0, "at", "a time in seconds");
    if (k == compiler::kAfter) check(0, "after", "a delay in seconds");
    if (k == compiler::kEvery) check(0, "every", "a period in seconds");
  }

  std::string_view src_;
  const SourceScan& scan_;
  const CheckOptions& opt_;
  std::vector<SpanFinding> out_;
};

}  // namespace

std::vector<SpanFinding> valueChecks(std::string_view source, const SourceScan& scan,
                                     const compiler::Statement& s, const ScanStatement& st,
                                     const CheckOptions& options) {
  return ValueChecker(source, scan, options).run(s, st);
}

}  // namespace checker
