/*
 * Supplies the Voxtral steps that the shared audio-LLM code runs to load a model and open a
 * session. The steps pass their results on through the VoxtralModel: the text side fills the
 * vocabulary and hyper-parameters, which the frontend and the weight binding then read, and
 * packing reads the bound decoder blocks. The public entry points only hand these steps, or the
 * decoder's cache sizes, to the shared code. The destructors release the ggml context, buffers,
 * caches and backends that the objects hold as raw resources.
 */
#include "arch/voxtral/voxtral_model.h"

#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/frontend/frontend_limits.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_load.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"

namespace auralis {

namespace voxtral {

namespace {

// The slot is written even when the lookup fails, so a negative id stays in it; the load is
// refused in that case.
auralis_status find_control(const Tokenizer& vocabulary, const char* text, int32_t& id) {
    id = vocabulary.token_id(text);
    if (id >= 0) return AURALIS_STATUS_OK;
    return refuse_model_file(kLogPrefix, "control token \"%s\" not in tokenizer", text);
}

// Needs both the vocabulary and the hyper-parameters in place, because the tokenizer is checked
// against the decoder's vocab_size. The control tokens are found by their text, so their ids need
// no keys of their own in the file.
auralis_status take_tokenizer_ids(VoxtralModel& model) {
    Hparams& h = model.hparams;
    const Tokenizer& vocabulary = model.vocabulary;
    h.n_tokenizer_tokens = int32_t(vocabulary.tokens.size());
    h.bos_id = vocabulary.bos_id;
    h.eos_id = vocabulary.eos_id;
    if (auto s = lm_check_vocabulary(vocabulary, h.vocab_size, kLogPrefix); s) return s;
    if (auto s = lm_check_special_ids(vocabulary, h.vocab_size, "stt.voxtral.decoder.vocab_size", kLogPrefix); s) {
        return s;
    }
    const std::pair<const char*, int32_t*> controls[] = {{"[INST]", &model.inst_id},
                                                         {"[BEGIN_AUDIO]", &model.begin_audio_id},
                                                         {"[/INST]", &model.inst_end_id},
                                                         {"[TRANSCRIBE]", &model.transcription_id}};
    for (const auto& [text, slot] : controls) {
        if (auto s = find_control(vocabulary, text, *slot); s) return s;
    }
    model.bos_id = h.bos_id;
    model.eos_id = h.eos_id;
    if (model.bos_id < 0 || model.eos_id < 0) return refuse_model_file(kLogPrefix, "tokenizer missing bos/eos id");
    return AURALIS_STATUS_OK;
}

// Reads model.hparams, so the text side has to be loaded first.
auralis_status build_frontend(VoxtralModel& model, const ModelFile& file) {
    const Hparams& h = model.hparams;
    // Every clip is padded to whole windows, a short one to one window.
    if (auto s = check_frontend_window(kLogPrefix, "the window (stt.frontend.n_samples or chunk_length)",
                                       window_samples(h), h.frontend.hop_length, h.frontend.n_fft, h.frontend.num_mels);
        s) {
        return s;
    }
    return build_mel_frontend_from_file(mel_config_from_keys(h.frontend), file, kLogPrefix, model.frontend);
}

// The tokenizer ids must be taken after hparams, which assigns the whole record: taken earlier,
// bos_id and eos_id would be reset to -1 and n_tokenizer_tokens to 0.
auralis_status load_text_side(VoxtralModel& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = hparams(file.gguf, model.hparams); s) return s;
    model.caps.max_audio_ms = max_audio_ms(model.hparams);
    return take_tokenizer_ids(model);
}

// Takes its entries from weights.dec_blocks, so the weights must be bound before this runs. The
// packed copies go to gate_up, which the destructor frees.
auralis_status pack_decoder_gate_up(VoxtralModel& model) {
    const Hparams& h = model.hparams;
    return pack_gate_up(model.devices.primary, h.dec_hidden_size, h.dec_intermediate_size,
                        lm_gate_up_entries(model.weights.dec_blocks), model.gate_up, kLogPrefix);
}

auralis_status bind_weights(VoxtralModel& model) { return weights(model.weight_ctx, model.hparams, model.weights); }

// The steps are matched by position. Some share a signature, such as load_text_side with
// build_frontend, so a swapped pair would not be noticed by the type check.
constexpr AudioLlmLoadSteps<VoxtralModel> kLoadSteps{&voxtral_ops, kDefaultVariant,     kLogPrefix,
                                                     set_caps,     load_text_side,      build_frontend,
                                                     bind_weights, pack_decoder_gate_up};

// What new_audio_llm_session reads of the decoder.
struct CacheGeometry {
    int32_t n_kv_heads;
    int32_t head_dim;
    int32_t n_layers;
};

}  // namespace

void set_caps(VoxtralModel& model) {
    // The defaults go in first so that the lines below can override them. Timestamps are off
    // because clip_output gives one segment over the whole clip and no finer times.
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.caps.translate = true;
    set_model_languages(&model, {});
    model.features |= kFeatureLoaded | AURALIS_FEATURE_INSTRUCT;
}

// The backends go last: the packed copies were made on the primary device, and a buffer has to be
// freed while its backend still exists.
VoxtralModel::~VoxtralModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    ctx_buffer_free(gate_up);
    free_device_backends(&devices);
}

VoxtralSession::~VoxtralSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

}  // namespace voxtral

auralis_status voxtral_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_audio_llm(file, params, out, voxtral::kLoadSteps);
}

auralis_status voxtral_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    using namespace voxtral;
    // Comparing the ops record proves that the model was created as a VoxtralModel, which the
    // static_cast below relies on.
    if (model == nullptr || model->ops != &voxtral_ops) return AURALIS_STATUS_INVALID_ARGUMENT;
    const Hparams& h = static_cast<const VoxtralModel*>(model)->hparams;
    // Filled by position with three values of the same type, so the order must follow
    // CacheGeometry's fields.
    const CacheGeometry d{h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers};
    return new_audio_llm_session<VoxtralSession>(model, &voxtral_ops, params, "voxtral", kInitialKvPositions, d, out);
}

}  // namespace auralis
