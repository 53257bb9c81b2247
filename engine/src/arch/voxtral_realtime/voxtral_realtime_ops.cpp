// The architecture record of Voxtral Realtime.
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_run.h"

namespace auralis {

const arch_ops voxtral_realtime_ops{
    .name = "voxtral_realtime",
    .load_model = voxtral_realtime_load,
    .init_context = voxtral_realtime_init_context,
    .run = voxtral_realtime_run,
};

}  // namespace auralis
