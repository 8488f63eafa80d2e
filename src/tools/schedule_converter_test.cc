/*
 * Tests convertSchedule end to end through files in a private temporary directory, and
 * convertScheduleText on the same inputs. SetUp makes the directory and TearDown removes it, so
 * each test starts with no schedule or script left by another. convert runs convertSchedule while
 * capturing the error stream and folds the return value, the captured errors and the .vrk output
 * into one string, so one comparison checks all three. ok and readError build that string for
 * success and for the "Error reading" verdict on plan.vrf.
 */
#include "tools/schedule_converter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tools {
namespace {

namespace fs = std::filesystem;

// A private directory for the schedule files of one test.
class ScheduleConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing Xs in place, which is why the string's own buffer is passed;
    // a failed assertion here ends the test before dir_ is set.
    std::string pattern = (fs::temp_directory_path() / "vrk-schedule-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also takes the directories and the symlink that some tests create, removing the
  // link itself and never what it points to.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  void write(const std::string& file, const std::string& text) const {
    // Binary mode passes carriage returns and line ends through byte for byte, so the CRLF case
    // reaches the converter unchanged.
    std::ofstream(path(file), std::ios::binary) << text;
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Converts `name` and returns the result, the error stream and the output
  // file (or "<none>") as one text.
  std::string convert(const std::string& name) const {
    ::testing::internal::CaptureStderr();
    const int result = convertSchedule(name);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Mirrors how convertSchedule names its output: the last three characters become "vrk", so
    // "plan.vrf" gives "plan.vrk"; a name shorter than three gives an empty path.
    std::string out = name.size() >= 3 ? name.substr(0, name.size() - 3) + "vrk" : "";
    const std::string output = fs::is_regular_file(out) ? read(out) : "<none>";
    return "result " + std::to_string(result) + "\nerrors: " + errors + "output:\n" + output;
  }

  // The same, for input text in plan.vrf.
  std::string convertText(const std::string& input) {
    write("plan.vrf", input);
    return convert(path("plan.vrf"));
  }

  std::string ok(const std::string& output) const { return "result 1\nerrors: output:\n" + output; }
  std::string readError(const std::string& output) const {
    return "result 0\nerrors: Error reading " + path("plan.vrf") + "\noutput:\n" + output;
  }

  fs::path dir_;
};

// converted false means the expected verdict is "Error reading", and output then holds the script
// written before the fault.
struct Case {
  const char* what;
  const char* input;
  bool converted;
  const char* output;
};

TEST_F(ScheduleConverterTest, ConvertsRecords) {
  const std::vector<Case> cases = {
      {"the worked example",
       "at 10:00 {TI101} set 5\n"
       "ditto - {TI102} ramp 10 0:30 1:00\n"
       "now 0 X set 1\n",
       true,
       "at ([10:00])\n"
       "\t{TI101} = 5\n"
       "\tramp({TI102}, 10, [0:30], [1:00])\n"
       "end\n"
       "X = 1\n"},
      {"empty input", "", true, ""},
      {"blank input", "  \t\n\r\n \n", true, ""},
      {"line structure means nothing", "at\n10:00\n\t{A}\nset\n\n5", true, "at ([10:00])\n\t{A} = 5\nend\n"},
      {"CRLF line ends", "now 0 {A} set 1\r\nnow 0 {B} set 2\r\n", true, "{A} = 1\n{B} = 2\n"},
      {"each timed word closes the block before it",
       "at 1 {A} set 1 after 2 {B} set 2 ditto x {C} set 3 when {T}>1 {D} set 4 now 0 {E} set 5",
       true,
       "at ([1])\n\t{A} = 1\nend\nafter ([2])\n\t{B} = 2\n\t{C} = 3\nend\n"
       "when ({T}>1)\n\t{D} = 4\nend\n{E} = 5\n"},
      {"a block open at the end is closed", "after 1:30 {A} ramp 5 0:10 1:00", true,
       "after ([1:30])\n\tramp({A}, 5, [0:10], [1:00])\nend\n"},
      {"ditto first writes a plain line", "ditto 0 {A} set 1\nat 5 {B} set 2", true,
       "{A} = 1\nat ([5])\n\t{B} = 2\nend\n"},
      {"ditto after now writes a plain line", "now 0 {A} set 1\nditto 0 {B} ramp 1 2 3", true,
       "{A} = 1\nramp({B}, 1, [2], [3])\n"},
      {"capitals: SET makes a ramp", "at 10 {A} SET 1 2 3", true, "at ([10])\n\tramp({A}, 1, [2], [3])\nend\n"},
      {"a quoted condition", "when \"{T1} > 80\" {A} set 1", true, "when ({T1} > 80)\n\t{A} = 1\nend\n"},
      {"quoted fields keep blanks and line ends", "now 0 \"{A B}\" set \"x\n\ty z\"", true,
       "{A B} = x\n\ty z\n"},
      {"empty quoted fields", "now \"\" {A} set \"\"", true, "{A} = \n"},
      {"what follows a closing quote starts the next field", "now \"0\"{A} \"set\"1", true, "{A} = 1\n"},
      {"a quote inside a field is ordinary", "now 0 {A} set ab\"c", true, "{A} = ab\"c\n"},
      {"an unclosed quote where a record begins ends the input",
       "at 10 {A} set 1\n\"now 0 {B} set 2\n", true, "at ([10])\n\t{A} = 1\nend\n"},
      {"unknown time word", "now 0 {A} set 1\nnext 0 {B} set 2", false, "{A} = 1\n"},
      {"capitals: At is an error", "At 10 {A} set 1", false, ""},
      {"input ends after the time word", "now 0 {A} set 1\nat", false, "{A} = 1\nat ("},
      {"input ends before the action", "now 0 {A} set 1\nat 10 {B}", false, "{A} = 1\nat ([10])\n\t"},
      {"input ends before the value", "now 0 {A} set", false, ""},
      {"a ramp with two fields", "now 0 {A} set 1\nat 10 {B} ramp 5 0:10", false,
       "{A} = 1\nat ([10])\n\tramp({B}, 5, [0:10]"},
      {"an unclosed quote inside a record", "now 0 {A} set 1\nnow 0 {B} set \"2", false, "{A} = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convertText(c.input), c.converted ? ok(c.output) : readError(c.output));
    // The in-memory conversion gives the same script and verdict, and says
    // nothing on the error stream: its caller reports.
    std::string script = "stale";
    ::testing::internal::CaptureStderr();
    const bool converted = convertScheduleText(c.input, script);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(converted, c.converted);
    EXPECT_EQ(script, c.output);
  }
}

TEST_F(ScheduleConverterTest, FieldsOfUpTo255Characters) {
  const std::string longest(255, 'x');
  // 255 characters is the longest field the reader accepts, bare or quoted; one more character
  // fails the record.
  EXPECT_EQ(convertText("now 0 {A} set " + longest), ok("{A} = " + longest + "\n"));
  EXPECT_EQ(convertText("now 0 {A} set \"" + longest + "\""), ok("{A} = " + longest + "\n"));
  EXPECT_EQ(convertText("now 0 {A} set 1 now 0 {B} set " + longest + "y"), readError("{A} = 1\n"));
  EXPECT_EQ(convertText("now 0 {A} set 1 now 0 {B} set \"" + longest + "y\""), readError("{A} = 1\n"));
  // A 256-character first field fails before anything is written, yet the output exists and is
  // empty, because the output file is opened before conversion begins.
  EXPECT_EQ(convertText(longest + "y"), readError(""));
}

TEST_F(ScheduleConverterTest, ReplacesAnExistingOutput) {
  write("plan.vrk", "old text that is longer than the new one\n");
  // The old, longer text must not survive past the new script, which shows that the output is
  // truncated when it is opened.
  EXPECT_EQ(convertText("now 0 {A} set 1"), ok("{A} = 1\n"));
}

TEST_F(ScheduleConverterTest, MissingInputMakesNoOutput) {
  // The input is opened before the output, so a missing input leaves no .vrk behind.
  EXPECT_EQ(convert(path("missing.vrf")),
            "result 0\nerrors: Cannot open " + path("missing.vrf") + "\noutput:\n<none>");
}

TEST_F(ScheduleConverterTest, OutputThatCannotBeOpened) {
  write("plan.vrf", "now 0 {A} set 1");
  // A directory under the output name makes opening it for writing fail, after the input has
  // already been read.
  fs::create_directory(path("plan.vrk"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convertSchedule(path("plan.vrf")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open " + path("plan.vrk") + "\n");
}

TEST_F(ScheduleConverterTest, UnreadableInputIsAnErrorNotAnEmptySchedule) {
  fs::create_directory(path("dir.vrf"));
  // A directory as input gives "Error reading", not a successful empty script, yet an empty output
  // file is left because the output is opened first.
  EXPECT_EQ(convert(path("dir.vrf")),
            "result 0\nerrors: Error reading " + path("dir.vrf") + "\noutput:\n");
}

TEST_F(ScheduleConverterTest, FailedWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write("plan.vrf", "now 0 {A} set 1");
  // /dev/full opens but fails every write, so the failure shows up through the stream's error flag
  // or on close, and the output name is reported.
  fs::create_symlink("/dev/full", path("plan.vrk"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convertSchedule(path("plan.vrf")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error writing " + path("plan.vrk") + "\n");
}

TEST_F(ScheduleConverterTest, NameThatDoesNotEndInVrfIsRefused) {
  // Converting plan.vrk would replace the very file being read.
  write("plan.vrk", "now 0 {A} set 1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convertSchedule(path("plan.vrk")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open " + path("plan.vrk") + "\n");
  // The refused input is left exactly as it was.
  EXPECT_EQ(read(path("plan.vrk")), "now 0 {A} set 1");
}

TEST_F(ScheduleConverterTest, NameOfUpTo255Characters) {
  const std::string base = dir_.string() + "/";
  // The name is exactly 255 characters: base, then enough n's, then the four characters of ".vrf";
  // with a 20-character base that is 231 n's.
  const std::string fits = base + std::string(255 - base.size() - 4, 'n') + ".vrf";
  ASSERT_EQ(fits.size(), 255u);
  write(fits.substr(base.size()), "now 0 {A} set 1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convertSchedule(fits), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string tooLong = base + std::string(256 - base.size() - 4, 'n') + ".vrf";
  write(tooLong.substr(base.size()), "now 0 {A} set 1");
  // At 256 characters the length check fails first, so nothing is opened and no output is made.
  EXPECT_EQ(convert(tooLong), "result 0\nerrors: Error reading " + tooLong + "\noutput:\n<none>");
}

}  // namespace
}  // namespace tools
