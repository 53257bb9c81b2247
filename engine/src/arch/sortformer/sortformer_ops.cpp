// The architecture record of "sortformer": the load hook, the extension
// check and the diarization table; every other hook is empty.
#include "arch/sortformer/sortformer_session.h"

namespace auralis {

namespace {

const auralis_diarize_ops diarize_ops{
    .max_speakers = sortformer_max_speakers,
    .create_session = sortformer_create_session,
    .check_params = sortformer_check_params,
    .diarize = sortformer_diarize,
};

}  // namespace

const arch_ops sortformer_ops{
    .name = "sortformer",
    .load_model = sortformer_load,
    .accepts_extension = sortformer_accepts_extension,
    .diarize_ops = &diarize_ops,
};

}  // namespace auralis
