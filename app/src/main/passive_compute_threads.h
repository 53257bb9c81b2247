#pragma once
// The engine computes on OpenMP threads (inside ggml) that spin while they
// wait for one another. On a desktop whose other programs hold some of the
// cores, a spinning thread keeps the core that a descheduled partner needs,
// and a dictation that takes 2 s on a quiet machine took 46 s (8 threads,
// other work on the same cores); waiting passively it took 4 s. The runtime
// reads its wait policy once, when it is loaded, so the program sets it in
// its environment and starts itself again.

namespace wordwhirl {

// Returns when the environment names an OpenMP wait policy, the user's own
// included; otherwise sets OMP_WAIT_POLICY=PASSIVE and executes the program
// again with `argv`, returning only when that fails.
void ensure_passive_compute_threads(char** argv);

}  // namespace wordwhirl
