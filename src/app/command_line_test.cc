#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

std::string describe(std::vector<std::string> args) {
  args.insert(args.begin(), "vrk");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Options o = parseOptions(static_cast<int>(argv.size()), argv.data());
  if (o.usage) return "usage";
  std::string s = "mid=[" + o.mid + "]";
  if (o.parseOnly) s += " parse";
  if (o.parseReport) s += " npstatus";
  if (!o.statusDisplay) s += " nomm";
  if (o.operatorStation) s += " opsc";
  if (o.hasLogFile) s += " log=" + o.logFile;
  if (o.notes) s += " notes";
  return s;
}

TEST(CommandLineTest, Options) {
  struct Case {
    std::vector<std::string> args;
    const char* options;
  } cases[] = {
      {{}, "usage"},
      {{"s.vrk"}, "mid=[   ]"},
      {{"-mid", "AB", "s.vrk"}, "mid=[AB] "},
      {{"-MID", "ABCDE", "s.vrk"}, "mid=[ABC]"},
      {{"-persist", "7", "s.vrk"}, "mid=[   ]"},
      {{"-Parse", "-NPSTATUS", "-nomm", "s.vrk"}, "mid=[   ] parse npstatus nomm"},
      {{"-instance", "OPSC:12", "s.vrk"}, "mid=[   ] opsc"},
      {{"-instance", "simrig:12", "s.vrk"}, "mid=[   ]"},
      {{"-log", "run.log", "s.vrk"}, "mid=[   ] log=run.log"},
      // A value is examined in its turn as well.
      {{"-mid", "-parse", "s.vrk"}, "mid=[-pa] parse"},
      // The last argument is examined too; a value option there is a usage error.
      {{"s.vrk", "-log"}, "usage"},
      {{"-instance"}, "usage"},
      {{"-parse"}, "mid=[   ] parse"},
      // -notes is a flag like -nomm, in any case; a -mid value of -notes is
      // examined in its turn as well.
      {{"-NOTES", "-nomm", "s.vrk"}, "mid=[   ] nomm notes"},
      {{"-mid", "-notes", "s.vrk"}, "mid=[-no] notes"},
  };
  for (const auto& c : cases) {
    std::string got = describe(c.args);
    // Trailing blanks in the table are for alignment only.
    std::string want = c.options;
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(got, want) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace app
