// Old home of the network fixture; the helpers live in tests/support now.
// Kept only until the last test that includes it has moved over.
#pragma once

#include "network_fixtures.h"

namespace platform::testing {
using testsupport::Clock;
using testsupport::firstPort;
using testsupport::msSince;
using testsupport::NetTest;
using testsupport::pumpUntil;
using testsupport::uniqueInstance;
}  // namespace platform::testing
