// The architecture record of "moonshine_streaming": load, session, run,
// batch, the stream hooks and their extension record.
#include "arch/moonshine_streaming/moonshine_streaming_batch.h"
#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "arch/moonshine_streaming/moonshine_streaming_stream.h"

namespace auralis {

// Binds the architecture's hooks into one constant record. set_defaults stores its address in each
// model it prepares, and moonshine_streaming_init_context compares against that address, so a copy
// of the record would not be recognised. The designated initialisers must follow the order in
// which arch_ops declares its members.
const arch_ops moonshine_streaming_ops{
    .name = "moonshine_streaming",
    .load_model = moonshine_streaming_load,
    .init_context = moonshine_streaming_init_context,
    .run = moonshine_streaming_run,
    .run_batch = moonshine_streaming_run_batch,
    .stream_validate = moonshine_streaming_stream_validate,
    .stream_begin = moonshine_streaming_stream_begin,
    .stream_feed = moonshine_streaming_stream_feed,
    .stream_finish = moonshine_streaming_stream_finish,
    .stream_reset = moonshine_streaming_stream_reset,
    .accepts_extension = moonshine_streaming_accepts_extension,
};

}  // namespace auralis
