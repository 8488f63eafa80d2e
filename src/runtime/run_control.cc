/*
 * abortRun calls the handler that setAbortHandler stored, then throws AbortRequested if control
 * comes back.
 */
#include "runtime/run_control.h"

namespace runtime {

namespace {
AbortHandler handler = nullptr;
}  // namespace

void setAbortHandler(AbortHandler h) { handler = h; }

void abortRun() {
  if (handler != nullptr) handler();
  throw AbortRequested{};
}

}  // namespace runtime
