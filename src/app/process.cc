#include "app/process.h"

namespace app {

Process& process() {
  static Process* const theProcess = new Process();  // never destroyed; see process.h
  return *theProcess;
}

}  // namespace app
