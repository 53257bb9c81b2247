/*
 * Restarts the program at most once: the variable it sets passes to the new image, where the first
 * test returns.
 */
#include "main/passive_compute_threads.h"

#include <cstdio>
#include <cstdlib>

#include "base/exec_self.h"

namespace wordwhirl {

void ensure_passive_compute_threads(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
  exec_this_program(argv);
  std::perror("[wordwhirl] could not start again with passive compute threads");
}

}  // namespace wordwhirl
