// The architecture record of Canary-Qwen.
#include "arch/canary_qwen/canary_qwen_batch.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_run.h"

namespace auralis {

// Binds the architecture's name to its load, session, run and batch hooks; a member not named here
// keeps its default.
const arch_ops canary_qwen_ops{
    .name = "canary_qwen",
    .load_model = canary_qwen_load,
    .init_context = canary_qwen_init_context,
    .run = canary_qwen_run,
    .run_batch = canary_qwen_run_batch,
};

}  // namespace auralis
