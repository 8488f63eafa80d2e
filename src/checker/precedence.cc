// The chain finder works on the written tokens, not on the compiled tree: the
// tree no longer shows which brackets the author wrote, and a chain bracketed
// by hand is exactly what it should stay quiet about.
#include "checker/precedence.h"

namespace checker {

namespace {

using compiler::kOpAdd;
using compiler::kOpDiv;
using compiler::kOpMul;
using compiler::kOpPow;
using compiler::kOpSub;

struct Element {
  bool isOperator = false;
  int opCode = 0;
  std::size_t begin = 0, end = 0;  // source offsets
};

// One bracket level as a flat list of operands and binary operators; nested
// brackets, unary signs and function words fold into the operand they lead.
// Separators (comma, comparisons, and, or) end a segment.
class ChainScanner {
 public:
  ChainScanner(std::string_view src, const std::vector<ScanItem>& items,
               std::vector<ChainFinding>& out)
      : src_(src), items_(items), out_(out) {}

  // Scans from item i up to the bracket that closes this level (or `end`);
  // answers the index after it.
  std::size_t level(std::size_t i, std::size_t end, int depth = 0) {
    std::vector<Element> seg;
    std::size_t prefixBegin = 0;
    bool prefix = false;
    auto operand = [&](std::size_t b, std::size_t e) {
      seg.push_back({false, 0, prefix ? prefixBegin : b, e});
      prefix = false;
    };
    auto startPrefix = [&](std::size_t b) {
      if (!prefix) prefixBegin = b;
      prefix = true;
    };
    while (i < end) {
      const ScanItem& it = items_[i];
      const compiler::Token& t = it.token;
      if (it.lineEnd) {
        ++i;
        continue;
      }
      if (t.kind == compiler::kCloseBracket) {
        segment(seg);
        return i + 1;
      }
      if (t.kind == compiler::kOpenBracket) {
        std::size_t after = depth < kMaxDepth ? level(i + 1, end, depth + 1) : skipGroup(i + 1, end);
        operand(it.begin, after - 1 < end ? items_[after - 1].end : it.end);
        i = after;
        continue;
      }
      const bool afterOperand = !seg.empty() && !seg.back().isOperator && !prefix;
      if (t.kind == compiler::kOperator && t.opCode <= kOpPow) {
        if (afterOperand) {
          seg.push_back({true, t.opCode, it.begin, it.end});
        } else {
          startPrefix(it.begin);  // unary sign
        }
      } else if (t.kind == compiler::kCallWord) {
        startPrefix(it.begin);  // a function takes the item after it
      } else if (t.kind == compiler::kComma || t.kind == compiler::kOperator) {
        segment(seg);
        seg.clear();
        prefix = false;
      } else {
        operand(it.begin, it.end);
      }
      ++i;
    }
    segment(seg);
    return i;
  }

 private:
  struct Part {
    std::string text;
    int joinedBy = -1;  // operator of the last reduction, -1 for a plain operand
  };

  // Reduces one level left to right, as the expression compiler does. One
  // pass that keeps the parts not joined and grows the last kept one in
  // place: erasing and copying at each step made a long chain quadratic.
  static void reduce(std::vector<Part>& parts, std::vector<int>& ops, int op) {
    std::size_t out = 0;  // parts[0..out] and ops[0..out) are kept
    for (std::size_t k = 0; k < ops.size(); ++k) {
      Part& r = parts[k + 1];
      if (ops[k] != op) {
        ops[out] = ops[k];
        ++out;
        if (out != k + 1) parts[out] = std::move(r);
        continue;
      }
      Part& l = parts[out];
      const bool bracket =
          (op == kOpDiv && r.joinedBy == kOpMul) || (op == kOpSub && r.joinedBy == kOpAdd);
      l.text.append(" ").append(compiler::operatorSymbol(op)).append(" ");
      if (bracket) {
        l.text.append("(").append(r.text).append(")");
      } else {
        l.text.append(r.text);
      }
      l.joinedBy = op;
    }
    parts.resize(out + 1);
    ops.resize(out);
  }

  // Brackets nested deeper than this are passed over, not followed: a
  // generated script must not run the checker out of stack.
  static constexpr int kMaxDepth = 200;

  std::size_t skipGroup(std::size_t i, std::size_t end) const {
    int depth = 1;
    for (; i < end; ++i) {
      const int k = items_[i].token.kind;
      if (items_[i].lineEnd) continue;
      if (k == compiler::kOpenBracket) ++depth;
      if (k == compiler::kCloseBracket && --depth == 0) return i + 1;
    }
    return i;
  }

  // The first `first` that has a `then` somewhere after it.
  static bool laterPair(const std::vector<int>& ops, int first, int then, std::size_t& at) {
    std::size_t lastThen = ops.size();
    for (std::size_t j = ops.size(); j-- > 0;) {
      if (ops[j] == then) {
        lastThen = j;
        break;
      }
    }
    for (std::size_t i = 0; i < lastThen && lastThen < ops.size(); ++i) {
      if (ops[i] == first) {
        at = i;
        return true;
      }
    }
    return false;
  }

  std::string text(std::size_t b, std::size_t e) const {
    std::string s;
    bool blank = false;
    for (std::size_t i = b; i < e; ++i) {
      char c = src_[i];
      if (c == '\\' && i + 1 < e && (src_[i + 1] == '\n' || src_[i + 1] == '\r')) continue;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        blank = true;
        continue;
      }
      if (blank && !s.empty()) s += ' ';
      blank = false;
      s += c;
    }
    return s;
  }

  // A segment alternates operand, operator, operand...
  void segment(const std::vector<Element>& seg) {
    if (seg.empty() || seg.size() % 2 == 0) return;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (seg[i].isOperator != (i % 2 == 1)) return;
    }
    std::vector<Part> terms;
    std::vector<int> termOps;
    std::vector<std::size_t> termOpAt;
    std::size_t i = 0;
    while (i < seg.size()) {
      // One multiplicative run.
      std::vector<Part> parts{{text(seg[i].begin, seg[i].end), -1}};
      std::vector<int> ops;
      std::vector<std::size_t> opAt;
      std::size_t runBegin = seg[i].begin, runEnd = seg[i].end;
      ++i;
      while (i < seg.size() && seg[i].opCode != kOpAdd && seg[i].opCode != kOpSub) {
        ops.push_back(seg[i].opCode);
        opAt.push_back(seg[i].begin);
        parts.push_back({text(seg[i + 1].begin, seg[i + 1].end), -1});
        runEnd = seg[i + 1].end;
        i += 2;
      }
      std::size_t at = 0;
      const bool surprising = laterPair(ops, kOpDiv, kOpMul, at);
      const std::size_t divAt = surprising ? opAt[at] : 0;
      reduce(parts, ops, kOpPow);
      reduce(parts, ops, kOpMul);
      reduce(parts, ops, kOpDiv);
      if (surprising) out_.push_back({divAt, text(runBegin, runEnd), parts[0].text});
      terms.push_back({parts[0].text, -1});
      if (i < seg.size()) {
        termOps.push_back(seg[i].opCode);
        termOpAt.push_back(seg[i].begin);
        ++i;
      }
    }
    std::size_t at = 0;
    if (!laterPair(termOps, kOpSub, kOpAdd, at)) return;
    const std::size_t subAt = termOpAt[at];
    reduce(terms, termOps, kOpAdd);
    reduce(terms, termOps, kOpSub);
    out_.push_back({subAt, text(seg.front().begin, seg.back().end), terms[0].text});
  }

  std::string_view src_;
  const std::vector<ScanItem>& items_;
  std::vector<ChainFinding>& out_;
};

}  // namespace

std::vector<ChainFinding> findSurprisingChains(std::string_view source,
                                               const std::vector<ScanItem>& items,
                                               std::size_t begin, std::size_t end) {
  std::vector<ChainFinding> out;
  if (end > items.size()) end = items.size();
  ChainScanner scanner(source, items, out);
  std::size_t i = begin;
  // A stray closing bracket at this level ends a level early; go on after it.
  while (i < end) i = scanner.level(i, end);
  return out;
}

}  // namespace checker
