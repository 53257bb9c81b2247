// The architecture record of "parakeet". Streaming is not part of this
// build: its hooks answer "not implemented".
#include "arch/parakeet/parakeet_batch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"

namespace auralis {

namespace {

auralis_status stream_validate_not_built(auralis_session*, const auralis_run_params*, const auralis_stream_params*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

auralis_status stream_begin_not_built(auralis_session*, const auralis_run_params*, const auralis_stream_params*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

auralis_status stream_feed_not_built(auralis_session*, const float*, int32_t, auralis_stream_progress*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

auralis_status stream_finish_not_built(auralis_session*, auralis_stream_progress*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

void stream_reset_not_built(auralis_session*) {}

bool accepts_no_extension(const auralis_model*, int32_t, uint32_t) { return false; }

}  // namespace

const arch_ops parakeet_ops{
    .name = "parakeet",
    .load_model = parakeet_load,
    .init_context = parakeet_init_context,
    .run = parakeet_run,
    .run_batch = parakeet_run_batch,
    .stream_validate = stream_validate_not_built,
    .stream_begin = stream_begin_not_built,
    .stream_feed = stream_feed_not_built,
    .stream_finish = stream_finish_not_built,
    .stream_reset = stream_reset_not_built,
    .accepts_extension = accepts_no_extension,
};

}  // namespace auralis
