// The compiled script: a doubly linked list of statements with one cursor.
//
// A Statement carries its compiled form only (head token, jump links,
// expressions). What a run keeps per statement (loop counters, every
// schedules, the fired mark of timed blocks, the table entry an assignment
// writes) lives in the interpreter's side tables, indexed by the statement's
// `id` and its leaves' binding slots, so a Program stays what the compiler
// made of the script, however often and by whatever it is run. Jump links
// point to nodes, not to statements, so that execution can continue from a
// node and walk on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/expr_tree.h"
#include "compiler/token.h"

namespace compiler {

struct StatementNode;

/// Statement completion state.
enum class StatementStatus : int { kBuilding = 0, kFailed = 1, kComplete = 2 };

struct Statement {
  Token head;                         // first token; its line is the statement's line
  StatementNode* target = nullptr;    // where a jump continues
  StatementNode* opener = nullptr;    // end/else/elseif: the branch it closes or continues
  int loopEnd = 0;                    // end: 1 when it closes a loop
  std::vector<ExprTree> expressions;  // item 0 is the statement's expression
  // Parse-time state, used only while the statement is being built.
  int parseState = 0;
  int bracketDepth = 0;
  int assignment = 0;
  StatementStatus status = StatementStatus::kBuilding;
  // Unique among the statements of its Program, below Program::statementIds():
  // the index of the statement's run-time state.
  std::uint32_t id = 0;

  /// Expression i, or null outside 0..count-1.
  ExprTree* at(std::size_t i) { return i < expressions.size() ? &expressions[i] : nullptr; }
  const ExprTree* at(std::size_t i) const {
    return i < expressions.size() ? &expressions[i] : nullptr;
  }
  void add(ExprTree tree) { expressions.push_back(std::move(tree)); }
};

struct StatementNode {
  StatementNode* prev = nullptr;
  StatementNode* next = nullptr;
  Statement statement;
};

class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  StatementNode* head() const { return head_; }
  StatementNode* tail() const { return tail_; }
  StatementNode* cursor() const { return cursor_; }
  std::size_t count() const { return count_; }
  /// Every statement's id is below this (ids of removed statements are not
  /// reused).
  std::uint32_t statementIds() const { return nextId_; }
  /// Every plain-name leaf's binding slot is below this; numberBindingSlots
  /// sets it.
  std::uint32_t bindingSlots() const { return bindingSlots_; }
  /// Gives every plain-name leaf (an Identifier token without <...>) of every
  /// expression its own binding slot, 0, 1, 2, ... Called once, after linking.
  void numberBindingSlots();

  /// A new node after the tail; cursor on it.
  Statement& append(Statement s);
  /// Cursor to the head; its statement or null for an empty list.
  Statement* first();
  /// Cursor to its successor (stays null at the end); the statement there or null.
  Statement* next();
  /// Cursor to `node` (null allowed); its statement or null.
  Statement* setCursor(StatementNode* node);
  /// A new node just before the cursor, or at the front when the cursor is
  /// null or the list empty; cursor on it.
  Statement& insertBeforeCursor(Statement s);
  /// A new node just after `node` (at the end for the tail); cursor on it.
  Statement& insertAfter(StatementNode* node, Statement s);
  /// A new node before the head; cursor on it.
  Statement& pushFront(Statement s);
  /// Unlinks and frees the node at the cursor (statement included); cursor
  /// to its successor. Does nothing when the cursor is null.
  void removeCursor();

 private:
  StatementNode* link(StatementNode* before, Statement s);
  StatementNode* allocate(Statement s);

  // Nodes come from chunks owned by the Program: a script of a million
  // statements would otherwise pay a million allocations and their headers.
  // Chunks double in size, so small scripts stay small and large ones get
  // chunks big enough for huge pages.
  struct Chunk {
    void* bytes;
    std::size_t capacity;  // nodes
  };
  std::vector<Chunk> chunks_;
  std::size_t usedInChunk_ = 0;

  StatementNode* head_ = nullptr;
  StatementNode* tail_ = nullptr;
  StatementNode* cursor_ = nullptr;
  std::size_t count_ = 0;
  std::uint32_t nextId_ = 0;
  std::uint32_t bindingSlots_ = 0;
};

/// The word a statement is shown by: its keyword, command or function word,
/// the assignment target (`x`, `{m}`), `$name`, or `label L` / `goto L`.
std::string statementWord(const Statement& s);

/// The linked program in one line: statements by `statementWord`, separated
/// by ", ", each jump as ` →k` with k the index of its target node. Example:
/// `if →2, x, end`.
std::string describeProgram(const Program& p);

/// One line per statement: index, line, word, expression, target, opener and
/// loop-end mark. For tests and `vrk -dump`-like tooling.
std::string dumpProgram(const Program& p);

}  // namespace compiler
