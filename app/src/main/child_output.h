#pragma once
// Running a helper program to read what it prints: argv only, no shell,
// standard input from /dev/null, standard error discarded, and a time limit
// after which the child is killed.

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace wordwhirl {

// The standard output of `argv` (argv[0] is searched on PATH). Fails when
// the program cannot be started, reading fails, or it outlives `limit`.
Result<std::string> read_child_output(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit);

}  // namespace wordwhirl
