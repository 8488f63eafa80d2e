// vrk: compiles and runs a VRK script against a SIMRIG model.
#include <cstdio>
#include <cstdlib>

#include "app/vrk_app.h"

int main(int argc, char** argv) {
  int code = app::runVrk(argc, argv);
  std::fflush(stdout);
  // Exit without tearing down the compiled program: it lives until the
  // process ends, and freeing a large one only costs time.
  std::_Exit(code);
}
