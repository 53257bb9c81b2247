// The architecture record of "whisper". Transcription is not part of this
// build yet: the run hook answers "not implemented".
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_validate.h"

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
    .accepts_extension = whisper::whisper_accepts_extension,
    .validate_run = whisper::whisper_validate_run,
};

}  // namespace auralis
