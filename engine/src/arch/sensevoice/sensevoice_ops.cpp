// The architecture record of "sensevoice": offline runs of one clip or a
// batch; no streams, no extension records, no analysis roles.
#include "arch/sensevoice/sensevoice_batch.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_run.h"

namespace auralis {

const arch_ops sensevoice_ops{
    .name = "sensevoice",
    .load_model = sensevoice_load,
    .init_context = sensevoice_init_context,
    .run = sensevoice_run,
    .run_batch = sensevoice_run_batch,
};

}  // namespace auralis
