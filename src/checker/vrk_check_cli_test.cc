// vrk-check as a program: exit codes, output forms, files it must refuse.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// code stays -1 when popen fails or the process does not exit normally.
struct Outcome {
  int code = -1;
  std::string out;  // standard output, then standard error
};

// Runs vrk-check in `dir` with the arguments (quoted for the shell here; the
// test controls every one of them).
Outcome runCheck(const fs::path& dir, const std::string& args) {
  // The cd makes file names relative, so they appear in the output as passed; 2>&1 merges standard
  // error into the same stream. VRK_BIN_DIR is pasted in as a string literal.
  const std::string cmd = "cd '" + dir.string() + "' && '" VRK_BIN_DIR "/vrk-check' " + args + " 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose gives the wait status, which the W macros turn into an exit code.
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class VrkCheckCli : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, removed with everything in it by TearDown.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vrk-check-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so pattern holds the created path
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // Binary mode writes "\n" unchanged, so file sizes are exact; 881 relies on good.vrk being 6
    // bytes.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(VrkCheckCli, TheExamplesAreClean) {
  // Runs in the source tree so the example paths resolve; a clean file prints nothing and exits 0.
  const Outcome r = runCheck(VRK_SOURCE_DIR, "--model examples/plant.toml examples/plant.vrk");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(VrkCheckCli, ExitCodesAndOutput) {
  write("good.vrk", "x = 1\n");
  write("warn.vrk", "x = a - b + c\n");
  write("bad.vrk", "x = (1\n");
  write("plan.vrf", "at 10 {A} set 1\nditto - {B} ramp 5 0:10\n");
  write("good.vrf", "now 0 {A} set 1\nnow 0 X ramp 5 90 5\n");
  fs::create_directory(dir_ / "sub");
  // One byte over the most it examines: refused in one line, before the
  // checks whose memory grows with the script.
  std::string big;
  while (big.size() <= (4u << 20)) big += "x = 1\n";
  write("big.vrk", big);
  const std::string warn =
      "warn.vrk:1:7: warning: 'a - b + c' is read as 'a - (b + c)'\n"
      "  hint: the language applies + before - and * before /; write brackets to say which is meant\n";
  struct Case {
    const char* args;
    int code;
    std::string out;
  };
  // Warnings alone exit 0, or 2 with --werror; any error exits 1 even with --werror and even when
  // another file is clean. The option may come after the files.
  const std::vector<Case> cases = {
      {"good.vrk", 0, ""},
      {"warn.vrk", 0, warn},
      {"--werror warn.vrk", 2, warn},
      {"--werror good.vrk", 0, ""},
      {"bad.vrk good.vrk", 1, "bad.vrk:1:5: error: Unmatched brackets in statement.\n"},
      {"warn.vrk bad.vrk --werror", 1, warn + "bad.vrk:1:5: error: Unmatched brackets in statement.\n"},
      {"sub", 1, "sub: error: cannot read: is a directory\n"},
      {"big.vrk good.vrk", 1,
       "big.vrk: error: the script is larger than 4 MiB, the most vrk-check examines; vrk -parse "
       "checks larger ones\n"},
      {"missing.vrk", 1, "missing.vrk: error: cannot read: No such file or directory\n"},
      {"plan.vrf", 1, "plan.vrf: error: Error reading plan.vrf\n"},
      {"good.vrf", 0,
       "good.vrf:2:1: warning: 'ramp' does nothing unless its first argument is a model variable {name}\n"
       "  hint: write ramp({variable}, end, duration, interval)\n"},
      {"--format json warn.vrk", 0,
       "{\"file\":\"warn.vrk\",\"line\":1,\"col\":7,\"severity\":\"warning\",\"message\":\"'a - b + c' "
       "is read as 'a - (b + c)'\",\"hint\":\"the language applies + before - and * before /; write "
       "brackets to say which is meant\"}\n"},
      {"--format json sub", 1,
       "{\"file\":\"sub\",\"line\":0,\"col\":0,\"severity\":\"error\",\"message\":\"cannot read: is a "
       "directory\",\"hint\":\"\"}\n"},
      {"", 1, "vrk-check: no file to check\n(vrk-check --help lists the options)\n"},
      {"--frobnicate good.vrk", 1, "vrk-check: unknown option '--frobnicate'\n(vrk-check --help lists the options)\n"},
      {"--format xml good.vrk", 1, "vrk-check: unknown format 'xml' (text or json)\n(vrk-check --help lists the options)\n"},
      {"--model missing.toml good.vrk", 1, ""},  // the model reader's own message, checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = runCheck(dir_, c.args);
    EXPECT_EQ(r.code, c.code);
    // Output is compared only when the row gives some or expects success; the missing-model row's
    // message comes from the model reader and is checked at 878.
    if (!c.out.empty() || c.code == 0) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_NE(runCheck(dir_, "--model missing.toml good.vrk").out.find("missing.toml"), std::string::npos);
  // A schedule file is converted in memory: nothing is written beside it.
  EXPECT_FALSE(fs::exists(dir_ / "plan.vrk"));
  // Still 6 bytes, "x = 1\n", so checking good.vrf did not write its script over good.vrk.
  EXPECT_EQ(fs::file_size(dir_ / "good.vrk"), 6u);  // good.vrf's script would replace it
}

// The form a dry run's preflight reads: with --model, each unknown model
// variable is one warning at file:line:col; warnings alone exit 0, or 2 with
// --werror.
TEST_F(VrkCheckCli, ModelFilePreflight) {
  // The model defines level as real and mode as string.
  write("m.toml",
        "name = \"m\"\n[[variable]]\nname = \"level\"\ntype = \"real\"\n"
        "[[variable]]\nname = \"mode\"\ntype = \"string\"\nvalue = \"a\"\n");
  write("s.vrk", "{level} = 1\nx = {Levle} + {ABC|nosuch}\n{mode} = 2\n");
  const std::string out =
      "s.vrk:2:5: warning: model variable {Levle} is not in the model file\n"
      "  hint: check the spelling; unknown names read as 0 and writes to them are lost\n"
      "s.vrk:2:15: warning: model variable {nosuch} is not in the model file\n"
      "  hint: check the spelling; unknown names read as 0 and writes to them are lost\n"
      "s.vrk:3:10: warning: a number written to {mode}, a text variable in the model file, arrives as "
      "the text of its printed digits\n"
      "  hint: write the text in quotes: {mode} = \"2\"\n";
  Outcome r = runCheck(dir_, "--model m.toml s.vrk");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.code, 0);
  // The option also accepts the --model=VALUE form, giving the same output with exit 2 under
  // --werror.
  r = runCheck(dir_, "--werror --model=m.toml s.vrk");
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.code, 2);
}

// File names and script text may hold control characters; the output
// escapes them, so a finding is one line and cannot steer the terminal.
TEST_F(VrkCheckCli, ControlCharactersAreEscaped) {
  // The file name holds an ESC sequence, written as is to disk.
  write("a\x1b[31m.vrk", "x = a - b + c\n");
  // The BEL in message(...) gives no finding. The wait text starts with control bytes, so rewrite
  // finds no leading number and the hint falls back to the forms.
  write("b.vrk", "message(\"\x07\")\nwait(\"\x1b]0;x\x07 2 m\")\n");
  // The single quotes hand the ESC-bearing name to the shell as one argument.
  Outcome r = runCheck(dir_, "'a\x1b[31m.vrk' b.vrk");
  // Text output writes control bytes as \x escapes. The wait finding starts at column 6, the
  // opening quote of the text constant.
  EXPECT_EQ(r.out,
            "a\\x1b[31m.vrk:1:7: warning: 'a - b + c' is read as 'a - (b + c)'\n"
            "  hint: the language applies + before - and * before /; write brackets to say which is meant\n"
            "b.vrk:2:6: warning: 'wait' takes seconds, not a text: \"\\x1b]0;x\\x07 2 m\" is read as 0.0 s\n"
            "  hint: write the seconds as a number; a time is seconds [90], min:s [1:30], h:min:s "
            "[1:30:00], or a number and one unit letter, with or without a blank: [2 m], [2m], [1.5 h], "
            "[120 s] (h hours, m minutes, s seconds); a date or weekday comes first: [24-12-2005 "
            "12:00:00], [Mon 08:00:00]\n");
  EXPECT_EQ(r.code, 0);
  r = runCheck(dir_, "--format json 'a\x1b[31m.vrk'");
  EXPECT_TRUE(r.out.starts_with("{\"file\":\"a\\u001b[31m.vrk\",\"line\":1,")) << r.out;
  // A model file that cannot be read is an error with exit 1, and its name is escaped in the
  // message too.
  r = runCheck(dir_, "--model 'no\x1bne.toml' b.vrk");
  EXPECT_NE(r.out.find("no\\x1bne.toml"), std::string::npos) << r.out;
  // No raw ESC byte reaches the output at all.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(VrkCheckCli, HelpListsEveryOption) {
  const Outcome r = runCheck(dir_, "--help");
  EXPECT_EQ(r.code, 0);
  // Each option name must appear somewhere in the --help text, which exits 0.
  for (const char* option : {"--model", "--live", "-host", "-instance", "--timeout", "--lsp", "--strict",
                             "--format", "--werror", "--help", "--opt=VALUE"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
