// Compile driver: statements from tokens, then the linker.
#include "compiler/compile_driver.h"

#include <string>

#include <sys/stat.h>

#include "compiler/lexer.h"
#include "compiler/linker.h"

namespace compiler {

std::unique_ptr<Program> compileSource(std::string_view source, const CompileContext& ctx) {
  auto program = std::make_unique<Program>();
  Lexer lexer(source, ctx.diag, ctx.times);
  StatementParser parser(ctx.diag, ctx.names, !ctx.checkOnly);

  // Pass 0: statements in source order. A statement ends at its line end, or
  // earlier where its form ends; what follows on the line starts the next.
  bool atEnd = false;
  while (!atEnd) {
    Statement& s = program->append(Statement());
    int taken = 0;
    Token token;
    for (;;) {
      if (lexer.readToken(token)) {
        if (parser.parseToken(s, std::move(token))) {
          ++taken;
          continue;
        }
        if (s.status != StatementStatus::kComplete) return nullptr;
        break;
      }
      if (lexer.status() == kLexError) return nullptr;
      if (lexer.status() == kLexEndOfFile) atEnd = true;
      if (taken == 0) {
        if (atEnd) {
          program->removeCursor();  // nothing after the last statement
          break;
        }
        continue;  // blank lines and comment lines make no statement
      }
      if (s.status != StatementStatus::kComplete && !parser.finishStatement(s)) return nullptr;
      break;
    }
  }

  bool linked = ctx.referenceLinker ? linkProgramReference(*program, ctx.diag)
                                    : linkProgram(*program, ctx.diag);
  if (!linked) return nullptr;
  program->setCursor(nullptr);
  if (!ctx.checkOnly) program->numberBindingSlots();
  return program;
}

std::unique_ptr<Program> compileProgram(std::FILE* stream, const CompileContext& ctx) {
  // The script is read, never mapped: a mapped file that someone truncates
  // while it compiles faults the process. Reading a large regular file in one
  // piece of the right size costs one copy, a few milliseconds for the
  // largest scripts. The stream's own position is not used.
  std::string source;
  struct stat st;
  if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    source.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) source.append(buf, n);
  std::clearerr(stream);
  return compileSource(source, ctx);
}

}  // namespace compiler
