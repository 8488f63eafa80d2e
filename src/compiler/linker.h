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

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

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

/// What the linker needs of a script's statements to give its verdict:
/// their keywords and lines, and the names of the gotos and labels. A few
/// bytes a statement instead of the statement, so that checking a script of
/// millions of short statements costs little more than its text.
class LinkOutline {
 public:
  /// Appends a complete statement.
  void add(const Statement& s);

  /// The verdict and the error linkProgram would give on the program of
  /// the statements added: false after reporting the same error for the
  /// same line.
  bool check(Diagnostics& diag);

 private:
  std::vector<signed char> kinds_;  // keyword, -1 for other statements
  std::vector<std::int32_t> lines_;
  std::vector<std::string> gotoNames_;  // lower case, in source order
  std::vector<std::int32_t> gotoLines_;
  std::unordered_set<std::string> labelNames_;  // lower case
};

}  // namespace compiler
