#include "simlink/variable_table.h"

#include <vector>

namespace simlink {

VariableNode::~VariableNode() {
  // A tree built from sorted names is a list; free it without recursion.
  std::vector<std::unique_ptr<VariableNode>> pending;
  if (higher) pending.push_back(std::move(higher));
  if (lower) pending.push_back(std::move(lower));
  while (!pending.empty()) {
    std::unique_ptr<VariableNode> n = std::move(pending.back());
    pending.pop_back();
    if (n->higher) pending.push_back(std::move(n->higher));
    if (n->lower) pending.push_back(std::move(n->lower));
  }
}

std::string foldName(std::string_view name) {
  std::string s(name);
  compiler::lowerAscii(s);
  return s;
}

ModelVariable* VariableTable::findVariable(std::string_view name) {
  // Every model name of a script is looked up while it compiles: fold into a
  // kept buffer instead of a new string each time.
  foldBuffer_.assign(name);
  compiler::lowerAscii(foldBuffer_);
  auto it = hash_.find(foldBuffer_);
  return it == hash_.end() ? nullptr : &it->second->entry;
}

ModelVariable& VariableTable::insert(ModelVariable entry) {
  std::string key = foldName(entry.name);
  auto [it, fresh] = index_.try_emplace(key, nullptr);
  if (!fresh) return it->second->entry;
  auto node = std::make_unique<VariableNode>();
  node->entry = std::move(entry);
  VariableNode* raw = node.get();
  it->second = raw;
  hash_.emplace(std::move(key), raw);
  // Descending from the root, a new name ends up as the higher child of its
  // in-order predecessor when that slot is free, else as the lower child of
  // its in-order successor: exactly one of the two slots is free.
  if (!root_) {
    root_ = std::move(node);
  } else {
    VariableNode* pred = it == index_.begin() ? nullptr : std::prev(it)->second;
    auto succIt = std::next(it);
    VariableNode* succ = succIt == index_.end() ? nullptr : succIt->second;
    if (pred && !pred->higher && (succ == nullptr || succ->lower)) {
      pred->higher = std::move(node);
    } else if (succ && !succ->lower) {
      succ->lower = std::move(node);
    } else {
      pred->higher = std::move(node);
    }
  }
  return raw->entry;
}

void VariableTable::registerModelVariable(const compiler::Token& t) {
  if (t.text.find('<') != std::string::npos) return;
  if (findVariable(t.text)) return;
  ModelVariable v;
  v.name = t.text;
  v.entryKind = EntryKind::kModel;
  insert(std::move(v));
}

void VariableTable::walk(const std::function<void(ModelVariable&)>& visit) {
  // Post-order with the higher subtree first, iteratively: the tree can be
  // as deep as the script has names.
  struct Frame {
    VariableNode* node;
    int stage;
  };
  std::vector<Frame> stack;
  if (root_) stack.push_back({root_.get(), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    VariableNode* n = f.node;
    if (f.stage == 0) {
      f.stage = 1;
      if (n->higher) stack.push_back({n->higher.get(), 0});
    } else if (f.stage == 1) {
      f.stage = 2;
      if (n->lower) stack.push_back({n->lower.get(), 0});
    } else {
      stack.pop_back();
      visit(n->entry);
    }
  }
}

}  // namespace simlink
