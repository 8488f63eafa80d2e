/*
 * Finds timed blocks registered before the main sequence waits or loops. One pass walks the
 * statement list in order and jumps over the body of each at, after or when, so blocks nested
 * inside one are never seen. Each such block is held as pending until the next wait, loop or
 * backward goto. That statement reports every pending block with the same wording and empties the
 * list. A map from node to list index, built first, tells a backward goto from a forward one.
 */
#include "checker/timed_blocks.h"

#include <unordered_map>

#include "compiler/token.h"

namespace checker {

namespace {

using compiler::StatementNode;

bool isTimed(int k) {
  return k == compiler::kAt || k == compiler::kAfter || k == compiler::kWhen;
}
bool isLoop(int k) {
  return k == compiler::kWhile || k == compiler::kFor || k == compiler::kForlist ||
         k == compiler::kEvery;
}

std::string word(const StatementNode* n) {
  return compiler::statementWord(n->statement);
}
std::string lineText(const StatementNode* n) {
  return std::to_string(n->statement.head.line);
}

// 'when' gets advice to poll its condition, 'at' and 'after' to wait until their time; both end
// with the same advice to move the block.
std::string hintFor(int keyword) {
  const std::string later =
      "if after the main sequence is meant, move the block below its last wait or loop";
  if (keyword == compiler::kWhen) {
    return "to react during it, test the condition in the main sequence (if (...) in a loop with "
           "wait(1)); " +
           later;
  }
  return "to act at that time during it, wait in the main sequence until then and act there; " +
         later;
}

}  // namespace

std::vector<LateTimedBlock> timedBlocksBeforeWaits(const compiler::Program& program) {
  // List order of every node, so that the goto test can compare where a jump lands with where it
  // stands.
  std::unordered_map<const StatementNode*, std::size_t> position;
  std::size_t i = 0;
  for (const StatementNode* n = program.head(); n; n = n->next) position[n] = i++;

  std::vector<LateTimedBlock> out;
  std::vector<const StatementNode*> pending;
  // Reports every pending block with one description of what holds the main sequence, then clears
  // the list so no block is named twice.
  auto blocked = [&](const std::string& during) {
    for (const StatementNode* t : pending) {
      const int k = compiler::keywordOf(t->statement.head);
      out.push_back({t,
                     "this '" + word(t) +
                         "' block is checked only after the main sequence has ended, not during " +
                         during,
                     hintFor(k)});
    }
    pending.clear();
  };
  for (const StatementNode* n = program.head(); n; n = n->next) {
    const compiler::Statement& s = n->statement;
    const int k = compiler::keywordOf(s.head);
    // A timed block with a target has its body skipped. After n = s.target the loop's step moves
    // to the node after the target, so the next statement examined is the one following it.
    if (isTimed(k) && s.target) {
      // Registered here; the main sequence goes on after its end.
      pending.push_back(n);
      n = s.target;
      continue;
    }
    // With nothing pending, waits and loops have no block to report.
    if (pending.empty()) continue;
    // A wait command is a call word with opCode 0 whose index is kWait.
    if (s.head.kind == compiler::kCallWord && s.head.opCode == 0 &&
        s.head.index == compiler::kWait) {
      blocked("the 'wait' on line " + lineText(n));
    } else if (isLoop(k)) {
      blocked("the '" + word(n) + "' loop on line " + lineText(n));
    } else if (k == compiler::kGoto && s.target && position[s.target] <= position[n]) {
      // A goto whose head line is -1 is reported only when its target heads a loop, and then the
      // message names that loop and its line.
      if (s.head.line != -1) {
        blocked("the loop that the 'goto' on line " + lineText(n) + " makes");
      } else if (isLoop(compiler::keywordOf(s.target->statement.head))) {
        // The jump back that closes a loop around the block.
        blocked("the '" + word(s.target) + "' loop on line " + lineText(s.target) + " around it");
      }
    }
  }
  return out;
}

}  // namespace checker
