#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  int code = kvt::engineMain(argc, argv);
  // Call and timer tasks end with the process; they are not joined.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
