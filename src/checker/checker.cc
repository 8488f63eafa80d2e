// vrk-check's rules. The verdict is always the compiler's own: the checker
// compiles with compileSource, exactly as `vrk -parse` does, and only adds
// positions and warnings from its own reading of the source.
#include "checker/checker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "checker/precedence.h"
#include "checker/source_scan.h"
#include "compiler/compile_driver.h"
#include "compiler/diagnostics.h"
#include "compiler/program.h"
#include "compiler/time_constant.h"
#include "tools/schedule_converter.h"

namespace checker {

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kNote: return "note";
  }
  return "?";
}

namespace {

using compiler::ExprNode;
using compiler::Token;

// The name the model knows: a sender tag `XYZ|` travels beside it, not in it.
std::string withoutSenderTag(const std::string& written) {
  std::string name = written;
  if (auto bar = name.find('|'); bar != std::string::npos) name.erase(0, bar + 1);
  return name;
}

// `{pump<i>.speed}` names a different variable on each use.
bool builtAtRunTime(const std::string& name) { return name.find('<') != std::string::npos; }

// A finding before filtering: `statementLine` is the line the compiler gives
// the statement it belongs to, so that a finding inside the statement the
// compiler rejects can explain that error instead.
struct Finding {
  Diagnostic d;
  int statementLine = 0;
  bool explainsError = false;  // a comment that changed what the statement reads
};

class Checker {
 public:
  Checker(std::string_view src, const std::string& file, const CheckOptions& opt)
      : src_(src), file_(file), opt_(opt), scan_(scanSource(src)), lines_(src) {}

  std::vector<Diagnostic> run() {
    compiler::Diagnostics diag(nullptr);
    compiler::CompileContext ctx{diag};
    std::unique_ptr<compiler::Program> program = compiler::compileSource(src_, ctx);

    commentChecks();
    elseIfChecks();
    chainChecks();
    modelNameChecks();
    if (opt_.strict) timeChecks();
    if (program) programChecks(*program);

    std::vector<Diagnostic> out;
    if (diag.failed()) {
      const int line = diag.lastErrorLine();
      Diagnostic e = make(line, errorColumn(line, diag.lastErrorCode()), Severity::kError,
                          diag.lastErrorMessage(), errorHint(diag.lastErrorCode()));
      for (const Finding& f : findings_) {
        if (f.explainsError && f.statementLine == line) {
          e.hint = f.d.message + "; " + f.d.hint;
          break;
        }
      }
      out.push_back(e);
      for (Finding& f : findings_) {
        if (f.d.line < line && f.statementLine < line) out.push_back(std::move(f.d));
      }
    } else {
      for (Finding& f : findings_) out.push_back(std::move(f.d));
    }
    std::stable_sort(out.begin(), out.end(), [](const Diagnostic& a, const Diagnostic& b) {
      return a.line != b.line ? a.line < b.line : a.col < b.col;
    });
    return out;
  }

 private:
  Diagnostic make(int line, int col, Severity sev, std::string message, std::string hint) const {
    return Diagnostic{file_, line, col, sev, std::move(message), std::move(hint)};
  }
  void add(std::size_t offset, int statementLine, Severity sev, std::string message,
           std::string hint, bool explainsError = false) {
    findings_.push_back({make(lines_.line(offset), lines_.column(offset), sev, std::move(message),
                              std::move(hint)),
                         statementLine, explainsError});
  }
  int lineOf(std::size_t item) const { return lines_.line(scan_.items[item].begin); }
  std::string itemText(std::size_t item) const {
    const ScanItem& it = scan_.items[item];
    return std::string(src_.substr(it.begin, it.end - it.begin));
  }
  // The statement whose tokens surround item `i` (a comment before item i).
  const ScanStatement* statementAround(std::size_t i) const {
    // Statements are in source order and do not overlap.
    auto it = std::upper_bound(scan_.statements.begin(), scan_.statements.end(), i,
                               [](std::size_t v, const ScanStatement& s) { return v <= s.first; });
    if (it == scan_.statements.begin()) return nullptr;
    --it;
    return (it->first < i && i <= it->last) ? &*it : nullptr;
  }

  // --- comments -----------------------------------------------------------

  static bool wantsOperand(const Token& t) {
    return t.kind == compiler::kOperator || t.kind == compiler::kOpenBracket ||
           t.kind == compiler::kComma || t.kind == compiler::kEquals ||
           t.kind == compiler::kCallWord || t.kind == compiler::kKeyword;
  }
  static bool endsOperand(const Token& t) {
    return t.kind == compiler::kIdentifier || t.kind == compiler::kModelName ||
           t.kind == compiler::kIntegerConstant || t.kind == compiler::kRealConstant ||
           t.kind == compiler::kTextConstant || t.kind == compiler::kCloseBracket;
  }

  void commentChecks() {
    for (const ScanComment& c : scan_.comments) {
      if (c.nextItem == 0) continue;
      const ScanStatement* s = statementAround(c.nextItem);
      const Token& before = scan_.items[c.nextItem - 1].token;
      const int line = lines_.line(c.begin);
      const int stmtLine = s ? lineOf(s->head) : line;
      if (c.bang && s && wantsOperand(before)) {
        std::string msg = "'!' starts a comment here, not a negation: the rest of line " +
                          std::to_string(line) + " is ignored";
        if (c.endsLine && c.nextItem < scan_.items.size()) {
          msg += " and line " + std::to_string(lineOf(c.nextItem)) + " is joined to the statement";
        }
        add(c.begin, stmtLine, Severity::kWarning, msg,
            "for 'not x' write (x == 0); '!' is only an operator in '!='", true);
        continue;
      }
      if (!s || !c.endsLine || c.nextItem >= scan_.items.size() || s->broken) {
        if (s && s->broken && c.endsLine && c.nextItem <= s->last) {
          add(c.begin, stmtLine, Severity::kWarning,
              "the comment on line " + std::to_string(line) + " swallows its line end: line " +
                  std::to_string(lineOf(c.nextItem)) + " is joined to the statement",
              "a comment never ends a statement; put it on a line of its own", true);
        }
        continue;
      }
      // Only a statement that could have ended before the comment is joined by
      // surprise; one left open by an operator or a bracket is meant to go on.
      if (!s->assignment || !endsOperand(before)) continue;
      int depth = 0;
      for (std::size_t k = s->argsBegin; k < c.nextItem; ++k) {
        const Token& t = scan_.items[k].token;
        depth += t.kind == compiler::kOpenBracket ? 1 : t.kind == compiler::kCloseBracket ? -1 : 0;
      }
      if (depth != 0) continue;
      add(c.begin, stmtLine, Severity::kWarning,
          "the comment on line " + std::to_string(line) + " swallows its line end: line " +
              std::to_string(lineOf(c.nextItem)) + " is joined to the statement",
          "a comment never ends a statement; put it on a line of its own", true);
    }
  }

  // --- else if -------------------------------------------------------------

  void elseIfChecks() {
    for (std::size_t i = 0; i + 1 < scan_.statements.size(); ++i) {
      const ScanStatement& e = scan_.statements[i];
      const ScanStatement& n = scan_.statements[i + 1];
      if (compiler::keywordOf(scan_.items[e.head].token) != compiler::kElse) continue;
      if (compiler::keywordOf(scan_.items[n.head].token) != compiler::kIf) continue;
      if (lineOf(n.head) != lineOf(e.head)) continue;
      add(scan_.items[e.head].begin, lineOf(e.head), Severity::kWarning,
          "'else if' is 'else' with the one-line body 'if (...)', which ends at the line end and "
          "guards nothing: the lines below it run whenever the else branch runs",
          "write 'elseif (...)'");
    }
  }

  // --- precedence ----------------------------------------------------------

  void chainChecks() {
    for (const ScanStatement& s : scan_.statements) {
      if (s.broken) continue;
      for (const ChainFinding& f : findSurprisingChains(src_, scan_.items, s.argsBegin, s.argsEnd)) {
        add(f.offset, lineOf(s.head), Severity::kWarning,
            "'" + f.written + "' is read as '" + f.reading + "'",
            "the language applies + before - and * before /; write brackets to say which is meant");
      }
    }
  }

  // --- model names ---------------------------------------------------------

  void modelNameChecks() {
    if (!opt_.modelNames) return;
    for (std::size_t i = 0; i < scan_.items.size(); ++i) {
      const ScanItem& it = scan_.items[i];
      if (it.lineEnd || it.token.kind != compiler::kModelName) continue;
      const std::string name = withoutSenderTag(it.token.text);
      if (builtAtRunTime(name)) {
        add(it.begin, lineOf(i), Severity::kNote,
            "{" + it.token.text + "} is built at run time and not checked against the model", "");
        continue;
      }
      std::string lower = name;
      compiler::lowerAscii(lower);
      if (opt_.modelNames->count(lower)) continue;
      add(it.begin, lineOf(i), Severity::kWarning,
          "model variable {" + name + "} is not in " + opt_.modelNamesFrom,
          "check the spelling; unknown names read as 0 and writes to them are lost");
    }
  }

  // --- time constants --------------------------------------------------------

  static std::string reading(const compiler::TimeConstant& t) {
    if (t.kind == compiler::TimeConstantKind::Invalid) return "rejected";
    return compiler::formatReal(t.value) + " s";
  }

  void timeChecks() {
    using compiler::ClockPriority;
    using compiler::TimeConstantKind;
    using compiler::TimeConstantReader;
    // Two days that differ in weekday, month day and month.
    const TimeConstantReader secA(ClockPriority::Seconds, [] { return std::time_t{1700000000}; });
    const TimeConstantReader secB(ClockPriority::Seconds, [] { return std::time_t{1710000000}; });
    const TimeConstantReader minA(ClockPriority::Minutes, [] { return std::time_t{1700000000}; });
    for (std::size_t i = 0; i < scan_.items.size(); ++i) {
      const ScanItem& it = scan_.items[i];
      if (it.lineEnd || it.token.kind != compiler::kRealConstant || !it.token.hasText) continue;
      const std::string& text = it.token.text;
      compiler::TimeConstant a = secA.read(text), b = secB.read(text), m = minA.read(text);
      if (a.kind == TimeConstantKind::Invalid) continue;
      if (a.kind == TimeConstantKind::Dated && a.value != b.value) {
        add(it.begin, lineOf(i), Severity::kWarning,
            "[" + text + "] depends on the day the script is compiled",
            "write the full date when the moment must not move");
      } else if (m.kind != a.kind || m.value != a.value) {
        add(it.begin, lineOf(i), Severity::kWarning,
            "[" + text + "] depends on CLOCK_PRIORITY: " + reading(a) + " with seconds priority, " +
                reading(m) + " with minutes priority",
            "write a unit ([90 s], [90 m]) or all three fields ([0:01:30])");
      }
    }
  }

  // --- the linked program ------------------------------------------------------

  static std::vector<const ExprNode*> arguments(const compiler::Statement& s) {
    std::vector<const ExprNode*> args;
    const compiler::ExprTree* t = s.at(0);
    for (const ExprNode* n = t ? t->root.get() : nullptr; n; n = n->nextArg.get()) {
      args.push_back(n);
    }
    return args;
  }
  static bool isFunction(const ExprNode* n, const char* name) {
    return n->token.kind == compiler::kCompiled && n->token.opCode == compiler::kOpFunction &&
           n->token.index == compiler::lookupFunction(name);
  }
  // Certainly a number at run time: a numeric constant, or arithmetic and
  // functions, which always give reals (getenv gives text).
  static bool certainlyNumber(const ExprNode* n) {
    const int k = n->token.kind;
    if (k == compiler::kIntegerConstant || k == compiler::kRealConstant) return true;
    return k == compiler::kCompiled && !isFunction(n, "getenv");
  }
  // Certainly not an integer: a real or text constant, binary arithmetic,
  // comparisons and functions.
  static bool certainlyNotInteger(const ExprNode* n) {
    const int k = n->token.kind;
    if (k == compiler::kRealConstant || k == compiler::kTextConstant) return true;
    if (k != compiler::kCompiled) return false;
    const bool unary = !n->left && n->token.opCode != compiler::kOpFunction;
    return !unary;
  }

  void commandChecks(const compiler::Statement& s, std::size_t pos, int line) {
    const Token& h = s.head;
    if (h.kind != compiler::kCallWord || h.opCode != 0) return;
    const std::string word = compiler::commandWords[h.index];
    const std::vector<const ExprNode*> a = arguments(s);
    const std::size_t n = a.size();
    auto warn = [&](const std::string& msg, const std::string& hint) {
      add(pos, line, Severity::kWarning, msg, hint);
    };
    const std::string count = std::to_string(n) + (n == 1 ? " argument" : " arguments");
    switch (h.index) {
      case compiler::kRamp:
      case compiler::kMramp:
        if (n != 4) {
          warn("'" + word + "' with " + count + " does nothing",
               "write " + word + "({variable}, end, duration, interval)");
        } else if (a[0]->token.kind != compiler::kModelName) {
          warn("'" + word + "' does nothing unless its first argument is a model variable {name}",
               "write " + word + "({variable}, end, duration, interval)");
        } else if ((a[3]->token.kind == compiler::kIntegerConstant ||
                    a[3]->token.kind == compiler::kRealConstant) &&
                   !(a[3]->token.realValue > 0.0)) {
          warn("'" + word + "' with an interval of " + compiler::formatReal(a[3]->token.realValue) +
                   " does nothing",
               "the interval (fourth argument) must be more than 0");
        }
        break;
      case compiler::kWait:
        if (n > 2) {
          warn("'wait' with " + count + " waits in simulation time: the wall-clock flag counts "
               "only with exactly two",
               "write wait(seconds) or wait(seconds, 1)");
        }
        break;
      case compiler::kExecute:
        if (n > 3) {
          warn("'execute' with " + count + " does nothing", "write execute(\"script.vrk\", name, \"TAG\")");
        } else if (certainlyNumber(a[0])) {
          warn("'execute' does nothing unless the script name is a text",
               "write the name in quotes: execute(\"b.vrk\")");
        } else if (n >= 2 && a[1]->token.kind != compiler::kIdentifier) {
          warn("'execute' does nothing unless its second argument is a plain name",
               "write execute(\"script.vrk\", name, \"TAG\")");
        } else if (n == 3 && certainlyNumber(a[2])) {
          warn("'execute' does nothing unless the tag (third argument) is a text",
               "write the tag in quotes: \"TAG\"");
        }
        break;
      case compiler::kKill:
        if (n != 1 || certainlyNotInteger(a[0])) {
          warn("'kill' does nothing unless given exactly one integer", "write kill(n)");
        }
        break;
      case compiler::kGet:
        if (n != 1) {
          warn("'get' with " + count + " does nothing", "write get(variable)");
        } else if (a[0]->token.kind != compiler::kModelName &&
                   a[0]->token.kind != compiler::kIdentifier) {
          warn("'get' does nothing unless its argument is a variable", "write get(x) or get({name})");
        }
        break;
      case compiler::kObtain:
        if (n < 2) {
          warn("'obtain' with " + count + " does nothing", "write obtain(variable, message, items...)");
        } else if (a[0]->token.kind != compiler::kIdentifier) {
          warn(std::string("'obtain' does nothing unless its first argument is a script variable") +
                   (a[0]->token.kind == compiler::kModelName ? " (a model variable cannot take the answer)" : ""),
               "write obtain(x, message, items...) and assign x where it must go");
        } else if (a[1]->token.kind != compiler::kIdentifier) {
          warn("'obtain' does nothing unless its second argument is a message name",
               "write the message name as a plain name, not in quotes");
        }
        break;
      case compiler::kSend:
        if (a.empty() || a[0]->token.kind != compiler::kIdentifier) {
          warn("'send' does nothing unless its first argument is a message name",
               "write the message name as a plain name, not in quotes");
        }
        break;
      case compiler::kAction:
        if (n != 1 || certainlyNumber(a[0])) {
          warn("'action' does nothing unless given exactly one text", "write action(\"text\")");
        }
        break;
      default:
        break;
    }
  }

  // Columns of blank or tab indentation of a physical line (a tab counts as one).
  int indent(int line) const {
    std::size_t i = lines_.lineStart(line);
    int n = 0;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t')) ++i, ++n;
    return n;
  }

  static std::string describeOpener(const compiler::StatementNode* n) {
    return "'" + compiler::statementWord(n->statement) + "' on line " +
           std::to_string(n->statement.head.line);
  }

  void blockChecks(const compiler::StatementNode* node, std::size_t pos, int line) {
    const compiler::Statement& s = node->statement;
    const int k = compiler::keywordOf(s.head);
    if (k != compiler::kEnd && k != compiler::kElse && k != compiler::kElseif) return;
    const std::string word = compiler::statementWords[k];
    // The linker puts gotos and stops before the ends it pairs; behind them,
    // an end it made itself marks a body that stood on its opener's line.
    const compiler::StatementNode* p = node->prev;
    while (p && p->statement.head.line == -1 &&
           (compiler::keywordOf(p->statement.head) == compiler::kGoto ||
            compiler::keywordOf(p->statement.head) == compiler::kStop)) {
      p = p->prev;
    }
    const bool afterLineBody = k == compiler::kEnd && p && p->statement.head.line == -1 &&
                               compiler::keywordOf(p->statement.head) == compiler::kEnd &&
                               p->statement.opener;
    // An end indented like the one-line opener was meant for it; one indented
    // like the block it closes is that block's end, written on purpose.
    const bool meantForLineBody =
        afterLineBody && (!s.opener || (indent(line) == indent(p->statement.opener->statement.head.line) &&
                                        indent(line) != indent(s.opener->statement.head.line)));
    if (meantForLineBody) {
      add(pos, line, Severity::kWarning,
          "'end' after a one-line body: " + describeOpener(p->statement.opener) +
              " already ended with its line, so this 'end' closes " +
              (s.opener ? describeOpener(s.opener) : std::string("nothing")),
          "move the body to a line of its own, or drop this 'end'");
    } else if (!s.opener) {
      add(pos, line, Severity::kWarning, "'" + word + "' closes nothing: no block is open here",
          word == "end" ? "remove it, or look for an opener that lost its bracket"
                        : "an '" + word + "' needs an 'if' before it");
    }
  }

  void programChecks(const compiler::Program& program) {
    std::size_t next = 0;
    const bool aligned = scan_.complete;
    for (const compiler::StatementNode* n = program.head(); n; n = n->next) {
      const compiler::Statement& s = n->statement;
      if (s.head.line == -1) continue;  // made by the linker
      std::size_t pos = lines_.lineStart(s.head.line);
      int line = s.head.line;
      if (aligned && next < scan_.statements.size() &&
          lineOf(scan_.statements[next].head) == s.head.line) {
        pos = scan_.items[scan_.statements[next].head].begin;
      }
      ++next;
      blockChecks(n, pos, line);
      commandChecks(s, pos, line);
    }
  }

  // --- the compile error ---------------------------------------------------------

  int errorColumn(int line, int code) const {
    if (code == compiler::kBadTimeConstant) {
      // The scanner takes any bracketed text; the reader decides.
      for (const ScanItem& it : scan_.items) {
        if (it.lineEnd || it.token.kind != compiler::kRealConstant || !it.token.hasText) continue;
        if (lines_.line(it.begin) != line) continue;
        if (it.token.text.empty() ||
            compiler::readTimeConstant(it.token.text).kind == compiler::TimeConstantKind::Invalid) {
          return lines_.column(it.begin);
        }
      }
    }
    if (!scan_.complete && scan_.statements.empty() == false) {
      const ScanStatement& last = scan_.statements.back();
      if (last.broken && code == compiler::kUnmatchedBrackets) {
        // The innermost bracket still open when the line ended.
        std::vector<std::size_t> open;
        for (std::size_t k = last.first; k <= last.last && k < scan_.items.size(); ++k) {
          if (scan_.items[k].lineEnd) continue;
          const int kind = scan_.items[k].token.kind;
          if (kind == compiler::kOpenBracket) open.push_back(k);
          if (kind == compiler::kCloseBracket && !open.empty()) open.pop_back();
        }
        if (!open.empty() && lineOf(open.back()) == line) {
          return lines_.column(scan_.items[open.back()].begin);
        }
      }
      if (last.broken) {
        const std::size_t at = lineOf(last.last) == line ? last.last : last.head;
        if (lineOf(at) == line) return lines_.column(scan_.items[at].begin);
      }
    }
    const bool lexical = code <= compiler::kBadReal || code == compiler::kBadTimeConstant;
    if (lexical && !scan_.complete && lines_.line(scan_.failOffset) == line) {
      return lines_.column(scan_.failOffset);
    }
    for (const ScanStatement& s : scan_.statements) {
      if (lineOf(s.head) == line) return lines_.column(scan_.items[s.head].begin);
    }
    return 1;
  }

  static std::string errorHint(int code) {
    switch (code) {
      case compiler::kUnterminatedBlock:
        return "this block has no 'end'";
      case compiler::kElseOutOfContext:
        return "an 'else' or 'elseif' can only continue an 'if' or 'elseif'";
      case compiler::kUnmatchedGoto:
        return "no 'label' of this name (names ignore case)";
      case compiler::kBreakOutsideLoop:
        return "there is no loop 'end' after this 'break'";
      case compiler::kParseError:
        return "two statements on one line, or a word that cannot start a statement";
      default:
        return "";
    }
  }

  std::string_view src_;
  const std::string& file_;
  const CheckOptions& opt_;
  SourceScan scan_;
  LineMap lines_;
  std::vector<Finding> findings_;
};

Diagnostic fileError(const std::string& path, std::string message) {
  return Diagnostic{path, 0, 0, Severity::kError, std::move(message), ""};
}

}  // namespace

std::vector<Diagnostic> checkSource(std::string_view source, const std::string& file,
                                     const CheckOptions& options) {
  return Checker(source, file, options).run();
}

std::vector<std::string> checkableModelNames(std::string_view source) {
  const SourceScan scan = scanSource(source);
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const ScanItem& it : scan.items) {
    if (it.lineEnd || it.token.kind != compiler::kModelName) continue;
    std::string name = withoutSenderTag(it.token.text);
    if (builtAtRunTime(name)) continue;
    std::string lower = name;
    compiler::lowerAscii(lower);
    if (seen.insert(lower).second) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> loadScript(const std::string& path, Diagnostic* error) {
  auto fail = [&](std::string message) -> std::optional<std::string> {
    if (error) *error = fileError(path, std::move(message));
    return std::nullopt;
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("cannot read: is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read: read error");
  std::string source = text.str();
  if (path.ends_with(".vrf")) {
    // Converted in memory: vrk would write the script beside the schedule,
    // a checker must not touch anything.
    std::string script;
    if (!tools::convertScheduleText(source, script)) return fail("Error reading " + path);
    source = std::move(script);
  }
  return source;
}

std::vector<Diagnostic> checkFile(const std::string& path, const CheckOptions& options) {
  Diagnostic error;
  std::optional<std::string> source = loadScript(path, &error);
  if (!source) return {error};
  return checkSource(*source, path, options);
}

}  // namespace checker
