/*
 * Stamps a model with its architecture record and variant name before the load fills in anything
 * else.
 */
#include "family/audio_llm/audio_llm_load.h"

namespace auralis {

void name_audio_llm_model(auralis_model& model, const ModelFile& file, const arch_ops* ops,
                          const char* default_variant) {
    model.ops = ops;
    model.variant = file.variant.empty() ? default_variant : file.variant;
    model.backend_name.clear();
}

}  // namespace auralis
