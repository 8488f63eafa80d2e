// vrk-check's rules. The verdict is always the compiler's own: the checker
// compiles with compileSource, exactly as `vrk -parse` does, and only adds
// positions and warnings from its own reading of the source.
#include "checker/checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "checker/precedence.h"
#include "checker/source_scan.h"
#include "checker/time_hints.h"
#include "checker/timed_blocks.h"
#include "checker/value_checks.h"
#include "compiler/command_shapes.h"
#include "compiler/compile_driver.h"
#include "compiler/diagnostics.h"
#include "compiler/program.h"
#include "compiler/time_constant.h"
#include "platform/bounded_file.h"
#include "tools/schedule_converter.h"

namespace checker {

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kNote:
      return "note";
  }
  return "?";
}

namespace {

using compiler::ExprNode;
using compiler::Token;

// How the checker says that an argument does not fit its command's shape.
struct ArgWording {
  const char* unless = nullptr;       // "its first argument is a model variable {name}"
  const char* hint = nullptr;         // null: "write <command><usage>"
  const char* ifModelName = nullptr;  // added when a {name} stands where it cannot
};
struct CommandWording {
  // One message for a wrong number of arguments and a wrong first argument.
  const char* together = nullptr;
  const char* togetherHint = nullptr;
  ArgWording args[compiler::kShapedArgs];
};

constexpr ArgWording kRampTarget{"its first argument is a model variable {name}"};
constexpr ArgWording kRampInterval{"an interval",
                                   "the interval (fourth argument) must be more than 0"};
constexpr const char* kMessageNameHint = "write the message name as a plain name, not in quotes";

// By command number, as the shapes.
constexpr CommandWording kCommandWordings[] = {
    {},  // message
    {.args = {{"its argument is a variable", "write get(x) or get({name})"}}},
    {},  // wait
    {.args = {kRampTarget, {}, {}, kRampInterval}},
    {.together = "its first argument is a message name",
     .togetherHint = kMessageNameHint,
     .args = {}},
    {},  // console
    {.args = {{"the script name is a text", "write the name in quotes: execute(\"b.vrk\")"},
              {"its second argument is a plain name"},
              {"the tag (third argument) is a text", "write the tag in quotes: \"TAG\""}}},
    {.args = {{"its first argument is a script variable",
               "write obtain(x, message, items...) and assign x where it must go",
               " (a model variable cannot take the answer)"},
              {"its second argument is a message name", kMessageNameHint}}},
    {.together = "given exactly one integer", .togetherHint = nullptr, .args = {}},
    {.args = {kRampTarget, {}, {}, kRampInterval}},  // mramp
    {.together = "given exactly one text", .togetherHint = nullptr, .args = {}},
    {},  // sync
};

// Every shaped argument has its words: the together message covers a first
// argument (of a command that needs one), the argument's own words any other.
constexpr bool everyShapeWorded() {
  for (std::size_t c = 0; c < std::size(kCommandWordings); ++c) {
    const compiler::CommandShape& shape = compiler::commandShape(static_cast<int>(c));
    for (std::size_t i = 0; i < compiler::kShapedArgs; ++i) {
      if (shape.args[i] == compiler::ArgShape::kAnyValue) continue;
      if (i == 0 && kCommandWordings[c].together != nullptr && shape.minArgs >= 1) continue;
      if (kCommandWordings[c].args[i].unless == nullptr) return false;
    }
  }
  return true;
}
static_assert(std::size(kCommandWordings) == compiler::kCommandCount, "one wording per command");
static_assert(everyShapeWorded(), "every shaped argument has the words for its warning");

// A finding before filtering: `statementLine` is the line the compiler gives
// the statement it belongs to, so that a finding inside the statement the
// compiler rejects can explain that error instead.
struct Finding {
  Diagnostic d;
  int statementLine = 0;
  bool explainsError = false;  // a comment that changed what the statement reads
  bool dropped = false;        // merged into another finding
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
    timeChecks();
    if (program) programChecks(*program);

    std::vector<Diagnostic> out;
    if (diag.failed()) {
      Diagnostic e = compileError(diag);
      const int line = e.line;
      for (const Finding& f : findings_) {
        if (f.explainsError && f.statementLine == line) {
          e.hint = f.d.message + "; " + f.d.hint;
          break;
        }
      }
      if (diag.lastErrorCode() == compiler::kElseOutOfContext) explainElseByElseIf(e);
      out.push_back(e);
      for (Finding& f : findings_) {
        if (!f.dropped && f.d.line < line && f.statementLine < line) out.push_back(std::move(f.d));
      }
    } else {
      for (Finding& f : findings_) {
        if (!f.dropped) out.push_back(std::move(f.d));
      }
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
    findings_.push_back(
        {make(lines_.line(offset), lines_.column(offset), sev, std::move(message), std::move(hint)),
         statementLine, explainsError});
  }
  // A finding about the text [offset, end): its range covers all of it.
  void addSpan(std::size_t offset, std::size_t end, int statementLine, Severity sev,
               std::string message, std::string hint) {
    add(offset, statementLine, sev, std::move(message), std::move(hint));
    if (end > offset + 1) {
      findings_.back().d.endLine = lines_.line(end);
      findings_.back().d.endCol = lines_.column(end);
    }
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
      elseIfs_.push_back({findings_.size() - 1, i + 1, false});
    }
  }

  // An 'end' that closes nothing after an 'else if' is the one written for
  // its 'if': the two are one mistake and get one finding. False when no
  // 'else if' before `line` is left to take it.
  bool strayEndOfElseIf(int line) {
    for (ElseIf& e : elseIfs_) {
      Finding& f = findings_[e.finding];
      if (e.tookEnd || f.d.line >= line) continue;
      e.tookEnd = true;
      f.d.message += "; so there is one 'end' too many: the 'end' on line " + std::to_string(line) +
                     " closes nothing";
      f.d.hint =
          "write 'elseif (...)' and drop one 'end', or put the 'if' on a line of its own "
          "below the 'else'";
      return true;
    }
    return false;
  }

  // "ELSE statement out of context." after an 'else if' of the same chain:
  // the else follows the else that 'else if' really is.
  void explainElseByElseIf(Diagnostic& e) {
    for (auto it = elseIfs_.rbegin(); it != elseIfs_.rend(); ++it) {
      Finding& f = findings_[it->finding];
      if (f.d.line >= e.line) continue;
      if (!sameChain(it->ifStatement, e.line)) return;
      f.dropped = true;
      const std::string word = compiler::statementWords[compiler::keywordOf(
          scan_.items[statementOnLine(e.line)->head].token)];
      e.hint = "the 'else if' on line " + std::to_string(f.d.line) +
               " is 'else' with the one-line body 'if (...)', so this '" + word +
               "' follows an 'else'; write 'elseif (...)' on line " + std::to_string(f.d.line);
      return;
    }
  }

  const ScanStatement* statementOnLine(int line) const {
    for (const ScanStatement& s : scan_.statements) {
      if (lineOf(s.head) == line) {
        const int k = compiler::keywordOf(scan_.items[s.head].token);
        if (k == compiler::kElse || k == compiler::kElseif) return &s;
      }
    }
    return nullptr;
  }

  // True when no 'end' closes the chain between the 'if' of an 'else if'
  // (scan statement `ifStatement`) and the else or elseif on `line`.
  bool sameChain(std::size_t ifStatement, int line) const {
    if (!statementOnLine(line)) return false;
    int depth = 0;
    for (std::size_t i = ifStatement + 1; i < scan_.statements.size(); ++i) {
      const ScanStatement& s = scan_.statements[i];
      if (lineOf(s.head) >= line) return depth == 0;
      const int k = compiler::keywordOf(scan_.items[s.head].token);
      const bool oneLine =
          i + 1 < scan_.statements.size() && lineOf(scan_.statements[i + 1].head) == lineOf(s.head);
      if (k == compiler::kEnd) {
        if (depth == 0) return false;
        --depth;
      } else if (!oneLine &&
                 (k == compiler::kIf || k == compiler::kWhile || k == compiler::kFor ||
                  k == compiler::kForlist || k == compiler::kEvery || k == compiler::kAt ||
                  k == compiler::kAfter || k == compiler::kWhen)) {
        ++depth;
      }
    }
    return false;
  }

  // --- precedence ----------------------------------------------------------

  void chainChecks() {
    for (const ScanStatement& s : scan_.statements) {
      if (s.broken) continue;
      for (const ChainFinding& f :
           findSurprisingChains(src_, scan_.items, s.argsBegin, s.argsEnd)) {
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
        addSpan(it.begin, it.end, lineOf(i), Severity::kNote,
                "{" + it.token.text + "} is built at run time and not checked against the model",
                "");
        continue;
      }
      std::string lower = name;
      compiler::lowerAscii(lower);
      if (opt_.modelNames->count(lower)) continue;
      addSpan(it.begin, it.end, lineOf(i), Severity::kWarning,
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
    const compiler::ClockPriority priority =
        compiler::clockPriorityFrom(std::getenv("CLOCK_PRIORITY"));
    for (std::size_t i = 0; i < scan_.items.size(); ++i) {
      const ScanItem& it = scan_.items[i];
      if (it.lineEnd || it.token.kind != compiler::kRealConstant || !it.token.hasText) continue;
      const std::string& text = it.token.text;
      if (std::optional<TimeFinding> f = fieldBeyondRange(text, priority)) {
        addSpan(it.begin, it.end, lineOf(i), Severity::kWarning, f->message, f->hint);
      }
      if (!opt_.strict) continue;
      compiler::TimeConstant a = secA.read(text), b = secB.read(text), m = minA.read(text);
      if (a.kind == TimeConstantKind::Invalid) continue;
      if (a.kind == TimeConstantKind::Dated && a.value != b.value) {
        addSpan(it.begin, it.end, lineOf(i), Severity::kWarning,
                "[" + text + "] depends on the day the script is compiled",
                "write the full date when the moment must not move");
      } else if (m.kind != a.kind || m.value != a.value) {
        addSpan(it.begin, it.end, lineOf(i), Severity::kWarning,
                "[" + text + "] depends on CLOCK_PRIORITY: " + reading(a) +
                    " with seconds priority, " + reading(m) + " with minutes priority",
                "write a unit ([90 s], [90 m]) or all three fields ([0:01:30])");
      }
    }
  }

  // --- the linked program ------------------------------------------------------

  // Certainly not an integer: a real or text constant, binary arithmetic,
  // comparisons and functions.
  static bool certainlyNotInteger(const ExprNode* n) {
    const int k = n->token.kind;
    if (k == compiler::kRealConstant || k == compiler::kTextConstant) return true;
    if (k != compiler::kCompiled) return false;
    const bool unary = !n->left && n->token.opCode != compiler::kOpFunction;
    return !unary;
  }

  // Whether an argument can be seen to fit its shape before the run: how a
  // name is written, and the constants and operators that are certainly no
  // text, no integer or not more than 0. What only the run knows fits.
  static bool visiblyFits(compiler::ArgShape shape, const ExprNode* a) {
    switch (shape) {
      case compiler::ArgShape::kText:
        return !certainlyNumber(a);
      case compiler::ArgShape::kInteger:
        return !certainlyNotInteger(a);
      case compiler::ArgShape::kPositive:
        return !isNumericConstant(a) || a->token.realValue > 0.0;
      default:
        return compiler::tokenFits(shape, a->token);
    }
  }

  static bool isNumericConstant(const ExprNode* a) {
    return a->token.kind == compiler::kIntegerConstant || a->token.kind == compiler::kRealConstant;
  }

  // A command whose arguments do not fit its shape does nothing; the shapes
  // are the run phase's, the words saying so are the checker's.
  void commandChecks(const compiler::Statement& s, std::size_t pos, int line) {
    const Token& h = s.head;
    if (h.kind != compiler::kCallWord || h.opCode != 0) return;
    const compiler::CommandShape& shape = compiler::commandShape(h.index);
    const CommandWording& wording = kCommandWordings[h.index];
    const std::string word = compiler::commandWords[h.index];
    const std::vector<const ExprNode*> a = arguments(s);
    const std::size_t n = a.size();
    auto warn = [&](const std::string& msg, const std::string& hint) {
      add(pos, line, Severity::kWarning, msg, hint);
    };
    auto hintOr = [&](const char* hint) {
      return hint != nullptr ? std::string(hint) : "write " + word + shape.usage;
    };
    const bool countFits = compiler::countFits(shape, n);
    if (wording.together != nullptr) {
      if (!countFits || !visiblyFits(shape.args[0], a[0])) {
        warn("'" + word + "' does nothing unless " + wording.together,
             hintOr(wording.togetherHint));
      }
    } else if (!countFits) {
      warn("'" + word + "' with " + std::to_string(n) + (n == 1 ? " argument" : " arguments") +
               " does nothing",
           hintOr(nullptr));
    } else {
      for (std::size_t i = 0; i < n && i < compiler::kShapedArgs; ++i) {
        if (visiblyFits(shape.args[i], a[i])) continue;
        const ArgWording& w = wording.args[i];
        if (shape.args[i] == compiler::ArgShape::kPositive) {
          warn("'" + word + "' with " + w.unless + " of " +
                   compiler::formatReal(a[i]->token.realValue) + " does nothing",
               hintOr(w.hint));
        } else {
          const bool model = w.ifModelName != nullptr && a[i]->token.kind == compiler::kModelName;
          warn("'" + word + "' does nothing unless " + w.unless + (model ? w.ifModelName : ""),
               hintOr(w.hint));
        }
        break;
      }
    }
    if (h.index == compiler::kWait && n > 2) {
      warn("'wait' with " + std::to_string(n) +
               " arguments waits in simulation time: the wall-clock flag counts only with exactly "
               "two",
           "write wait(seconds) or wait(seconds, 1)");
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
        afterLineBody &&
        (!s.opener || (indent(line) == indent(p->statement.opener->statement.head.line) &&
                       indent(line) != indent(s.opener->statement.head.line)));
    if (meantForLineBody) {
      add(pos, line, Severity::kWarning,
          "'end' after a one-line body: " + describeOpener(p->statement.opener) +
              " already ended with its line, so this 'end' closes " +
              (s.opener ? describeOpener(s.opener) : std::string("nothing")),
          "move the body to a line of its own, or drop this 'end'");
    } else if (!s.opener) {
      if (k == compiler::kEnd && strayEndOfElseIf(line)) return;
      add(pos, line, Severity::kWarning, "'" + word + "' closes nothing: no block is open here",
          word == "end" ? "remove it, or look for an opener that lost its bracket"
                        : "an '" + word + "' needs an 'if' before it");
    }
  }

  void programChecks(const compiler::Program& program) {
    std::size_t next = 0;
    const bool aligned = scan_.complete;
    std::unordered_map<const compiler::StatementNode*, std::size_t> placed;
    for (const compiler::StatementNode* n = program.head(); n; n = n->next) {
      const compiler::Statement& s = n->statement;
      if (s.head.line == -1) continue;  // made by the linker
      std::size_t pos = lines_.lineStart(s.head.line);
      int line = s.head.line;
      const ScanStatement* written = nullptr;
      if (aligned && next < scan_.statements.size() &&
          lineOf(scan_.statements[next].head) == s.head.line) {
        written = &scan_.statements[next];
        pos = scan_.items[written->head].begin;
      }
      ++next;
      placed[n] = pos;
      blockChecks(n, pos, line);
      commandChecks(s, pos, line);
      if (written) {
        for (const SpanFinding& f : valueChecks(src_, scan_, s, *written, opt_)) {
          addSpan(f.begin, f.end, line, Severity::kWarning, f.message, f.hint);
        }
      }
    }
    for (const LateTimedBlock& late : timedBlocksBeforeWaits(program)) {
      const int line = late.opener->statement.head.line;
      const auto at = placed.find(late.opener);
      add(at != placed.end() ? at->second : lines_.lineStart(line), line, Severity::kWarning,
          late.message, late.hint);
    }
  }

  // --- the compile error ---------------------------------------------------------

  // The compiler's error as the checker reports it: its message and line,
  // with the column and a hint. A "[" that is never closed is the exception:
  // the compiler reads on and fails lines later, so the finding is at the
  // bracket and says so, quoting the compiler's line and message.
  Diagnostic compileError(const compiler::Diagnostics& diag) const {
    const int line = diag.lastErrorLine();
    const int code = diag.lastErrorCode();
    const std::string message = diag.lastErrorMessage();
    std::size_t bracket = std::string::npos;
    std::string text;
    if (code == compiler::kTokenTooLong && !scan_.complete && scan_.failOffset < src_.size() &&
        src_[scan_.failOffset] == '[') {
      bracket = scan_.failOffset;
      text = std::string(src_.substr(bracket + 1));
    } else if (code == compiler::kBadTimeConstant) {
      if (const ScanItem* bad = firstBadTimeConstant()) {
        if (bad->token.text.find('\n') != std::string::npos) {
          bracket = bad->begin;
          text = bad->token.text;
        } else if (lines_.line(bad->begin) == line) {
          return make(line, lines_.column(bad->begin), Severity::kError, message,
                      badTimeConstantHint(bad->token.text));
        }
      }
    }
    if (bracket != std::string::npos) {
      std::string runsTo = "to the end of the file";
      if (code == compiler::kBadTimeConstant) {
        runsTo = "to the ']' on line " + std::to_string(lines_.line(bracket + 1 + text.size()));
      } else if (src_.size() - bracket > 511) {
        runsTo = "past the 510 characters a token may have";
      }
      // What stands on the bracket's line, without the statement's rest.
      std::string written = text.substr(0, text.find('\n'));
      written = written.substr(0, written.find_first_of("),"));
      const std::string constant = timeConstantFor(written);
      return make(lines_.line(bracket), lines_.column(bracket), Severity::kError,
                  "unclosed '[': the time constant has no ']' on its line and runs on " + runsTo +
                      "; vrk reports \"" + message + "\" at line " + std::to_string(line),
                  constant.empty()
                      ? "close it with ']' on its line; " + badTimeConstantHint(written)
                      : "close it on its line: [" + constant + "]");
    }
    return make(line, errorColumn(line, code), Severity::kError, message, errorHint(code));
  }

  // The time constant the compiler rejected: the first one the reader
  // refuses, in source order, as the compiler met them.
  const ScanItem* firstBadTimeConstant() const {
    for (const ScanItem& it : scan_.items) {
      if (it.lineEnd || it.token.kind != compiler::kRealConstant || !it.token.hasText) continue;
      if (it.token.text.empty() ||
          compiler::readTimeConstant(it.token.text).kind == compiler::TimeConstantKind::Invalid) {
        return &it;
      }
    }
    return nullptr;
  }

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

  // An 'else if': its warning in findings_, the scan statement of its 'if',
  // and whether a stray 'end' has been merged into it.
  struct ElseIf {
    std::size_t finding = 0;
    std::size_t ifStatement = 0;
    bool tookEnd = false;
  };

  std::string_view src_;
  const std::string& file_;
  const CheckOptions& opt_;
  SourceScan scan_;
  LineMap lines_;
  std::vector<Finding> findings_;
  std::vector<ElseIf> elseIfs_;
};

Diagnostic fileError(const std::string& path, std::string message) {
  return Diagnostic{path, 0, 0, Severity::kError, std::move(message), ""};
}

}  // namespace

std::vector<Diagnostic> checkSource(std::string_view source, const std::string& file,
                                    const CheckOptions& options) {
  if (source.size() > kMaxCheckedBytes) {
    return {
        fileError(file, "the script is larger than " + std::to_string(kMaxCheckedBytes >> 20) +
                            " MiB, the most vrk-check examines; vrk -parse checks larger ones")};
  }
  return Checker(source, file, options).run();
}

std::vector<std::string> checkableModelNames(std::string_view source) {
  if (source.size() > kMaxCheckedBytes) return {};  // checkSource says why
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
  // Read through the descriptor it opened: a FIFO, a device or a huge file
  // is refused at once rather than read for ever.
  platform::BoundedFile file = platform::readBoundedFile(path, platform::kMaxScriptBytes, "script");
  if (!file.ok()) return fail("cannot read: " + file.reason);
  std::string source = std::move(file.text);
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
