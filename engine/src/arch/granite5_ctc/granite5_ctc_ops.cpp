// The architecture record of "granite_speech5_ctc": offline runs of one
// clip or a batch; no streams, no extension records, no analysis roles.
#include "arch/granite5_ctc/granite5_ctc_batch.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_run.h"

namespace auralis {

const arch_ops granite5_ctc_ops{
    .name = "granite_speech5_ctc",
    .load_model = granite5_ctc::granite5_ctc_load,
    .init_context = granite5_ctc::granite5_ctc_init_context,
    .run = granite5_ctc::granite5_ctc_run,
    .run_batch = granite5_ctc::granite5_ctc_run_batch,
};

}  // namespace auralis
