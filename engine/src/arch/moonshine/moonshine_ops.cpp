// The architecture record of "moonshine": load, session, run and batch. It
// does not stream and takes no extension record.
#include "arch/moonshine/moonshine_batch.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"

namespace auralis {

const arch_ops moonshine_ops{
    .name = "moonshine",
    .load_model = moonshine_load,
    .init_context = moonshine_init_context,
    .run = moonshine_run,
    .run_batch = moonshine_run_batch,
};

}  // namespace auralis
