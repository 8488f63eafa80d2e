// libFuzzer target for the schedule-file converter.
//
// Every input is converted as a schedule file and, independently, by a
// second converter written here straight from the documented format: fields
// split at blanks, tabs and line ends, quoted fields, records of time word,
// time, variable, action and values, ditto joining the open block. The two
// must agree: the same verdict, the same script when the conversion succeeds,
// and after a fault the converter's output must still start with everything
// the complete records before the fault gave. The script is then compiled,
// which must end in a program or in one valid error, never in a crash.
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
#include "tools/schedule_converter.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "schedule_fuzz: %s\n--- converter:\n%s\n--- reference:\n%s\n", what, a.c_str(),
               b.c_str());
  std::abort();
}

enum class Read { Field, End, Error };

// The documented field syntax over a string.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {}

  Read next(std::string& field) {
    while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return Read::End;
    std::size_t start = pos_;
    bool closed = true;
    if (text_[pos_] == '"') {
      start = ++pos_;
      const std::size_t quote = text_.find('"', pos_);
      closed = quote != std::string_view::npos;
      pos_ = closed ? quote : text_.size();
      field = text_.substr(start, pos_ - start);
      if (closed) ++pos_;  // the closing quote, but nothing after it
    } else {
      while (pos_ < text_.size() && !blank(text_[pos_])) ++pos_;
      field = text_.substr(start, pos_ - start);
    }
    if (field.size() > tools::kMaxScheduleField) return Read::Error;
    return closed ? Read::Field : Read::End;
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Reference {
  bool ok = false;
  std::string script;    // the whole script when ok
  std::string complete;  // after a fault: what the records before it gave
};

Reference convert(std::string_view text) {
  Reference r;
  Fields in(text);
  std::string word, time, variable, action, value[3];
  std::string out;
  bool blockOpen = false;
  for (;;) {
    r.complete = out;
    const Read first = in.next(word);
    if (first == Read::Error) return r;
    if (first == Read::End) break;
    const bool timed = word == "at" || word == "after" || word == "when";
    if (!timed && word != "now" && word != "ditto") return r;
    if (in.next(time) != Read::Field || in.next(variable) != Read::Field ||
        in.next(action) != Read::Field) {
      return r;
    }
    const int values = action == "set" ? 1 : 3;
    for (int i = 0; i < values; ++i) {
      if (in.next(value[i]) != Read::Field) return r;
    }
    if (blockOpen && word != "ditto") {
      out += "end\n";
      blockOpen = false;
    }
    if (word == "when") out += "when (" + time + ")\n";
    if (word == "at" || word == "after") out += word + " ([" + time + "])\n";
    blockOpen = blockOpen || timed;
    if (blockOpen) out += "\t";
    if (values == 1) {
      out += variable + " = " + value[0] + "\n";
    } else {
      out += "ramp(" + variable + ", " + value[0] + ", [" + value[1] + "], [" + value[2] + "])\n";
    }
  }
  if (blockOpen) out += "end\n";
  r.ok = true;
  r.script = out;
  return r;
}

// Thursday 8 December 2005, 12:00:00 UTC, so that dated times compile the
// same on every run.
constexpr std::time_t kFixedNow = 1134043200;

void compile(const std::string& script) {
  static const compiler::TimeConstantReader times(compiler::ClockPriority::Seconds,
                                                  [] { return kFixedNow; });
  compiler::Diagnostics diag(nullptr);
  compiler::CompileContext ctx{diag, nullptr, &times, false, false};
  std::unique_ptr<compiler::Program> program = compiler::compileSource(script, ctx);
  const int code = diag.lastErrorCode();
  if (program ? code != -1 : code < 1 || code > 22) {
    fault("the converted script compiled to an impossible outcome", script,
          "error code " + std::to_string(code));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string script;
  const bool ok = tools::convertScheduleText(text, script);
  const Reference ref = convert(text);
  if (ok != ref.ok) {
    fault(ok ? "converted what the format does not allow" : "refused a valid schedule", script,
          ref.ok ? ref.script : ref.complete);
  }
  if (ok && script != ref.script) fault("the scripts differ", script, ref.script);
  if (!ok && !script.starts_with(ref.complete)) {
    fault("a failed conversion lost records before the fault", script, ref.complete);
  }
  compile(script);
  return 0;
}
