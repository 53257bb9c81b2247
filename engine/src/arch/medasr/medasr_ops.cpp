// The architecture record of "medasr": offline runs of one clip or a batch;
// no streams, no extension records, no run validation, no analysis roles.
#include "arch/medasr/medasr_batch.h"
#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"

namespace auralis {

const arch_ops medasr_ops{
    .name = "medasr",
    .load_model = medasr::medasr_load,
    .init_context = medasr::medasr_init_context,
    .run = medasr::medasr_run,
    .run_batch = medasr::medasr_run_batch,
};

}  // namespace auralis
