// The architecture record of "whisper". Transcription is not part of this
// build yet: the run hook answers "not implemented".
#include "arch/whisper/whisper_model.h"

namespace auralis {

namespace {

auralis_status whisper_run_pending(auralis_session*, const float*, int32_t, const auralis_run_params*) {
    return AURALIS_STATUS_NOT_IMPLEMENTED;
}

}  // namespace

const arch_ops whisper_ops{
    .name = "whisper",
    .load_model = whisper::whisper_load,
    .init_context = whisper::whisper_init_context,
    .run = whisper_run_pending,
};

}  // namespace auralis
