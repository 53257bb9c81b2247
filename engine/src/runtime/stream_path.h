// The stream calls: how the runtime reaches a streaming architecture's hooks
// (no public entry point does yet), and the one rule of a session's stream
// state that holds for every architecture:
//   - a successful begin opens the stream; a failed begin leaves it closed;
//   - finish and reset close it, whatever finish returns;
//   - feed or finish on a closed stream gives AURALIS_STATUS_INVALID_ARGUMENT;
//   - a run (auralis_run, run_batch_core) on an open stream gives
//     AURALIS_STATUS_INVALID_ARGUMENT.
// A begin on an open stream starts the next one. A hook the architecture
// does not have gives AURALIS_STATUS_NOT_IMPLEMENTED; a null session gives
// AURALIS_STATUS_INVALID_ARGUMENT. The hooks always receive a complete copy
// of the run parameters, checked as a run's are.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/arch_ops.h"

struct auralis_session;

namespace auralis {

// Whether a stream could begin; changes nothing.
auralis_status stream_validate(auralis_session* session, const auralis_run_params* params,
                               const auralis_stream_params* stream);
// Clears the session's aborted flag before the hook runs, as a run does.
auralis_status stream_begin(auralis_session* session, const auralis_run_params* params,
                            const auralis_stream_params* stream);
// n_samples must be 0 or more, and pcm non-null when it is above 0.
// `progress` may be null.
auralis_status stream_feed(auralis_session* session, const float* pcm, int32_t n_samples,
                           auralis_stream_progress* progress);
auralis_status stream_finish(auralis_session* session, auralis_stream_progress* progress);
void stream_reset(auralis_session* session);

// For the hooks: writes the progress record from the session's stream
// counters (everything but struct_size); `updated` as the hook decides.
// Null does nothing.
void fill_stream_progress(const auralis_session& session, bool updated, auralis_stream_progress* progress);

}  // namespace auralis
