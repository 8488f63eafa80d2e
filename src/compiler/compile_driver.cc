// Compile driver: statements from tokens, then the linker.
#include "compiler/compile_driver.h"

#include <sys/stat.h>

#include <string>

#include "compiler/lexer.h"
#include "compiler/linker.h"

namespace compiler {

namespace {

// Pass 0: statements in source order. A statement ends at its line end, or
// earlier where its form ends; what follows on the line starts the next.
// `next()` gives the statement to fill, `done(s)` takes each complete one,
// and `unused()` is told when the last one given stays empty. False after
// the first error has been reported.
template <class Next, class Done, class Unused>
bool readStatements(Lexer& lexer, StatementParser& parser, Next next, Done done, Unused unused) {
  bool atEnd = false;
  while (!atEnd) {
    Statement& s = next();
    int taken = 0;
    Token token;
    for (;;) {
      if (lexer.readToken(token)) {
        if (parser.parseToken(s, std::move(token))) {
          ++taken;
          continue;
        }
        if (s.status != StatementStatus::kComplete) return false;
        break;
      }
      if (lexer.status() == kLexError) return false;
      if (lexer.status() == kLexEndOfFile) atEnd = true;
      if (taken == 0) {
        if (atEnd) {
          unused();  // nothing after the last statement
          return true;
        }
        continue;  // blank lines and comment lines make no statement
      }
      if (s.status != StatementStatus::kComplete && !parser.finishStatement(s)) return false;
      break;
    }
    done(s);
  }
  return true;
}

}  // namespace

std::unique_ptr<Program> compileSource(std::string_view source, const CompileContext& ctx) {
  auto program = std::make_unique<Program>();
  Lexer lexer(source, ctx.diag, ctx.times);
  StatementParser parser(ctx.diag, ctx.names, !ctx.checkOnly);

  if (ctx.checkOnly) {
    // One statement at a time, of which the outline keeps what linking asks.
    Statement current;
    LinkOutline outline;
    bool read = readStatements(
        lexer, parser,
        [&]() -> Statement& {
          current = Statement();
          return current;
        },
        [&](const Statement& s) { outline.add(s); }, [] {});
    if (!read || !outline.check(ctx.diag)) return nullptr;
    return program;
  }

  bool read = readStatements(
      lexer, parser, [&]() -> Statement& { return program->append(Statement()); },
      [](const Statement&) {}, [&] { program->removeCursor(); });
  if (!read) return nullptr;
  bool linked = ctx.referenceLinker ? linkProgramReference(*program, ctx.diag)
                                    : linkProgram(*program, ctx.diag);
  if (!linked) return nullptr;
  program->setCursor(nullptr);
  program->numberBindingSlots();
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
