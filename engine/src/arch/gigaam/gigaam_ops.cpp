// The architecture record of "gigaam": offline runs of one clip or a batch;
// no streams, no extension records, no run validation, no analysis roles.
#include "arch/gigaam/gigaam_batch.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"

namespace auralis {

const arch_ops gigaam_ops{
    .name = "gigaam",
    .load_model = gigaam::gigaam_load,
    .init_context = gigaam::gigaam_init_context,
    .run = gigaam::gigaam_run,
    .run_batch = gigaam::gigaam_run_batch,
};

}  // namespace auralis
