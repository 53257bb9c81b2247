// The architecture record of "parakeet".
#include "arch/parakeet/parakeet_batch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_stream.h"

namespace auralis {

// Binds the engine's hooks to the Parakeet functions for loading, session creation, single and
// batch runs and streaming; the hooks downcast the sessions they get, so they must only receive
// sessions of this architecture.
const arch_ops parakeet_ops{
    .name = "parakeet",
    .load_model = parakeet_load,
    .init_context = parakeet_init_context,
    .run = parakeet_run,
    .run_batch = parakeet_run_batch,
    .stream_validate = parakeet_stream_validate,
    .stream_begin = parakeet_stream_begin,
    .stream_feed = parakeet_stream_feed,
    .stream_finish = parakeet_stream_finish,
    .stream_reset = parakeet_stream_reset,
    .accepts_extension = parakeet_accepts_extension,
};

}  // namespace auralis
