#include "family/encdec/encdec_load.h"

#include <memory>

#include "base/saturating.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"

namespace auralis {

namespace {

constexpr int32_t kGenerationReserve = 512;

}  // namespace

auralis_status begin_encdec_load(EncDecModel& model, const ModelFile& file, const EncDecIdentity& identity) {
    model.ops = identity.ops;
    model.traits = identity.traits;
    model.variant = file.variant.empty() ? identity.default_variant : file.variant;
    model.backend_name.clear();
    model_caps_defaults(&model);
    set_model_languages(&model, {});
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    return model.vocabulary.load(file.gguf);
}

void set_decoder_context_budget(EncDecModel& model, const EncoderKeys& encoder, const FrontendKeys& frontend,
                                const DecoderContext& decoder) {
    const double frame_ms = encoder_frame_ms(encoder, frontend);
    if (frame_ms <= 0.0) return;
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.enforced = true;
    b.context_tokens = decoder.context_tokens;
    b.prompt_tokens = decoder.prompt_tokens;
    b.generation_reserve = kGenerationReserve;
    b.ms_per_frame = frame_ms;
    b.kv_elements_per_token = saturating_product({2, decoder.hidden, decoder.layers});
}

auralis_status finish_encdec_load(EncDecModel& model, const ModelFile& file, const FrontendKeys& frontend,
                                  const EncDecHparams& geometry, const EncDecWeightBinder& bind,
                                  const auralis_model_params& params) {
    const char* tag = model.traits->name;
    MelFrontendConfig config = frontend_config(frontend);
    if (auto s = read_frontend_tensors(file, frontend, tag, config); s) return s;
    model.hp = geometry;

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, tag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = bind(model.weight_ctx, model.weights); s) return s;
    // The filterbank grows with num_mels: built once the subsampling's
    // projection has confirmed the count.
    model.mel = std::make_unique<MelFrontend>(config);
    return place_and_transform(model, file, tensors.gguf(), params);
}

}  // namespace auralis
