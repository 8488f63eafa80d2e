// Where the programs under test are, and how they were built.
//
// A black-box test only starts programs and reads what they print and send,
// so the test itself need not be built the way they are: the instrumented
// pass of scripts/test.sh runs the plain build's black-box tests against the
// instrumented build's programs, the way it already observes them with an
// uninstrumented nats-server and recorder. That spares compiling and running
// the tests' own code under the sanitizers, which finds nothing in the
// programs.
#pragma once

#include <string>

namespace testsupport {

/// The folder of the programs under test: VRK_TEST_BIN_DIR when set and not
/// empty, else this build's bin folder.
const std::string& programDir();
/// The path of the program `name` (vrk, simrig-model, pmxctl, ...) in
/// programDir().
std::string program(const std::string& name);
/// Whether the programs under test carry AddressSanitizer: this test was
/// built with it, or VRK_TEST_SANITIZED=1 says the programs of
/// VRK_TEST_BIN_DIR were. Tests of resident memory and of time skip their
/// bounds then (quarantined memory and instrumented code say nothing of
/// what the programs hold or how fast they are).
bool programsSanitized();

}  // namespace testsupport
