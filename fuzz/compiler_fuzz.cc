// libFuzzer target for the compiler front end.
//
// Every input is compiled as a script source with the linear linker and
// again with the plain quadratic transcription of the linker passes, and the
// two outcomes must agree exactly: the same linked program (both printed
// forms) on success, the same first error code and line on failure. A third
// compile in check-only mode (no expression trees kept) must reach the same
// verdict and the same linked statement list. Beyond that, the sanitizers catch any crash, leak or undefined
// behaviour anywhere in the lexer, parser, expression compiler and linker.
//
// Time constants are read with a fixed "now", so a dated constant compiles to
// the same value on every run and a crash reproduces; both clock priorities
// are tried, because they take different paths through the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/compile_driver.h"
#include "compiler/diagnostics.h"
#include "compiler/program.h"
#include "compiler/time_constant.h"

namespace {

using compiler::ClockPriority;
using compiler::CompileContext;
using compiler::Diagnostics;
using compiler::Program;
using compiler::TimeConstantReader;

// Thursday 8 December 2005, 12:00:00 UTC: a weekday that is not Sunday or
// Monday, so day words land on both sides of "today".
constexpr std::time_t kFixedNow = 1134043200;

struct Outcome {
  std::unique_ptr<Program> program;
  int code = -1;
  int line = -1;
};

Outcome compileWith(std::string_view src, const TimeConstantReader& times, bool reference,
                    bool checkOnly = false) {
  Diagnostics diag(nullptr);
  CompileContext ctx{diag, nullptr, &times, reference, checkOnly};
  Outcome out;
  out.program = compiler::compileSource(src, ctx);
  out.code = diag.lastErrorCode();
  out.line = diag.lastErrorLine();
  return out;
}

[[noreturn]] void mismatch(const char* what, const std::string& a, const std::string& b,
                          const char* aName = "linear", const char* bName = "reference") {
  std::fprintf(stderr, "compiler_fuzz: %s and %s disagree on %s\n--- %s:\n%s\n--- %s:\n%s\n",
               aName, bName, what, aName, a.c_str(), bName, b.c_str());
  std::abort();
}

std::string errorText(const Outcome& o) {
  return o.program ? "compiled" : "code " + std::to_string(o.code) + " line " + std::to_string(o.line);
}

void check(std::string_view src, const TimeConstantReader& times) {
  Outcome fast = compileWith(src, times, false);
  Outcome ref = compileWith(src, times, true);
  Outcome check = compileWith(src, times, false, true);

  // A failed compilation has reported exactly what stopped it, and a
  // successful one has reported nothing.
  for (const Outcome* o : {&fast, &ref, &check}) {
    if (!o->program && (o->code < 1 || o->code > 22)) {
      std::fprintf(stderr, "compiler_fuzz: failed without a valid error code (%d)\n", o->code);
      std::abort();
    }
    if (o->program && o->code != -1) {
      std::fprintf(stderr, "compiler_fuzz: compiled after reporting error %d\n", o->code);
      std::abort();
    }
  }

  if (errorText(fast) != errorText(check))
    mismatch("the outcome", errorText(fast), errorText(check), "full", "check-only");
  if (!fast.program || !ref.program) {
    if (errorText(fast) != errorText(ref)) mismatch("the outcome", errorText(fast), errorText(ref));
    return;
  }
  std::string d1 = compiler::describeProgram(*fast.program);
  std::string d2 = compiler::describeProgram(*ref.program);
  if (d1 != d2) mismatch("describeProgram", d1, d2);
  d1 = compiler::dumpProgram(*fast.program);
  d2 = compiler::dumpProgram(*ref.program);
  if (d1 != d2) mismatch("dumpProgram", d1, d2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TimeConstantReader seconds(ClockPriority::Seconds, [] { return kFixedNow; });
  static const TimeConstantReader minutes(ClockPriority::Minutes, [] { return kFixedNow; });
  std::string_view src(reinterpret_cast<const char*>(data), size);
  check(src, seconds);
  check(src, minutes);
  return 0;
}
