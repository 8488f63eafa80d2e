// Expression compiler: bracket sweeps and the four reduction passes.
#include "compiler/expr_compiler.h"

#include <cstdint>
#include <memory>

namespace compiler {

namespace {

using NodePtr = std::unique_ptr<ExprNode>;

// What a check-only compile keeps of an item: the passes ask only for its
// kind and operator, and the verdict only whether every node is one the
// evaluator can run. Two bytes an item instead of a node with its token:
// a script may hold one expression of millions of tokens on one line.
class Mark {
 public:
  Mark() = default;
  explicit Mark(const Token& t)
      : kind_(static_cast<std::uint16_t>(t.kind)), op_(opIndex(t.opCode)) {
    selfBad_ = !isOperandKind(t.kind);
  }
  int kind() const { return kind_; }
  int opCode() const { return kOpCodes[op_]; }
  bool bad() const { return selfBad_ || restBad_; }
  bool hasNext() const { return next_; }
  void setNext() { next_ = true; }
  void addBad(bool bad) { restBad_ = restBad_ || bad; }
  // The item becomes an operator or function node: a node with its operand.
  void compile() {
    kind_ = kCompiled;
    selfBad_ = false;
  }

  static bool isOperandKind(int k) {
    return k == kIdentifier || k == kModelName || k == kIntegerConstant || k == kRealConstant ||
           k == kTextConstant || k == kCompiled;
  }

 private:
  static constexpr int kOpCodes[] = {kOpAdd, kOpSub, kOpDiv, kOpMul, kOpPow, kOpEq, kOpNe,
                                     kOpLt,  kOpLe,  kOpGt,  kOpGe,  kOpAnd, kOpOr, kOpFunction};
  static std::uint16_t opIndex(int code) {
    for (std::uint16_t i = 0; i < sizeof kOpCodes / sizeof kOpCodes[0]; ++i) {
      if (kOpCodes[i] == code) return i;
    }
    return 0;  // commands and plain tokens: 0, as kOpAdd
  }

  std::uint16_t kind_ : 4 = 0;
  std::uint16_t op_ : 4 = 0;
  std::uint16_t selfBad_ : 1 = 0;  // this node cannot be run
  std::uint16_t restBad_ : 1 = 0;  // one below it or after it in its list cannot
  std::uint16_t next_ : 1 = 0;     // it has a list element after it
};
static_assert(sizeof(Mark) == 2, "a mark is two bytes");
static_assert(kCompiled < 16, "a kind fits four bits");

int kindOf(const NodePtr& n) {
  return n->token.kind;
}
int kindOf(const Mark& m) {
  return m.kind();
}
int opCodeOf(const NodePtr& n) {
  return n->token.opCode;
}
int opCodeOf(const Mark& m) {
  return m.opCode();
}

template <class Item>
bool isOperand(const Item& n) {
  switch (kindOf(n)) {
    case kIdentifier:
    case kModelName:
    case kIntegerConstant:
    case kRealConstant:
    case kTextConstant:
    case kCompiled:
      return true;
    default:
      return false;
  }
}

template <class Item>
bool isNumericOperand(const Item& n) {
  return isOperand(n) && kindOf(n) != kTextConstant;
}
template <class Item>
bool isArgument(const Item& n) {
  return isOperand(n) || kindOf(n) == kCallWord;
}

// A node that takes one operand (a function or a sign).
void applyTo(NodePtr& op, NodePtr& operand) {
  op->right = std::move(operand);
  op->token.kind = kCompiled;
}
void applyTo(Mark& op, Mark& operand) {
  op.compile();
  op.addBad(operand.bad());
}

// A binary node; `left` is replaced by it.
void combine(NodePtr& left, NodePtr& op, NodePtr& right) {
  op->left = std::move(left);
  op->right = std::move(right);
  op->token.kind = kCompiled;
  left = std::move(op);
}
void combine(Mark& left, Mark& op, Mark& right) {
  op.compile();
  op.addBad(left.bad() || right.bad());
  left = op;
}

// The binary levels, tightest first; each runs as a pass of its own.
constexpr int kBinaryLevels[] = {kOpPow, kOpMul, kOpDiv, kOpAdd, kOpSub, kOpEq, kOpNe,
                                 kOpLt,  kOpLe,  kOpGt,  kOpGe,  kOpAnd, kOpOr};
static_assert(sizeof kBinaryLevels / sizeof kBinaryLevels[0] == 13, "thirteen binary levels");

// Each pass compacts the range [begin, end) of `items` in place in one
// left-to-right sweep and answers the new end; "the item before" is the last
// item already kept, exactly as in a reduction on a linked list. No pass
// allocates: expressions are compiled once per statement of scripts that may
// have a million lines.

// function-application: CallWord argument
template <class Item>
bool applyFunctions(std::vector<Item>& items, std::size_t begin, std::size_t& end) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (kindOf(items[i]) != kCallWord) {
      items[out++] = std::move(items[i]);
      continue;
    }
    if (i + 1 >= end || !isArgument(items[i + 1])) return false;
    // A command word would be applied like a function but has no value, and
    // its operator code would make it run as a unary plus: reject it here.
    if (opCodeOf(items[i]) != kOpFunction) return false;
    applyTo(items[i], items[i + 1]);
    items[out++] = std::move(items[i]);
    ++i;  // a function binds only the one item after it
  }
  end = out;
  return true;
}

// unary: ("+" | "-") numeric-operand, where nothing, an operator, "(" or ","
// stands before the sign. Never fails: other signs are left for the binary pass.
template <class Item>
void applyUnary(std::vector<Item>& items, std::size_t begin, std::size_t& end) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    const int op = opCodeOf(items[i]);
    bool sign = kindOf(items[i]) == kOperator && (op == kOpAdd || op == kOpSub);
    if (sign && i + 1 < end && isNumericOperand(items[i + 1])) {
      bool prevOk = true;  // at the start of the range (after "(" or at the list start)
      if (out > begin) {
        int k = kindOf(items[out - 1]);
        prevOk = k == kOperator || k == kOpenBracket || k == kComma;
      }
      if (prevOk) {
        applyTo(items[i], items[i + 1]);
        items[out++] = std::move(items[i]);
        ++i;
        continue;
      }
    }
    items[out++] = std::move(items[i]);
  }
  end = out;
}

// binary: operand op operand, for one operator code, left to right
template <class Item>
bool applyBinary(std::vector<Item>& items, std::size_t begin, std::size_t& end, int code) {
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (kindOf(items[i]) != kOperator || opCodeOf(items[i]) != code) {
      items[out++] = std::move(items[i]);
      continue;
    }
    if (out == begin || !isOperand(items[out - 1])) return false;
    if (i + 1 >= end || !isOperand(items[i + 1])) return false;
    combine(items[out - 1], items[i], items[i + 1]);
    ++i;
  }
  end = out;
  return true;
}

// list: element { "," element }
bool applyList(std::vector<NodePtr>& items, std::size_t begin, std::size_t& end) {
  if (end == begin) return true;  // "()" leaves nothing
  ExprNode* prev = items[begin].get();
  for (std::size_t i = begin + 1; i < end; i += 2) {
    if (items[i]->token.kind != kComma) return false;
    // A comma must be followed by an element; a bracket or nothing is not one.
    if (i + 1 >= end || !isOperand(items[i + 1])) return false;
    if (prev->nextArg) {
      // The previous element was itself a bracketed list: the new element is
      // dropped, as the language has always done.
      items[i + 1].reset();
      continue;
    }
    prev->nextArg = std::move(items[i + 1]);
    prev = prev->nextArg.get();
  }
  end = begin + 1;
  return true;
}

// The same list on marks: the head answers for every element kept.
bool applyList(std::vector<Mark>& items, std::size_t begin, std::size_t& end) {
  if (end == begin) return true;
  Mark& head = items[begin];
  bool prevHasNext = head.hasNext();
  bool prevIsHead = true;
  for (std::size_t i = begin + 1; i < end; i += 2) {
    if (items[i].kind() != kComma) return false;
    if (i + 1 >= end || !isOperand(items[i + 1])) return false;
    if (prevHasNext) continue;  // dropped
    if (prevIsHead) head.setNext();
    head.addBad(items[i + 1].bad());
    prevHasNext = items[i + 1].hasNext();
    prevIsHead = false;
  }
  end = begin + 1;
  return true;
}

// Reduces one range (the inside of a bracket pair, or the whole list) to at
// most one item; answers false on a bad expression.
template <class Item>
bool compileRange(std::vector<Item>& items, std::size_t begin, std::size_t& end) {
  // Most ranges are a single operand: nothing to do.
  if (end - begin == 1 && isOperand(items[begin])) return true;
  if (!applyFunctions(items, begin, end)) return false;
  applyUnary(items, begin, end);
  for (int code : kBinaryLevels) {
    if (!applyBinary(items, begin, end, code)) return false;
  }
  return applyList(items, begin, end);
}

// Everything the evaluator can run: leaves of the five operand kinds,
// operator nodes with their operands, and built-in function calls.
bool evaluable(const NodePtr& root) {
  std::vector<const ExprNode*> stack{root.get()};
  while (!stack.empty()) {
    const ExprNode* n = stack.back();
    stack.pop_back();
    const Token& t = n->token;
    if (t.kind == kCompiled) {
      if (!n->right) return false;
      if (t.opCode == kOpFunction && n->left) return false;
    } else if (!Mark::isOperandKind(t.kind)) {
      return false;
    }
    for (const ExprNode* c : {n->left.get(), n->right.get(), n->nextArg.get()}) {
      if (c) stack.push_back(c);
    }
  }
  return true;
}
bool evaluable(const Mark& root) {
  return !root.bad();
}

NodePtr makeItem(Token&& t, NodePtr*) {
  return std::make_unique<ExprNode>(std::move(t));
}
Mark makeItem(Token&& t, Mark*) {
  return Mark(t);
}

// The reduction of one expression, fed a token at a time. Bracket groups are
// reduced as their closing brackets arrive, so a statement never holds its
// tokens twice.
template <class Item>
class Reducer {
 public:
  void add(Token&& t) {
    ++count_;
    if (bad_) return;  // the verdict is known; the rest is only counted
    if (t.kind == kCloseBracket && opens_ > 0) {
      // The innermost "(" is the last one in the list: those inside it have
      // been swept, so finding it costs no more than the sweep itself.
      std::size_t open = list_.size() - 1;
      while (kindOf(list_[open]) != kOpenBracket) --open;
      --opens_;
      std::size_t end = list_.size();
      if (!compileRange(list_, open + 1, end)) {
        bad_ = true;
        return;
      }
      // Drop the "(" and close the gap; the ")" is never stored.
      const std::size_t kept = end - (open + 1);
      for (std::size_t k = 0; k < kept; ++k) list_[open + k] = std::move(list_[open + 1 + k]);
      list_.resize(open + kept);
      sweeps_ = true;
      return;
    }
    if (t.kind == kOpenBracket) ++opens_;
    list_.push_back(makeItem(std::move(t), static_cast<Item*>(nullptr)));
  }

  ExprError finish(Item* out) {
    ExprError e = verdict();
    if (e == ExprError::kNone && out != nullptr) *out = std::move(list_[0]);
    clear();
    return e;
  }

  void clear() {
    list_.clear();
    opens_ = 0;
    count_ = 0;
    sweeps_ = bad_ = false;
  }

 private:
  ExprError verdict() {
    if (count_ == 0) return ExprError::kEmpty;
    if (bad_) return ExprError::kBad;
    // Once the bracket sweeps leave a single item, no further reduction runs.
    if (!sweeps_ || list_.size() > 1) {
      std::size_t end = list_.size();
      if (!compileRange(list_, 0, end)) return ExprError::kBad;
      list_.resize(end);
    }
    if (list_.size() != 1 || !evaluable(list_[0])) return ExprError::kBad;
    return ExprError::kNone;
  }

  std::vector<Item> list_;
  std::size_t opens_ = 0;  // "(" still open in `list_`
  std::size_t count_ = 0;
  bool sweeps_ = false;
  bool bad_ = false;
};

}  // namespace

class ExprBuilder::Impl {
 public:
  explicit Impl(bool keepTree) : keepTree(keepTree) {}
  const bool keepTree;
  Reducer<NodePtr> tree;
  Reducer<Mark> marks;
};

ExprBuilder::ExprBuilder(bool keepTree) : impl_(std::make_unique<Impl>(keepTree)) {}

ExprBuilder::~ExprBuilder() = default;

void ExprBuilder::add(Token token) {
  if (impl_->keepTree) {
    impl_->tree.add(std::move(token));
  } else {
    impl_->marks.add(std::move(token));
  }
}

ExprError ExprBuilder::finish(ExprTree* out) {
  if (!impl_->keepTree) return impl_->marks.finish(nullptr);
  NodePtr root;
  ExprError e = impl_->tree.finish(&root);
  if (e == ExprError::kNone && out != nullptr) *out = ExprTree(std::move(root));
  return e;
}

void ExprBuilder::clear() {
  impl_->tree.clear();
  impl_->marks.clear();
}

ExprError compileTokens(std::vector<Token>& tokens, ExprTree& out) {
  static thread_local ExprBuilder builder(true);
  builder.clear();
  for (Token& t : tokens) builder.add(std::move(t));
  return builder.finish(&out);
}

}  // namespace compiler
