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

TEST(EnvironmentStoreTest, NoDatabaseLeavesTheEnvironmentAlone) {
  setenv("SIMRIG_REGDB", "/nonexistent/vrk/regdb.ini", 1);
  setenv("VRK_T_KEEP", "kept", 1);
  loadStoredEnvironment(0);
  EXPECT_EQ(env("VRK_T_KEEP"), "kept");
}

}  // namespace
}  // namespace tools
