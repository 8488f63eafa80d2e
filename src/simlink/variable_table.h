// The variables of a script run: script variables (plain identifiers, living
// only in VRK) and model variables (braced names, living in the simulator),
// in one case-insensitive table.
//
// The table is an unbalanced binary search tree because the start-up check
// lists model variables in the tree's walk order (higher subtree, lower
// subtree, node), which operators know. Searching such a tree is quadratic
// when names arrive sorted, as generated scripts' names do, so a balanced
// index beside it answers searches and finds where a new node hangs; the tree
// itself, and so the walk order, is exactly the one plain insertion builds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compiler/statement_parser.h"
#include "platform/protocol.h"

namespace simlink {

/// The kinds of value an entry holds (and a Value, and a model's answer).
using platform::protocol::ValueKind;

/// How an entry came to be.
enum class EntryKind : int { kScript = 1, kModel = 3 };

struct ModelVariable {
  std::string name;  // as written, sender-tag prefix XYZ| included
  EntryKind entryKind = EntryKind::kModel;
  // None until the model has told the kind of a model variable.
  std::optional<ValueKind> valueKind;
  int intValue = 0;
  double realValue = 0.0;
  std::string text;
  bool hasText = false;
  // The "fetched during the current evaluation" mark is this number being
  // equal to the table's fetch generation; see VariableTable::clearFetched.
  std::uint64_t fetchedGeneration = 0;
};

struct VariableNode {
  std::unique_ptr<VariableNode> higher;
  std::unique_ptr<VariableNode> lower;
  ModelVariable entry;
  ~VariableNode();
};

class VariableTable : public compiler::ModelNameSink {
 public:
  VariableTable() = default;
  VariableTable(const VariableTable&) = delete;
  VariableTable& operator=(const VariableTable&) = delete;

  /// The entry whose name equals `name` without regard to ASCII case, or null.
  ModelVariable* findVariable(std::string_view name);

  /// Inserts a new entry; answers the existing one instead when the name is
  /// already there (names are unique without regard to case).
  ModelVariable& insert(ModelVariable entry);

  /// Registers a braced name met by the parser: a name holding "<" is
  /// expanded only when used and never enters the table; a name already
  /// there is not registered again.
  void registerModelVariable(const compiler::Token& modelName) override;

  /// Visits every entry in walk order: higher subtree, lower subtree, node.
  /// Names inserted A, B, C are visited C, B, A.
  void walk(const std::function<void(ModelVariable&)>& visit);

  std::size_t size() const { return hash_.size(); }

  /// The fetched mark of an entry: set by the evaluator's prefetch, cleared
  /// for every entry at the end of each evaluation. Clearing is one
  /// increment of a generation count, so it costs the same whatever the
  /// size of the table, and reads exactly like a per-entry flag.
  bool fetched(const ModelVariable& v) const { return v.fetchedGeneration == fetchGeneration_; }
  void markFetched(ModelVariable& v) { v.fetchedGeneration = fetchGeneration_; }
  void clearFetched() { ++fetchGeneration_; }
  VariableNode* root() const { return root_.get(); }

 private:
  struct FoldedLess {
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
  };
  std::unique_ptr<VariableNode> root_;
  std::map<std::string, VariableNode*, FoldedLess> index_;  // folded name -> node, in order
  std::unordered_map<std::string, VariableNode*> hash_;     // the same, for searches
  std::uint64_t fetchGeneration_ = 1;                       // entries start at 0: not fetched
  std::string foldBuffer_;                                  // findVariable's folded name
};

/// The name with ASCII upper-case letters turned to lower case: the key the
/// table compares byte by byte (so "_" sorts before the letters).
std::string foldName(std::string_view name);

}  // namespace simlink
