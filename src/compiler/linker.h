// Block linker: turns blocks into plain statements with jump links.
//
// Four passes over the finished list: bodies written on the opener's line get
// their end; goto finds its label; every block opener is paired with the first
// free end after it (inner and later blocks first), threading else and elseif
// chains with inserted gotos and closing loops and timed blocks with an
// inserted goto or stop; break finds the next loop end. At run time nothing
// has to be searched.
//
// The passes are defined as searches over the whole program, which is
// quadratic on large scripts. `linkProgram` gets exactly the same result in
// linear time: labels sit in a hash map, free ends and elses are found through
// a skip list with path compression (each is taken once), and breaks take
// their loop end from one backward sweep. `linkProgramReference` is the plain
// transcription, kept as the oracle for the differential test.
#pragma once

#include "compiler/diagnostics.h"
#include "compiler/program.h"

namespace compiler {

/// Links `p` in place. False after the first error has been reported:
/// "Parse error in line ..." (a statement on the line of one that cannot have
/// a body there), "Unmatched GOTO.", "Unterminated block.", "ELSE statement
/// out of context." or "BREAK used outside FOR/WHILE loop.".
bool linkProgram(Program& p, Diagnostics& diag);

/// The same passes transcribed literally (quadratic). For tests only.
bool linkProgramReference(Program& p, Diagnostics& diag);

}  // namespace compiler
