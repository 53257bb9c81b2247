// The architecture record of "parakeet". Streaming is not part of this
// build: its hooks stay empty, which the runtime answers as "not
// implemented", and no extension record is accepted.
#include "arch/parakeet/parakeet_batch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"

namespace auralis {

const arch_ops parakeet_ops{
    .name = "parakeet",
    .load_model = parakeet_load,
    .init_context = parakeet_init_context,
    .run = parakeet_run,
    .run_batch = parakeet_run_batch,
};

}  // namespace auralis
