// The architecture record of MOSS.
#include "arch/moss/moss_batch.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_run.h"

namespace auralis {

const arch_ops moss_ops{
    .name = "moss",
    .load_model = moss_load,
    .init_context = moss_init_context,
    .run = moss_run,
    .run_batch = moss_run_batch,
};

}  // namespace auralis
