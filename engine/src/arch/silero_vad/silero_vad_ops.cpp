// The architecture record of "silero_vad": a load hook and the
// voice-activity table; it transcribes nothing, so every other hook is empty.
#include "arch/silero_vad/silero_vad_session.h"
#include "runtime/role_ops.h"

namespace auralis {

namespace silero_vad {

const auralis_vad_ops vad_ops{
    .frame_samples = silero_vad_frame_samples,
    .create_session = silero_vad_create_session,
    .reset_state = silero_vad_reset_state,
    .process = silero_vad_process,
};

}  // namespace silero_vad

const arch_ops silero_vad_ops{
    .name = "silero_vad",
    .load_model = silero_vad::silero_vad_load,
    .vad_ops = &silero_vad::vad_ops,
};

}  // namespace auralis
