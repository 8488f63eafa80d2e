// A run whose script starts further interpreters with execute. The test
// process becomes the subreaper of those children, so it can wait for them
// to end by themselves and collect their exit codes; whatever is still
// running of them when the ExecuteRun goes is killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "run_fixture.h"

namespace testsupport {

class ExecuteRun {
 public:
  explicit ExecuteRun(const RunOptions& options);
  ~ExecuteRun();
  ExecuteRun(const ExecuteRun&) = delete;
  ExecuteRun& operator=(const ExecuteRun&) = delete;

  RunFixture& fx() { return *fx_; }

  /// Processes named vrk that were handed to this process after their
  /// parent ended.
  std::vector<pid_t> orphans() const;

  /// Waits until every orphaned child has ended by itself (at most
  /// `timeoutSeconds`); answers the exit codes of those that ended (-1 for
  /// one ended by a signal).
  std::vector<int> reap(double timeoutSeconds = 30);

 private:
  std::unique_ptr<RunFixture> fx_;
};

}  // namespace testsupport
