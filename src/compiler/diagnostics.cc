/*
 * Maps error codes to their messages and reports errors. Every report is printed when a stream is
 * set, but only the first (line, code) pair is kept for reading back.
 */
#include "compiler/diagnostics.h"

namespace compiler {

namespace {

const char* const kMessages[] = {
    "Bad character in statement token.",
    "Unterminated variable name or text constant.",
    "Token exceeded maximum length.",
    "Model variable name has no characters.",
    "Bracketed variable name has no characters.",
    "Bad real constant in statement.",
    "Parse error in line ...",
    "Open bracket expected.",
    "Equal sign expected.",
    "Incomplete statement.",
    "Unmatched brackets in statement.",
    "Empty expression.",
    "Bad expression.",
    "Integer value expected.",
    "Variable name expected.",
    "ELSE statement out of context.",
    "END statement out of context.",
    "Unterminated block.",
    "Error parsing DECLARE statement.",
    "BREAK used outside FOR/WHILE loop.",
    "Unmatched GOTO.",
    "Bad time constant.",
};
// The message at index code - 1 belongs to that code, so the table must hold exactly 22 entries,
// in code order.
static_assert(sizeof kMessages / sizeof kMessages[0] == kBadTimeConstant,
              "one message per error code, in code order");

}  // namespace

const char* errorMessage(int code) {
  if (code < 1 || code > kBadTimeConstant) return "";
  return kMessages[code - 1];
}

void Diagnostics::reportError(int line, int code) {
  if (out_) {
    std::fprintf(out_, "Error: %s\nAt line: %d\n", errorMessage(code), line);
    // Flushing makes the two lines reach the stream before the call returns.
    std::fflush(out_);
  }
  // -1 marks "no error yet", so a later report cannot overwrite the first.
  if (code_ == -1) {
    line_ = line;
    code_ = code;
  }
}

}  // namespace compiler
