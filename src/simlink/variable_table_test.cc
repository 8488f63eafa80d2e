/*
 * Tests VariableTable's registration and walk. Names match without regard to case and keep their
 * first spelling, names containing `<...>` are not registered, and a script entry joins the model
 * entry of the same folded name. A plain binary tree keyed by foldName is the reference: random
 * rounds check that the table's walk order equals that tree's walk order.
 */
#include "simlink/variable_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace simlink {
namespace {

// Builds the model-name token that registerModelVariable takes.
compiler::Token modelName(const std::string& text) {
  compiler::Token t;
  t.kind = compiler::kModelName;
  t.text = text;
  t.hasText = true;
  return t;
}

// Joins the names in walk order with single spaces, so a tree's shape compares as one string.
std::string walkOrder(VariableTable& table) {
  std::string out;
  table.walk([&](ModelVariable& v) { out += (out.empty() ? "" : " ") + v.name; });
  return out;
}

// The tree a plain descent from the root builds, for comparison.
struct PlainNode {
  std::string key, name;
  std::unique_ptr<PlainNode> higher, lower;
};
// Goes higher on a greater folded key and lower otherwise; a key already present is skipped, so
// the first spelling stays, as in the table.
void plainInsert(std::unique_ptr<PlainNode>& root, const std::string& name) {
  std::string key = foldName(name);
  std::unique_ptr<PlainNode>* slot = &root;
  while (*slot) {
    if ((*slot)->key == key) return;
    slot = key > (*slot)->key ? &(*slot)->higher : &(*slot)->lower;
  }
  *slot = std::make_unique<PlainNode>(PlainNode{key, name, nullptr, nullptr});
}
// Visits the higher subtree, then the lower subtree, then the node.
void plainWalk(const PlainNode* n, std::string& out) {
  if (!n) return;
  plainWalk(n->higher.get(), out);
  plainWalk(n->lower.get(), out);
  out += (out.empty() ? "" : " ") + n->name;
}

TEST(VariableTableTest, RegistrationIgnoresCaseAndExpandedNames) {
  VariableTable table;
  for (const char* n : {"a", "A", "b", "pump<i>", "B"}) table.registerModelVariable(modelName(n));
  EXPECT_EQ(table.size(), 2u);
  // "a" is the root and "b" is its higher child, so "b" is walked first.
  EXPECT_EQ(walkOrder(table), "b a");
  ASSERT_NE(table.findVariable("A"), nullptr);
  EXPECT_EQ(table.findVariable("A")->name, "a");
  EXPECT_EQ(table.findVariable("A")->valueKind, std::nullopt);
  EXPECT_EQ(table.findVariable("A")->entryKind, EntryKind::kModel);
  EXPECT_EQ(table.findVariable("pump<i>"), nullptr);
}

TEST(VariableTableTest, ScriptAndModelNamesShareOneEntry) {
  VariableTable table;
  table.registerModelVariable(modelName("X"));
  ModelVariable script;
  script.name = "x";
  script.entryKind = EntryKind::kScript;
  ModelVariable& found = table.insert(script);
  EXPECT_EQ(found.name, "X");
  EXPECT_EQ(table.size(), 1u);
}

TEST(VariableTableTest, WalkOrderIsHigherLowerNode) {
  VariableTable table;
  for (const char* n : {"A", "B", "C"}) table.registerModelVariable(modelName(n));
  // Each name lands higher than the one before, making the chain A, B, C, so C comes out first.
  EXPECT_EQ(walkOrder(table), "C B A");
  VariableTable mixed;
  for (const char* n : {"m", "c", "x", "a", "e", "_z", "y"}) {
    mixed.registerModelVariable(modelName(n));
  }
  // "m" is the root; "x" and "y" go higher; "c", "a" and "_z" go lower, and "_z" sorts below "a";
  // "e" sits lower of "m" and higher of "c".
  EXPECT_EQ(walkOrder(mixed), "y x e _z a c m");
}

TEST(VariableTableTest, TreeShapeMatchesPlainDescent) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    VariableTable table;
    std::unique_ptr<PlainNode> plain;
    int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      std::string name = "v" + std::to_string(rng() % 300);
      // Mixed case and trailing underscores produce case duplicates and near-equal keys.
      if (rng() % 3 == 0) name[0] = 'V';
      if (rng() % 5 == 0) name += "_";
      table.registerModelVariable(modelName(name));
      plainInsert(plain, name);
    }
    std::string expected;
    plainWalk(plain.get(), expected);
    ASSERT_EQ(walkOrder(table), expected) << "round " << round;
  }
}

// Sorted names would make a plain descent one long chain; the table must still register and walk
// every one of them.
TEST(VariableTableTest, SortedNamesStayFast) {
  VariableTable table;
  for (int i = 0; i < 200000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "v%07d", i);
    table.registerModelVariable(modelName(name));
  }
  EXPECT_EQ(table.size(), 200000u);
  std::size_t visited = 0;
  table.walk([&](ModelVariable&) { ++visited; });
  EXPECT_EQ(visited, 200000u);
}

}  // namespace
}  // namespace simlink
