// Input files that never end, black box: every tool that reads a file whole
// refuses, with one line and at once, a FIFO (which would block for ever), a
// device or a directory, and a regular file larger than its kind ever is.
//
// HostileInputs.FilesReadWhole   vrk-check's scripts and model files,
//     simrig-model's model file, pmxctl's message table and vrk's schedules.
// HostileInputs.RunFiles         vrk's -log file and its stored environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "programs.h"
#include "run_fixture.h"
#include "run_table.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Seconds a refusal may take at most; a tool that blocks is killed then.
constexpr double kNoHang = 20;

class HostileInputs : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir("hostile-inputs"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string fifo(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  std::string folder(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(path);
    return path;
  }
  // A sparse regular file one byte over `limit`: large, but no disk used.
  std::string oversized(const std::string& name, std::uintmax_t limit) {
    const std::string path = dir_ + "/" + name;
    writeFile(path, "");
    fs::resize_file(path, limit + 1);
    return path;
  }
  std::string zeroDevice(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    fs::create_symlink("/dev/zero", path);
    return path;
  }
  std::string dir_;
};

struct Case {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  int code;
  std::string said;  ///< both output streams (vrk-check's findings go to stdout)
};

void expectRefusals(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    for (const auto& [k, v] : c.env) line += k + "=" + v + " ";
    RunResult r = runProcess(c.argv, c.env, "", kNoHang);
    EXPECT_FALSE(r.timedOut) << line;
    EXPECT_EQ(r.exitCode, c.code) << line;
    EXPECT_EQ(r.out + r.err, c.said) << line;
  }
}

TEST_F(HostileInputs, FilesReadWhole) {
  const std::string check = testsupport::program("vrk-check");
  const std::string model = testsupport::program("simrig-model");
  const std::string pmxctl = testsupport::program("pmxctl");
  const std::string vrk = testsupport::program("vrk");
  const std::string good = dir_ + "/good.vrk";
  writeFile(good, "x = 1\n");

  const std::string f1 = fifo("fifo.vrk"), z1 = zeroDevice("zero.vrk");
  const std::string big1 = oversized("big.vrk", 256u << 20);
  const std::string f2 = fifo("fifo.toml"), z2 = zeroDevice("zero.toml"), d2 = folder("dir.toml");
  const std::string big2 = oversized("big.toml", 64u << 20);
  const std::string f3 = fifo("fifo.msgtab"), d3 = folder("dir.msgtab");
  const std::string big3 = oversized("big.msgtab", 1u << 20);
  const std::string f4 = fifo("pipe.vrf"), z4 = zeroDevice("zero.vrf"), d4 = folder("dir.vrf");
  const std::string goodModel = dir_ + "/good.toml";
  writeFile(goodModel, "[[variable]]\nname = \"x\"\ntype = \"integer\"\n");
  const std::string logFifo = fifo("messages.fifo");
  const std::string fifoOut = dir_ + "/fifo.vrf";
  writeFile(fifoOut, "now 0 {A} set 1\n");
  const std::string big4 = oversized("huge.vrf", 256u << 20);

  expectRefusals({
      {{check, f1}, {}, 1, f1 + ": error: cannot read: is a FIFO\n"},
      {{check, z1}, {}, 1, z1 + ": error: cannot read: is a character device\n"},
      {{check, big1},
       {},
       1,
       big1 + ": error: cannot read: larger than 256 MiB, the largest script read\n"},
      {{check, f4}, {}, 1, f4 + ": error: cannot read: is a FIFO\n"},
      {{check, "--model", f2, good}, {}, 1, "vrk-check: " + f2 + ": is a FIFO, not a model file\n"},
      {{check, "--model", big2, good},
       {},
       1,
       "vrk-check: " + big2 + ": larger than 64 MiB, the largest model file read\n"},

      {{model, "--step", f2}, {}, 1, "simrig-model: " + f2 + ": is a FIFO, not a model file\n"},
      {{model, "--step", z2},
       {},
       1,
       "simrig-model: " + z2 + ": is a character device, not a model file\n"},
      {{model, "--step", d2},
       {},
       1,
       "simrig-model: " + d2 + ": is a directory, not a model file\n"},
      {{model, "--step", big2},
       {},
       1,
       "simrig-model: " + big2 + ": larger than 64 MiB, the largest model file read\n"},

      // Its message log is written as messages come: a FIFO would hold it.
      {{model, "--step", "--log-messages", logFifo, goodModel},
       {},
       1,
       "simrig-model: cannot write the message log " + logFifo + ": is a FIFO\n"},

      {{pmxctl, "names"},
       {{"SIMRIG_MSGTAB", f3}},
       1,
       "pmxctl: cannot read the message table " + f3 + ": is a FIFO\n"},
      {{pmxctl, "names"},
       {{"SIMRIG_MSGTAB", "/dev/zero"}},
       1,
       "pmxctl: cannot read the message table /dev/zero: is a character device\n"},
      {{pmxctl, "names"},
       {{"SIMRIG_MSGTAB", d3}},
       1,
       "pmxctl: cannot read the message table " + d3 + ": is a directory\n"},
      {{pmxctl, "names"},
       {{"SIMRIG_MSGTAB", big3}},
       1,
       "pmxctl: cannot read the message table " + big3 +
           ": larger than 1 MiB, the largest message table read\n"},

      // vrk converts a schedule before it compiles; as for a directory before,
      // what is not a schedule file cannot be read.
      {{vrk, "-parse", f4}, {}, 1, "Error reading " + f4 + "\n"},
      {{vrk, "-parse", z4}, {}, 1, "Error reading " + z4 + "\n"},
      {{vrk, "-parse", d4}, {}, 1, "Error reading " + d4 + "\n"},
      // The script it writes never goes to a FIFO: fifo.vrk is one.
      {{vrk, "-parse", fifoOut}, {}, 1, "Cannot open " + f1 + "\n"},
      {{vrk, "-parse", big4},
       {},
       1,
       "vrk: " + big4 + ": larger than 256 MiB, the largest schedule file read\n"},
  });
}

TEST_F(HostileInputs, RunFiles) {
  // The log may be a regular file, a terminal or a device such as /dev/null;
  // a FIFO would block the run at its start, a directory cannot be written.
  // A stored environment that is no regular file is said and not read.
  RunOptions options;
  options.modelToml = "name = \"inputs\"\n[[variable]]\nname = \"x\"\ntype = \"integer\"\n";
  const std::string logFifo = fifo("log.fifo"), logDir = folder("log.dir");
  const std::string regdbFifo = fifo("regdb.fifo"), msgtabFifo = fifo("msgtab.fifo");
  const std::string script = "message(\"a\")\n{x} = 1\n";
  runCases(
      {
          {.name = "-log FIFO",
           .script = script,
           .options = {"-log", logFifo},
           .model = sv("x", "i1"),
           .out = "a\n",
           .err = "Cannot open: " + logFifo + "\n"},
          {.name = "-log directory",
           .script = script,
           .options = {"-log", logDir},
           .model = sv("x", "i1"),
           .out = "a\n",
           .err = "Cannot open: " + logDir + "\n"},
          {.name = "-log /dev/null",
           .script = script,
           .options = {"-log", "/dev/null"},
           .model = sv("x", "i1"),
           .out = "a\n"},
          {.name = "SIMRIG_MSGTAB FIFO: said once, the named messages send nothing",
           .script = "send(freeze)\nsend(run)\n" + script,
           .model = sv("x", "i1"),
           .out = "a\n",
           .err = "vrk: cannot read the message table " + msgtabFifo +
                  ": is a FIFO; named messages are off\n",
           .env = {{"SIMRIG_MSGTAB", msgtabFifo}}},
          {.name = "SIMRIG_REGDB FIFO",
           .script = script,
           .model = sv("x", "i1"),
           .out = "a\n",
           .err = "vrk: cannot read the stored environment " + regdbFifo + ": is a FIFO\n",
           .env = {{"SIMRIG_REGDB", regdbFifo}}},
          {.name = "SIMRIG_REGDB /dev/zero",
           .script = script,
           .model = sv("x", "i1"),
           .out = "a\n",
           .err = "vrk: cannot read the stored environment /dev/zero: is a character device\n",
           .env = {{"SIMRIG_REGDB", "/dev/zero"}}},
      },
      options);
}

}  // namespace
