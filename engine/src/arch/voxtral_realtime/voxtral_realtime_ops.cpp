// The architecture record of Voxtral Realtime.
#include "arch/voxtral_realtime/voxtral_realtime_batch.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_run.h"
#include "arch/voxtral_realtime/voxtral_realtime_stream.h"

namespace auralis {

// Connects the runtime's hooks to this architecture. The object's address also serves as the
// architecture's identity when a session is opened, so there must be just one; the extern
// declaration in the model header gives this const object external linkage.
const arch_ops voxtral_realtime_ops{
    .name = "voxtral_realtime",
    .load_model = voxtral_realtime_load,
    .init_context = voxtral_realtime_init_context,
    .run = voxtral_realtime_run,
    .run_batch = voxtral_realtime_run_batch,
    .stream_validate = voxtral_realtime_stream_validate,
    .stream_begin = voxtral_realtime_stream_begin,
    .stream_feed = voxtral_realtime_stream_feed,
    .stream_finish = voxtral_realtime_stream_finish,
    .stream_reset = voxtral_realtime_stream_reset,
    .accepts_extension = voxtral_realtime_accepts_extension,
};

}  // namespace auralis
