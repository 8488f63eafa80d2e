#include "tools/schedule_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/bounded_file.h"

namespace tools {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s%s\n", what, name.c_str());
  return 0;
}

// The converted script goes to a regular file (made when missing) or a
// device, never to a FIFO or a socket, which would block for ever.
std::FILE* openScriptForWriting(const std::string& name) {
  std::string why;
  const int fd = platform::openOutputFile(name, O_CREAT | O_TRUNC, why);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

enum class FieldRead { Field, End, Error };

// Splits the input into fields. Line structure means nothing; a field that
// begins with a double quote runs to the next one and may hold blanks and line
// ends. Carriage returns count as blanks so that files written on Windows read
// the same.
class FieldReader {
 public:
  explicit FieldReader(std::FILE* in) : in_(in) {}

  FieldRead next(std::string& field) {
    field.clear();
    int c;
    do c = std::getc(in_);
    while (isBlank(c));
    if (c == EOF) return end();
    if (c == '"') {
      // The closing quote ends the field without consuming what follows it,
      // so "a"b is two fields. An unclosed quote runs into the end of input.
      while ((c = std::getc(in_)) != '"') {
        if (c == EOF) return end();
        if (!append(field, c)) return FieldRead::Error;
      }
      return FieldRead::Field;
    }
    do {
      if (!append(field, c)) return FieldRead::Error;
      c = std::getc(in_);
    } while (c != EOF && !isBlank(c));
    if (c == EOF && std::ferror(in_)) return FieldRead::Error;
    return FieldRead::Field;
  }

 private:
  static bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // A failed read must not pass for the end of the file: that would turn a
  // half-read schedule into a successful, shortened conversion.
  FieldRead end() const { return std::ferror(in_) ? FieldRead::Error : FieldRead::End; }

  static bool append(std::string& field, int c) {
    if (field.size() == kMaxScheduleField) return false;
    field.push_back(static_cast<char>(c));
    return true;
  }

  std::FILE* in_;
};

enum TimeWord { kAt, kAfter, kNow, kWhen, kDitto, kUnknown };

TimeWord lookUpTimeWord(std::string_view word) {
  static constexpr std::string_view kWords[] = {"at", "after", "now", "when", "ditto"};
  for (int i = 0; i < kUnknown; ++i)
    if (word == kWords[i]) return static_cast<TimeWord>(i);
  return kUnknown;
}

// Writes script source record by record, as each field is read, so that the
// output of a failed conversion holds everything up to the fault.
class Converter {
 public:
  Converter(std::FILE* in, std::FILE* out) : reader_(in), out_(out) {}

  // False on a reading error (bad time word, short record, long field).
  bool run() {
    bool blockOpen = false;
    FieldRead r = reader_.next(word_);
    for (;;) {
      if (r == FieldRead::Error) return false;
      if (r == FieldRead::End) {
        if (blockOpen) put("end\n");
        return true;
      }
      const TimeWord kind = lookUpTimeWord(word_);
      if (kind == kUnknown) return false;
      // Every word but ditto starts afresh: ditto joins the open block.
      if (blockOpen && kind != kDitto) {
        put("end\n");
        blockOpen = false;
      }
      if (kind == kAt || kind == kAfter || kind == kWhen) {
        put(word_);
        put(" (");
        blockOpen = true;
      }
      if (!field(time_)) return false;  // present for now and ditto too, and ignored
      if (kind == kAt || kind == kAfter) {
        put("[");
        put(time_);
        put("])\n");
      } else if (kind == kWhen) {
        put(time_);
        put(")\n");
      }
      if (blockOpen) put("\t");

      if (!field(variable_) || !field(action_)) return false;
      if (action_ == "set") {
        if (!field(value_)) return false;
        put(variable_);
        put(" = ");
        put(value_);
        put("\n");
      } else {
        put("ramp(");
        put(variable_);
        for (int i = 0; i < 3; ++i) {  // target value, then two times
          if (!field(value_)) return false;
          put(", ");
          if (i == 0) {
            put(value_);
          } else {
            put("[");
            put(value_);
            put("]");
          }
        }
        put(")\n");
      }
      r = reader_.next(word_);
    }
  }

 private:
  bool field(std::string& f) { return reader_.next(f) == FieldRead::Field; }
  void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }

  FieldReader reader_;
  std::FILE* out_;
  std::string word_, time_, variable_, action_, value_;
};

}  // namespace

int convertSchedule(const std::string& name) {
  if (name.size() > kMaxScheduleField) return fail("Error reading ", name);
  constexpr std::string_view kExtension = ".vrf";
  if (!std::string_view(name).ends_with(kExtension)) return fail("Cannot open ", name);

  // Read through the descriptor it opened: a FIFO would block for ever and
  // a device such as /dev/zero would never end. As before, a file that
  // opens but is not a schedule (a directory) leaves an empty script.
  platform::BoundedFile file =
      platform::readBoundedFile(name, platform::kMaxScriptBytes, "schedule file");
  if (file.refusal == platform::FileRefusal::kCannotOpen) return fail("Cannot open ", name);
  const std::string outName = name.substr(0, name.size() - 3) + "vrk";
  File out(openScriptForWriting(outName));
  if (!out) return fail("Cannot open ", outName);
  if (file.refusal == platform::FileRefusal::kTooLarge) {
    std::fprintf(stderr, "vrk: %s\n", file.describe(name).c_str());
    return 0;
  }
  if (!file.ok()) return fail("Error reading ", name);
  // An empty buffer cannot back a memory stream; it converts to nothing.
  File in(file.text.empty() ? std::fopen("/dev/null", "re")
                            : fmemopen(file.text.data(), file.text.size(), "r"));
  if (!in) return fail("Error reading ", name);

  const bool converted = Converter(in.get(), out.get()).run();
  const bool written = !std::ferror(out.get());
  const bool closed = std::fclose(out.release()) == 0;
  if (!converted) return fail("Error reading ", name);
  if (!written || !closed) return fail("Error writing ", outName);
  return 1;
}

bool convertScheduleText(std::string_view text, std::string& script) {
  script.clear();
  // The converter reads and writes streams; memory streams let the text take
  // exactly the path a file takes, so both conversions cannot drift apart.
  // An empty buffer cannot back a stream, and converts to nothing anyway.
  if (text.empty()) return true;
  File in(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
  if (!in) return false;
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  if (out == nullptr) return false;
  const bool converted = Converter(in.get(), out).run();
  const bool closed = std::fclose(out) == 0;
  if (buf != nullptr) script.assign(buf, size);
  std::free(buf);
  return converted && closed;
}

}  // namespace tools
