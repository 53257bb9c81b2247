// The architecture record of Granite speech.
#include "arch/granite_speech/granite_speech_model.h"

namespace auralis {

const arch_ops granite_speech_ops{
    .name = "granite_speech",
    .load_model = granite_load,
    .init_context = granite_init_context,
};

}  // namespace auralis
