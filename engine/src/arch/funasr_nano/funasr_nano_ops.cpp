// The architecture record of FunASR-Nano.
#include "arch/funasr_nano/funasr_nano_batch.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_run.h"

namespace auralis {

// Pairs the loader with the session hook, which is why funasr_nano_init_context may cast the model
// it receives to FunAsrNanoModel.
const arch_ops funasr_nano_ops{
    .name = "funasr_nano",
    .load_model = funasr_nano_load,
    .init_context = funasr_nano_init_context,
    .run = funasr_nano_run,
    .run_batch = funasr_nano_run_batch,
};

}  // namespace auralis
