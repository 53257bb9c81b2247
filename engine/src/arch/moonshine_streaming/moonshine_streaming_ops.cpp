// The architecture record of "moonshine_streaming": load, session and run.
#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_run.h"

namespace auralis {

const arch_ops moonshine_streaming_ops{
    .name = "moonshine_streaming",
    .load_model = moonshine_streaming_load,
    .init_context = moonshine_streaming_init_context,
    .run = moonshine_streaming_run,
};

}  // namespace auralis
