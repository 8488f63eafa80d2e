/*
 * Keeps a script's statements in a doubly linked list and renders that list as text for tests. The
 * nodes are built in place inside memory chunks that the Program owns. Every insertion goes
 * through link, which takes a node from allocate, gives it the next id, splices it in before a
 * given node or at the tail, and leaves the cursor on it. removeCursor destroys a node but its
 * memory stays in the chunk until the destructor frees all chunks. describeProgram and dumpProgram
 * number nodes by list position through indexNodes, so that jump links print as indices.
 */
#include "compiler/program.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <unordered_map>

namespace compiler {

Program::~Program() {
  // Only nodes still in the list are destroyed here; removeCursor has already destroyed the
  // removed ones, so each statement is destroyed exactly once before the raw chunks are freed.
  for (StatementNode* n = head_; n;) {
    StatementNode* next = n->next;
    n->~StatementNode();
    n = next;
  }
  for (const Chunk& c : chunks_) std::free(c.bytes);
}

StatementNode* Program::allocate(Statement s) {
  if (chunks_.empty() || usedInChunk_ == chunks_.back().capacity) {
    constexpr std::size_t kHugePage = 2u << 20;
    // Capacities double from 32 nodes (32, 64, 128, ...), and a new chunk is taken only when the
    // last one is full.
    std::size_t capacity = chunks_.empty() ? 32 : chunks_.back().capacity * 2;
    std::size_t bytes = capacity * sizeof(StatementNode);
    void* p = nullptr;
    // Once a chunk reaches 2 MiB, its byte size is rounded up to whole huge pages, which
    // aligned_alloc requires. Capacity is then recomputed from the rounded size, so the slack
    // holds extra nodes instead of going unused.
    if (bytes >= kHugePage) {
      // Large scripts touch hundreds of megabytes of statements; huge pages
      // save most of the page faults, which dominate the cost of compiling.
      bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      capacity = bytes / sizeof(StatementNode);
      p = std::aligned_alloc(kHugePage, bytes);
      if (p) madvise(p, bytes, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    chunks_.push_back({p, capacity});
    usedInChunk_ = 0;
  }
  void* at =
      static_cast<unsigned char*>(chunks_.back().bytes) + usedInChunk_++ * sizeof(StatementNode);
  // Ids come from a counter that never goes back, so a removed statement's id is not handed out
  // again.
  s.id = nextId_++;
  return new (at) StatementNode{nullptr, nullptr, std::move(s)};
}

// Links a new node before `before` (at the end when it is null).
StatementNode* Program::link(StatementNode* before, Statement s) {
  StatementNode* n = allocate(std::move(s));
  if (before == nullptr) {
    n->prev = tail_;
    if (tail_)
      tail_->next = n;
    else
      head_ = n;
    tail_ = n;
  } else {
    // Splicing before `before`: when it was the head, the new node becomes the head.
    n->next = before;
    n->prev = before->prev;
    if (before->prev)
      before->prev->next = n;
    else
      head_ = n;
    before->prev = n;
  }
  ++count_;
  cursor_ = n;
  return n;
}

void Program::numberBindingSlots() {
  std::uint32_t next = 0;
  std::vector<ExprNode*> stack;  // no recursion: trees may be deep
  for (StatementNode* n = head_; n != nullptr; n = n->next) {
    for (ExprTree& tree : n->statement.expressions) {
      if (tree.root) stack.push_back(tree.root.get());
      while (!stack.empty()) {
        ExprNode* e = stack.back();
        stack.pop_back();
        // Only identifiers without '<' get a slot. Left is pushed last, so it pops first. Slots
        // therefore follow statement order, then pre-order (node, left, right, next argument)
        // within each tree.
        if (e->token.kind == kIdentifier && e->token.text.find('<') == std::string::npos) {
          e->slot = next++;
        }
        if (e->nextArg) stack.push_back(e->nextArg.get());
        if (e->right) stack.push_back(e->right.get());
        if (e->left) stack.push_back(e->left.get());
      }
    }
  }
  bindingSlots_ = next;
}

Statement& Program::append(Statement s) {
  return link(nullptr, std::move(s))->statement;
}

Statement* Program::first() {
  return setCursor(head_);
}

Statement* Program::next() {
  if (cursor_) cursor_ = cursor_->next;
  return cursor_ ? &cursor_->statement : nullptr;
}

Statement* Program::setCursor(StatementNode* node) {
  cursor_ = node;
  return node ? &node->statement : nullptr;
}

Statement& Program::insertBeforeCursor(Statement s) {
  // A null cursor or an empty list gives head_. For an empty list that is null, which link treats
  // as the end, and that is also the front.
  StatementNode* before = (head_ == nullptr || cursor_ == nullptr) ? head_ : cursor_;
  return link(before, std::move(s))->statement;
}

Statement& Program::insertAfter(StatementNode* node, Statement s) {
  // A null node means the new statement goes before the head; for the tail, next is null, so it is
  // appended.
  return link(node ? node->next : head_, std::move(s))->statement;
}

Statement& Program::pushFront(Statement s) {
  return link(head_, std::move(s))->statement;
}

void Program::removeCursor() {
  StatementNode* n = cursor_;
  if (!n) return;
  if (n->prev)
    n->prev->next = n->next;
  else
    head_ = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    tail_ = n->prev;
  // The cursor becomes null when the tail is removed.
  cursor_ = n->next;
  --count_;
  n->~StatementNode();  // its memory stays with the chunk
}

std::string statementWord(const Statement& s) {
  const Token& h = s.head;
  switch (h.kind) {
    case kKeyword: {
      std::string w = statementWords[h.keyword];
      // A goto or label shows its name only when its first expression is an identifier, as the
      // parser requires.
      if ((h.keyword == kGoto || h.keyword == kLabel) && !s.expressions.empty() &&
          s.expressions[0].root && s.expressions[0].root->token.kind == kIdentifier) {
        w += " " + s.expressions[0].root->token.text;
      }
      return w;
    }
    case kCallWord:
      return h.opCode == kOpFunction ? functionNames[h.index] : commandWords[h.index];
    case kIdentifier:
      return h.text;
    case kModelName:
      return "{" + h.text + "}";
    case kDollarName:
      return "$" + h.text;
    default:
      return h.describe();
  }
}

namespace {

std::unordered_map<const StatementNode*, std::size_t> indexNodes(const Program& p) {
  std::unordered_map<const StatementNode*, std::size_t> index;
  std::size_t i = 0;
  for (const StatementNode* n = p.head(); n; n = n->next) index[n] = i++;
  return index;
}

}  // namespace

std::string describeProgram(const Program& p) {
  auto index = indexNodes(p);
  std::string out;
  for (const StatementNode* n = p.head(); n; n = n->next) {
    if (!out.empty()) out += ", ";
    out += statementWord(n->statement);
    if (n->statement.target) out += " →" + std::to_string(index[n->statement.target]);
  }
  return out;
}

std::string dumpProgram(const Program& p) {
  auto index = indexNodes(p);
  std::string out;
  std::size_t i = 0;
  for (const StatementNode* n = p.head(); n; n = n->next, ++i) {
    const Statement& s = n->statement;
    out += std::to_string(i) + " L" + std::to_string(s.head.line) + " " + statementWord(s);
    // Non-keyword heads show their expression. Keywords show theirs too, except goto and label,
    // whose name statementWord already includes.
    if (!s.expressions.empty() && s.head.kind != kKeyword) {
      out += " (" + describeExpr(s.expressions[0].root.get()) + ")";
    } else if (!s.expressions.empty() && s.head.keyword != kGoto && s.head.keyword != kLabel) {
      out += " (" + describeExpr(s.expressions[0].root.get()) + ")";
    }
    if (s.target) out += " →" + std::to_string(index[s.target]);
    if (s.opener) out += " opener=" + std::to_string(index[s.opener]);
    if (s.loopEnd) out += " loop";
    out += "\n";
  }
  return out;
}

}  // namespace compiler
