// The timed blocks (at, after, when) that the main sequence registers before
// it waits or loops: they are checked only once the main sequence has ended,
// so they sleep through that wait or loop.
#pragma once

#include <string>
#include <vector>

#include "compiler/program.h"

namespace checker {

/// One timed block registered before a wait or loop of the main sequence.
struct LateTimedBlock {
  const compiler::StatementNode* opener = nullptr;  // the at, after or when
  std::string message;  // names the wait or loop that holds the main sequence
  std::string hint;
};

/// Every at/after/when of the main sequence (not those inside other timed
/// blocks, which register only when their block runs) that is followed, in
/// the main sequence, by a `wait`, a loop, or a jump back (a loop around the
/// block, a goto to an earlier label). Each block is named once, with the
/// first such statement after it. Never fails; a program without timed blocks
/// gives none.
std::vector<LateTimedBlock> timedBlocksBeforeWaits(const compiler::Program& program);

}  // namespace checker
