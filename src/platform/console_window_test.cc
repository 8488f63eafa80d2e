// The console window on a real X server (Xvfb), looked at through a
// screenshot, and its headless stand-in. The window is opened by
// vrk_console_probe, because GTK can open a display only once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include "process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::runProcess;

const std::string kProbe = std::string(VRK_BIN_DIR) + "/vrk_console_probe";

// Number of distinct colours in an image, -1 when it cannot be read.
long colours(const std::string& png) {
  auto r = runProcess({"/usr/bin/convert", png, "-format", "%k", "info:"});
  if (r.exitCode != 0) return -1;
  return std::strtol(r.out.c_str(), nullptr, 10);
}

TEST(ConsoleWindow, ShowsItsLinesOnARealDisplay) {
  // Xvfb picks a free display number itself and writes it to the given fd
  // (here its standard output, which BackgroundProcess keeps in a file).
  ASSERT_TRUE(fs::exists("/usr/bin/Xvfb")) << "Xvfb is needed (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists("/usr/bin/import")) << "imagemagick is needed";
  BackgroundProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                          "-nolisten", "tcp", "-br"});
  ASSERT_TRUE(xvfb.started());
  ASSERT_TRUE(xvfb.waitForOutput("\n", 20)) << "Xvfb did not report a display";
  const std::string display = ":" + std::to_string(std::atoi(xvfb.output().c_str()));
  const std::map<std::string, std::string> env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}};

  fs::path dir = fs::path(VRK_BIN_DIR).parent_path() / "test-artifacts";
  fs::create_directories(dir);
  const std::string before = (dir / "console_window_before.png").string();
  const std::string after = (dir / "console_window.png").string();
  ASSERT_EQ(runProcess({"/usr/bin/import", "-window", "root", before}, env).exitCode, 0);

  std::vector<std::string> argv = {kProbe};
  for (int i = 1; i <= 40; ++i) argv.push_back("line " + std::to_string(i) + " of the console");
  BackgroundProcess probe(argv, env);
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.waitForOutput("--- ready ---", 30)) << probe.output();
  std::string out = probe.output();
  // With a display nothing of the console goes to the standard output.
  EXPECT_EQ(out.rfind("--- text ---\nline 1 of the console\n", 0), 0u) << out;
  EXPECT_NE(out.find("line 40 of the console\n--- at end ---\n--- ready ---"), std::string::npos)
      << "the newest line must be in sight: " << out;

  auto shot = runProcess({"/usr/bin/import", "-window", "root", after}, env);
  ASSERT_EQ(shot.exitCode, 0) << shot.err;
  // The bare root window is one flat colour; a window with a title bar-less
  // frame, a text view and anti-aliased text has many.
  EXPECT_LE(colours(before), 2);
  EXPECT_GT(colours(after), 16) << "screenshot kept in " << after;
  probe.stop();
}

TEST(ConsoleWindow, WithoutADisplayOutputStaysOnStdoutWithOneNotice) {
  auto r = runProcess({kProbe, "first", "second"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "first\nsecond\n--- text ---\n--- not at end ---\n--- ready ---\n");
  const std::string notice = "no display; console output stays on the standard output";
  auto at = r.err.find(notice);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << "said more than once";
}

}  // namespace
}  // namespace platform
