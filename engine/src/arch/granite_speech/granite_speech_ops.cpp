// The architecture record of Granite speech.
#include "arch/granite_speech/granite_speech_batch.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_run.h"
#include "arch/granite_speech/granite_speech_run_rules.h"

namespace auralis {

// Binds Granite's loader, context setup, single-clip run, batch run and pre-run check to one
// architecture name, so a caller holding this record needs none of the functions' own names.
const arch_ops granite_speech_ops{
    .name = "granite_speech",
    .load_model = granite_load,
    .init_context = granite_init_context,
    .run = granite::granite_run,
    .run_batch = granite::granite_run_batch,
    .validate_run = granite::granite_validate_run,
};

}  // namespace auralis
