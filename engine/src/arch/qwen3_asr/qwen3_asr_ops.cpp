// The architecture record of Qwen3-ASR.
#include "arch/qwen3_asr/qwen3_asr_batch.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_run.h"

namespace auralis {

// Its address doubles as a type mark: load_into stores it in model.ops and qwen3_asr_init_context
// compares against it.
const arch_ops qwen3_asr_ops{
    .name = "qwen3_asr",
    .load_model = qwen3_asr_load,
    .init_context = qwen3_asr_init_context,
    .run = qwen3_asr_run,
    .run_batch = qwen3_asr_run_batch,
};

}  // namespace auralis
