/*
 * Turns a GGUF file into a usable Model and opens sessions on it. Loading is a table of steps
 * handed to the shared audio-LLM loader: the text side, the mel front end, the weight binding and
 * the packing of the decoder's feed-forward weights. The last three read model.hparams, which the
 * text step fills, so that step has to come before them. The destructors release what the model
 * and its sessions own, the device backends after everything allocated on them.
 */
#include "arch/voxtral_realtime/voxtral_realtime_model.h"

#include "base/log.h"
#include "base/switches.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/frontend/mel_frontend.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_load.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"

namespace auralis {

namespace voxtral_realtime {

namespace {

constexpr const char* kDefaultVariant = "voxtral-mini-4b-realtime-2602";

// Needs the vocabulary and the hyperparameters both loaded, since it checks one against the other
// before copying the ids to the places where the passes read them.
auralis_status take_tokenizer_ids(Model& model) {
    Hparams& h = model.hparams;
    h.n_tokenizer_tokens = int32_t(model.vocabulary.tokens.size());
    h.bos_id = model.vocabulary.bos_id;
    h.eos_id = model.vocabulary.eos_id;
    // A predicted id is an index into the decoder's logits and is later turned into text with this
    // vocabulary, so the sizes must be equal, not just large enough.
    if (h.n_tokenizer_tokens != h.decoder.vocab_size) {
        engine_log(kLogError, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_tokenizer_tokens,
                   h.decoder.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = lm_check_special_ids(model.vocabulary, h.decoder.vocab_size, "stt.voxtral_realtime.decoder.vocab_size",
                                      kLogPrefix);
        s)
        return s;
    model.bos_id = h.bos_id;
    model.eos_id = h.eos_id;
    // Unlike bos and eos, the pad id comes from the hyperparameters and replaces the member's
    // default.
    model.pad_id = h.streaming_pad_token_id;
    model.left_pad_tokens = kLeftPadTokens;
    if (model.bos_id < 0 || model.eos_id < 0) {
        engine_log(kLogError, "voxtral_realtime: tokenizer missing bos/eos id");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The pad token fills the prompt behind bos and is the filler of the decode limits, so a run
    // cannot do without it.
    if (model.pad_id < 0) {
        engine_log(kLogError, "voxtral_realtime: invalid streaming_pad token id");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

MelFrontendConfig frontend_config(const FrontendHparams& f) {
    MelFrontendConfig config;
    config.sample_rate = f.sample_rate;
    config.num_mels = f.num_mels;
    config.n_fft = f.n_fft;
    config.win_length = f.win_length;
    config.hop_length = f.hop_length;
    config.pre_emphasis = f.pre_emphasis;
    config.f_min = f.f_min;
    config.f_max = f.f_max;
    config.pad_mode = f.pad_mode;
    config.window = f.window;
    config.normalize = f.normalize;
    config.global_log_mel_max = f.global_log_mel_max;
    return config;
}

auralis_status build_frontend(Model& model, const ModelFile& file) {
    return build_mel_frontend_from_file(frontend_config(model.hparams.frontend), file, kLogPrefix, model.frontend);
}

auralis_status pack_decoder_gate_up(Model& model) {
    std::vector<GateUpEntry> entries;
    // By reference, because each entry keeps the address of the layer's ffn_gate_up_w for the
    // packed tensor; a copied layer would leave that address dangling.
    for (DecoderLayerWeights& layer : model.weights.decoder) {
        entries.push_back({layer.ffn_gate_w, layer.ffn_up_w, &layer.ffn_gate_up_w});
    }
    const DecoderHparams& d = model.hparams.decoder;
    return pack_gate_up(model.devices.primary, d.hidden_size, d.intermediate_size, entries, model.gate_up, kLogPrefix);
}

auralis_status load_text_side(Model& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = hparams(file.gguf, model.hparams); s) return s;
    // Depends on the hyperparameters just read, so set_caps cannot supply it.
    model.caps.max_audio_ms = max_audio_ms(model.hparams);
    return take_tokenizer_ids(model);
}

auralis_status bind_weights(Model& model) { return weights(model.weight_ctx, model.hparams, model.weights); }

// The initializers are positional, so their order has to follow the fields of AudioLlmLoadSteps.
constexpr AudioLlmLoadSteps<Model> kLoadSteps{
    &voxtral_realtime_ops, kDefaultVariant, kLogPrefix,   set_caps,
    load_text_side,        build_frontend,  bind_weights, pack_decoder_gate_up};

}  // namespace

void set_caps(Model& model) {
    // The shared defaults go in first so that the values below have the last word.
    model_caps_defaults(&model);
    model.caps.sample_rate = kSampleRate;
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.realtime = true;
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;
}

Model::~Model() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    ctx_buffer_free(gate_up);
    frontend.reset();
    // Last, because the buffers released above were allocated on these backends.
    free_device_backends(&devices);
}

Session::~Session() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(stream.encoder_kv);
    kv_cache_free(batch_kv.cache);
    ctx_buffer_free(ada.store);
}

}  // namespace voxtral_realtime

auralis_status voxtral_realtime_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_audio_llm(file, params, out, voxtral_realtime::kLoadSteps);
}

auralis_status voxtral_realtime_init_context(auralis_model* model, const auralis_session_params* params,
                                             auralis_session** out) {
    using namespace voxtral_realtime;
    // The ops address identifies the architecture; without this test the static_cast below could
    // treat another architecture's model as this one.
    if (model == nullptr || model->ops != &voxtral_realtime_ops) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& m = *static_cast<const Model*>(model);
    // The session starts with room for 2048 positions; a longer offline run enlarges the cache in
    // prepare_cache.
    return new_audio_llm_session<Session>(model, &voxtral_realtime_ops, params, kLogPrefix, kInitialKvPositions,
                                          m.hparams.decoder, out);
}

}  // namespace auralis
