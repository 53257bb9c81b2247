// The architecture record of "granite_speech_nar": offline runs of one clip;
// no batches, streams, extension records or analysis roles.
#include "arch/granite_nar/granite_nar_model.h"
#include "arch/granite_nar/granite_nar_run.h"

namespace auralis {

const arch_ops granite_speech_nar_ops{
    .name = "granite_speech_nar",
    .load_model = granite_nar::granite_nar_load,
    .init_context = granite_nar::granite_nar_init_context,
    .run = granite_nar::granite_nar_run,
};

}  // namespace auralis
