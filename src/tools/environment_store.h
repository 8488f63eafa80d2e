// The stored environment: environment variables for script runs kept in the
// toolkit's configuration database under the group "environment", put into
// the process environment when a run starts (docs/configuration.md).
#pragma once

namespace tools {

/// Sets every stored text entry in the process environment, then sets each
/// again with references to environment variables expanded, so a stored text
/// may refer to any other stored one in either order. An empty text removes
/// the variable. Texts beyond 1023 characters, and expansions that do not
/// fit, keep their text as stored. Reports nothing; without a database the
/// environment stays as it was.
void loadStoredEnvironment(int section);

}  // namespace tools
