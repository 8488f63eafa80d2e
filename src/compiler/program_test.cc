/*
 * Exercises Program only through its public calls. The tests cover an empty program, a five-node
 * list built with every insertion call and checked in order by describeProgram, a cursor that
 * stays null past the end, and removal of a middle node and of the only node.
 */
#include "compiler/program.h"

#include <gtest/gtest.h>

namespace compiler {
namespace {

// An identifier head makes statementWord print just the name, so describeProgram lists nodes by
// these names.
Statement named(const std::string& name) {
  Statement s;
  s.head.kind = kIdentifier;
  s.head.text = name;
  return s;
}

TEST(ProgramTest, EmptyProgram) {
  Program p;
  EXPECT_EQ(p.count(), 0u);
  EXPECT_EQ(p.head(), nullptr);
  EXPECT_EQ(p.first(), nullptr);
  EXPECT_EQ(p.next(), nullptr);
}

TEST(ProgramTest, CursorOperations) {
  Program p;
  p.insertBeforeCursor(named("b"));  // empty list: at the front
  EXPECT_EQ(p.head(), p.tail());
  p.pushFront(named("a"));
  p.append(named("d"));
  p.setCursor(p.tail());
  // The cursor is on the tail "d", so "c" goes between "b" and "d".
  p.insertBeforeCursor(named("c"));
  p.insertAfter(p.tail(), named("e"));
  EXPECT_EQ(describeProgram(p), "a, b, c, d, e");
  EXPECT_EQ(p.count(), 5u);

  EXPECT_EQ(p.first()->head.text, "a");
  p.setCursor(p.tail());
  EXPECT_EQ(p.next(), nullptr);
  EXPECT_EQ(p.next(), nullptr);  // stays at the end

  p.setCursor(p.head()->next);
  // Removing "b" leaves the cursor on its successor "c".
  p.removeCursor();
  EXPECT_EQ(p.cursor()->statement.head.text, "c");
  EXPECT_EQ(describeProgram(p), "a, c, d, e");
}

TEST(ProgramTest, RemovingTheOnlyNode) {
  Program p;
  p.append(named("x"));
  p.removeCursor();
  EXPECT_EQ(p.head(), nullptr);
  EXPECT_EQ(p.tail(), nullptr);
  EXPECT_EQ(p.cursor(), nullptr);
  EXPECT_EQ(p.count(), 0u);
}

}  // namespace
}  // namespace compiler
