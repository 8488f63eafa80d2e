// Timed blocks: at, after and when.
//
// While a statement sequence runs, a timed statement is only registered and
// the sequence goes on after its block. Once the main sequence has ended,
// the registered blocks are checked every 200 ms of wall-clock time, and at
// once when an at/after alarm says their time has come; a block whose
// condition holds runs once, to the stop the linker put before its end.
// Blocks never start while a sequence runs (main sequence or another
// block), so two sequences never run at once.
#pragma once

#include <cstddef>
#include <vector>

#include "compiler/program.h"
#include "runtime/run_notes.h"

namespace runtime {

class RunContext;

/// Registers the at/after/when statement at `node`: at and after get an
/// alarm at their time (after counts from the run's start); reports the
/// registration to the status display.
void registerTimedBlock(RunContext& run, compiler::StatementNode* node);

/// One check pass over the registered blocks (does nothing while a sequence
/// runs), then re-arms itself every 200 ms while blocks are pending.
void runTimedBlocks(RunContext& run);

/// Number of registered blocks that have not run yet.
std::size_t pendingTimedBlocks(const RunContext& run);

/// The blocks that have not run yet, in registration order, each with its
/// kind, line and what it waits for (for the run notes).
std::vector<PendingItem> pendingTimedBlockItems(const RunContext& run);

}  // namespace runtime
