// Old home of the test peer; it lives in tests/support now. Kept only until
// the last test that includes it has moved over.
#pragma once

#include "raw_peer.h"

namespace platform::testing {
using testsupport::TestPeer;
}  // namespace platform::testing
