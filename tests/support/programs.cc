/*
 * Resolves the paths of programs under test from a build-time folder or an environment override,
 * and tells whether they carry sanitizers.
 */
#include "programs.h"

#include <cstdlib>
#include <cstring>

namespace testsupport {

const std::string& programDir() {
  // Computed once on first call; later changes to VRK_TEST_BIN_DIR are not seen.
  static const std::string dir = [] {
    const char* named = std::getenv("VRK_TEST_BIN_DIR");
    return std::string(named && *named ? named : VRK_BIN_DIR);
  }();
  return dir;
}

std::string program(const std::string& name) {
  return programDir() + "/" + name;
}

bool programsSanitized() {
#if defined(VRK_SANITIZED)
  return true;
#else
  const char* mark = std::getenv("VRK_TEST_SANITIZED");
  return mark && std::strcmp(mark, "1") == 0;
#endif
}

}  // namespace testsupport
