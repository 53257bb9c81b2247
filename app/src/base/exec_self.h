#pragma once
// Starting this program again in place of the running process.

namespace wordwhirl {

// Executes the program file this process runs, with `argv` (ending in a
// null pointer), through its path: the new process keeps the program's name
// in ps, top and pgrep, where executing /proc/self/exe would name it "exe".
// A program file replaced since the start (an update) is the one started.
// Returns only when that fails, with errno set.
void exec_this_program(char* const argv[]);

}  // namespace wordwhirl
