// The architecture record of "whisper".
#include "arch/whisper/whisper_batch_run.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_validate.h"

namespace auralis {

// Besides listing the hooks, this object is an identity: models store its address in ops, and
// whisper_init_context accepts only models that point to it.
const arch_ops whisper_ops{
    .name = "whisper",
    .load_model = whisper::whisper_load,
    .init_context = whisper::whisper_init_context,
    .run = whisper::whisper_run,
    .run_batch = whisper::whisper_run_batch,
    .accepts_extension = whisper::whisper_accepts_extension,
    .validate_run = whisper::whisper_validate_run,
};

}  // namespace auralis
