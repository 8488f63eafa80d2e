// Compile driver: script source to a linked Program, or the first error.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "compiler/diagnostics.h"
#include "compiler/program.h"
#include "compiler/statement_parser.h"

namespace compiler {

class TimeConstantReader;

/// What a compilation needs besides the source. Only `diag` is required.
struct CompileContext {
  Diagnostics& diag;
  ModelNameSink* names = nullptr;               // receives model-variable names
  const TimeConstantReader* times = nullptr;    // null: CLOCK_PRIORITY and the clock
  bool referenceLinker = false;                 // tests: link with the literal passes
  bool checkOnly = false;  // the verdict alone: the same first error, but an empty
                           // Program on success, for a fraction of the memory
};

/// Compiles a whole source. Returns the linked Program, or null after the
/// first error has been reported through `ctx.diag` ("Error: ..." and
/// "At line: ..." on its stream).
std::unique_ptr<Program> compileSource(std::string_view source, const CompileContext& ctx);

/// Reads the open stream to its end and compiles it. Afterwards the stream's
/// end-of-file and error state are cleared so that the caller can rewind and
/// read it again. A read error counts as the end of the file.
std::unique_ptr<Program> compileProgram(std::FILE* stream, const CompileContext& ctx);

}  // namespace compiler
