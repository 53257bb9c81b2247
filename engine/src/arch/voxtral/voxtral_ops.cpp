// The architecture record of Voxtral.
#include "arch/voxtral/voxtral_batch.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_run.h"

namespace auralis {

const arch_ops voxtral_ops{
    .name = "voxtral",
    .load_model = voxtral_load,
    .init_context = voxtral_init_context,
    .run = voxtral_run,
    .run_batch = voxtral_run_batch,
};

}  // namespace auralis
