#include "tools/environment_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tools {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "<unset>";
}

TEST(EnvironmentStoreTest, StoredTextsReferToEachOtherInEitherOrder) {
  std::string path = ::testing::TempDir() + "vrk_env_store.ini";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "[environment]\n"
      "VRK_T_A=${VRK_T_B}/a\n"
      "VRK_T_B=base\n"
      "VRK_T_C=%VRK_T_A%+c\n"
      "VRK_T_OWN=${VRK_T_PROCESS}!\n"
      "VRK_T_EMPTY=\n"
      "VRK_T_OVERRIDE=stored\n",
      f);
  std::fclose(f);
  setenv("SIMRIG_REGDB", path.c_str(), 1);
  setenv("VRK_T_PROCESS", "p", 1);
  setenv("VRK_T_EMPTY", "was set", 1);
  setenv("VRK_T_OVERRIDE", "process", 1);
  loadStoredEnvironment(0);
  EXPECT_EQ(env("VRK_T_B"), "base");
  EXPECT_EQ(env("VRK_T_A"), "base/a");   // a later entry, already set by the first pass
  EXPECT_EQ(env("VRK_T_C"), "base/a+c");  // an earlier entry: its expanded text
  EXPECT_EQ(env("VRK_T_OWN"), "p!");
  EXPECT_EQ(env("VRK_T_EMPTY"), "<unset>");
  EXPECT_EQ(env("VRK_T_OVERRIDE"), "stored");
  std::remove(path.c_str());
}

// Long texts come back whole, expanded or not; only an expansion too long
// to pass on to a started program is refused, and said so.
TEST(EnvironmentStoreTest, LongTextsComeBackWhole) {
  std::string path = ::testing::TempDir() + "vrk_env_long.ini";
  const std::string kib(1024, 'k');
  std::string blowup;
  for (int i = 0; i < 24; ++i) blowup += "${VRK_T_REF}";  // 24 x 6 KiB expanded
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "[environment]\n"
               "V=%s\n"
               "VRK_T_1022=%s\n"
               "VRK_T_LONG=%s%s%s\n"
               "VRK_T_REF=${VRK_T_LONG}+${VRK_T_LONG}\n"
               "VRK_T_BLOWUP=%s\n",
               std::string(1022, 'v').c_str(), std::string(1022, 'w').c_str(), kib.c_str(),
               kib.c_str(), kib.c_str(), blowup.c_str());
  std::fclose(f);
  setenv("SIMRIG_REGDB", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  loadStoredEnvironment(0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("V"), std::string(1022, 'v'));
  EXPECT_EQ(env("VRK_T_1022"), std::string(1022, 'w'));
  EXPECT_EQ(env("VRK_T_LONG"), kib + kib + kib);
  EXPECT_EQ(env("VRK_T_REF"), kib + kib + kib + "+" + kib + kib + kib);
  EXPECT_EQ(env("VRK_T_BLOWUP"), blowup);  // as stored, not cut off
  EXPECT_EQ(err,
            "vrk: the stored environment variable VRK_T_BLOWUP would be longer than 131058 "
            "characters with its references expanded and keeps its text as stored\n");
  for (const char* name : {"V", "VRK_T_1022", "VRK_T_LONG", "VRK_T_REF", "VRK_T_BLOWUP"}) {
    unsetenv(name);
  }
  std::remove(path.c_str());
}

TEST(EnvironmentStoreTest, NoDatabaseLeavesTheEnvironmentAlone) {
  setenv("SIMRIG_REGDB", "/nonexistent/vrk/regdb.ini", 1);
  setenv("VRK_T_KEEP", "kept", 1);
  loadStoredEnvironment(0);
  EXPECT_EQ(env("VRK_T_KEEP"), "kept");
}

}  // namespace
}  // namespace tools
