// The stored environment: environment variables for script runs kept in the
// toolkit's configuration database under the group "environment", put into
// the process environment when a run starts (docs/configuration.md).
#pragma once

namespace tools {

/// Sets every stored text entry in the process environment, then sets each
/// again with references to environment variables expanded, so a stored text
/// may refer to any other stored one in either order. An empty text removes
/// the variable. A text of any length is set whole, up to the longest
/// variable Linux passes on to a started program (128 KiB for "NAME=text"):
/// a longer stored text is not set, and one whose expansion would be longer
/// keeps its text as stored, each with one line on the error stream.
/// Without a database the environment stays as it was.
void loadStoredEnvironment(int section);

}  // namespace tools
