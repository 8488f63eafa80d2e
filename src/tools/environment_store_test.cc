#include "tools/environment_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/regdb.h"
#include "platform/toolkit.h"

extern char** environ;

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
  EXPECT_EQ(env("VRK_T_A"), "base/a");    // a later entry, already set by the first pass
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

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The two passes written with setenv, unsetenv and getenv, as the store was
// first loaded: the oracle for the loader, which keeps its own index of the
// environment instead (setenv and getenv walk every variable on each call).
void loadWithSetenv(const std::string& path) {
  const auto& entries = platform::Regdb::cached(path).group("environment");
  auto assign = [](const std::string& name, const std::string& text) {
    if (text.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), text.c_str(), 1);
    }
  };
  const std::size_t limit = 128 * 1024;
  for (const auto& e : entries) {
    if (e.text.size() + e.name.size() + 2 <= limit) assign(e.name, e.text);
  }
  std::string expanded;
  for (const auto& e : entries) {
    if (e.text.size() + e.name.size() + 2 > limit) continue;
    if (platform::expandEnvironmentReferences(e.text, limit - e.name.size() - 2, expanded)) {
      assign(e.name, expanded);
    }
  }
}

// Replacing in place, removing every copy of a name, adding again after a
// removal, names that refer to later and earlier entries, entries of the
// starting environment without '=': the resulting environment, order
// included, is the one setenv and unsetenv give.
TEST(EnvironmentStoreTest, SameEnvironmentAsSetenvInTheSameOrder) {
  std::string path = ::testing::TempDir() + "vrk_env_same.ini";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "[environment]\n"
      "VRK_S_TWICE=\n"
      "VRK_S_NEW=${VRK_S_LATER}-${VRK_S_FIRST}\n"
      "VRK_S_FIRST=stored first\n"
      "VRK_S_GONE=\n"
      "VRK_S_LATER=%VRK_S_FIRST%/later\n"
      "VRK_S_BACK=${VRK_S_BACK}${VRK_S_BACK}\n"
      "VRK_S_UNSET_REF=[${VRK_S_NOWHERE}]\n"
      "VRK_S_EMPTY_AFTER=${VRK_S_NOWHERE}\n"
      "VRK_S_TWICE=again\n",
      f);
  std::fclose(f);
  std::string regdb = "SIMRIG_REGDB=" + path;
  std::vector<std::string> start = {
      "VRK_S_TWICE=1", "VRK_S_FIRST=process", "NO_EQUALS_SIGN",  "VRK_S_TWICE=2",
      "VRK_S_GONE=x",  "VRK_S_BACK=b",        "VRK_S_KEEP=kept", regdb};
  char** const original = environ;
  auto startFresh = [&start](std::vector<char*>& array) {
    array.clear();
    for (std::string& e : start) array.push_back(e.data());
    array.push_back(nullptr);
    environ = array.data();
  };
  std::vector<char*> first, second;
  startFresh(first);
  loadWithSetenv(path);
  const std::vector<std::string> expected = environment();
  startFresh(second);
  loadStoredEnvironment(0);
  const std::vector<std::string> got = environment();
  environ = original;
  EXPECT_EQ(got, expected);
  // An entry sees the later ones as stored and the earlier ones expanded.
  EXPECT_NE(std::find(got.begin(), got.end(), "VRK_S_NEW=%VRK_S_FIRST%/later-stored first"),
            got.end());
  std::remove(path.c_str());
}

// An entry that moves where the database is looked for (HOME,
// XDG_CONFIG_HOME, SIMRIG_REGDB) takes effect for the run, but the entries
// after it still come from the database being loaded.
TEST(EnvironmentStoreTest, EntriesAfterOneThatMovesTheDatabaseAreLoaded) {
  std::string dir = ::testing::TempDir() + "vrk_env_xdg";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/simrig'").c_str()), 0);
  std::string path = dir + "/simrig/regdb.ini";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "[environment]\n"
      "XDG_CONFIG_HOME=/nonexistent/vrk\n"
      "VRK_T_AFTER_MOVE=loaded\n",
      f);
  std::fclose(f);
  const std::string oldXdg = env("XDG_CONFIG_HOME");
  ::unsetenv("SIMRIG_REGDB");
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  loadStoredEnvironment(0);
  EXPECT_EQ(env("XDG_CONFIG_HOME"), "/nonexistent/vrk");
  EXPECT_EQ(env("VRK_T_AFTER_MOVE"), "loaded");
  if (oldXdg == "<unset>") {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  }
  ::unsetenv("VRK_T_AFTER_MOVE");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tools
