/*
 * Turns a GGUF file into a FunAsrNanoModel and opens sessions on it. funasr_nano_load hands
 * kLoadSteps to the shared audio-LLM loader, and the step functions here pass their results on
 * through the model object alone. The model owns its weights, packed copies and devices, while
 * each session owns its key-value caches; the two destructors release them.
 */
#include "arch/funasr_nano/funasr_nano_model.h"

#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm_load.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"

namespace auralis {

namespace funasr_nano {

namespace {

void set_context_budget(FunAsrNanoModel& model) {
    const FunAsrNanoHparams& h = model.hparams;
    // Set before the guard, so the capability is written even when the budget below is left as it
    // was; max_audio_ms gives 0 for unusable values.
    model.caps.max_audio_ms = max_audio_ms(h);
    if (h.decoder.max_position_embeddings <= 0 || h.frontend.hop_length <= 0 || h.frontend.sample_rate <= 0 ||
        h.frontend.lfr_n <= 0) {
        return;
    }
    const DecoderHparams& d = h.decoder;
    // The shape of key-value heads, head width and layers is the same as the one
    // funasr_nano_init_context allocates with. Change both together, or the budget no longer
    // describes the real cache.
    lm_context_budget(d.max_position_embeddings, ms_per_audio_token(h), {d.n_kv_heads, d.head_dim, d.n_layers},
                      model.context_budget);
}

auralis_status take_tokenizer_ids(FunAsrNanoHparams& h, const Tokenizer& vocabulary) {
    h.n_vocab = int32_t(vocabulary.tokens.size());
    h.bos_id = vocabulary.bos_id;
    h.eos_id = vocabulary.eos_id;
    return lm_check_vocabulary(vocabulary, h.decoder.vocab_size, kLogPrefix);
}

// Every run encodes its prompt text.
auralis_status check_encoder(const Tokenizer& vocabulary) {
    if (vocabulary.can_encode()) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "funasr_nano: the tokenizer cannot encode text (no byte-level merges); the prompt cannot be built");
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// The order is fixed by what each step reads: the encoder check, the ChatML ids and the token ids
// need the loaded vocabulary, and the context budget and the vocabulary check need the
// hyper-parameters.
auralis_status load_text_side(FunAsrNanoModel& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = check_encoder(model.vocabulary); s) return s;
    gguf_get_str(file.gguf, "tokenizer.chat_template", model.chat_template);  // any other type: none
    if (auto s = find_chatml_ids(model.vocabulary, kLogPrefix, model.chat); s) return s;
    if (auto s = funasr_nano_hparams(file.gguf, model.hparams); s) return s;
    set_context_budget(model);
    return take_tokenizer_ids(model.hparams, model.vocabulary);
}

auralis_status build_fbank(FunAsrNanoModel& model) {
    const FunAsrNanoHparams& h = model.hparams;
    KaldiFbankConfig source;
    source.num_mels = h.frontend.num_mels;
    source.sample_rate = h.frontend.sample_rate;
    source.win_length = h.frontend.win_length;
    source.hop_length = h.frontend.hop_length;
    source.lfr_m = h.frontend.lfr_m;
    source.lfr_n = h.frontend.lfr_n;
    // The encoder_input check has already made d_input equal num_mels * lfr_m, so this is the
    // width of one stacked row, for example 80 * 7 = 560.
    source.feature_dim = h.encoder.d_input;
    source.upscale_samples = h.frontend.upscale_samples;
    source.apply_cmvn = h.frontend.apply_cmvn;  // refused by the check: this file holds no CMVN vectors
    if (auto s = kaldi_fbank_config_check(source, kLogPrefix); s) return s;
    // Made only once the settings have passed, so a refused configuration leaves model.fbank null.
    // The source is moved from on the next line and must not be read afterwards.
    model.fbank = std::make_unique<KaldiFbankConfig>();
    kaldi_fbank_init(*model.fbank, std::move(source));
    return AURALIS_STATUS_OK;
}

// Needs the layers that bind_weights fills. The packed copies belong to model.gate_up, which the
// model's destructor frees.
auralis_status pack_decoder_gate_up(FunAsrNanoModel& model) {
    const DecoderHparams& d = model.hparams.decoder;
    return pack_gate_up(model.devices.primary, d.hidden_size, d.intermediate_size,
                        lm_gate_up_entries(model.weights.layers), model.gate_up, kLogPrefix);
}

auralis_status prepare_weights(FunAsrNanoModel& model) {
    if (auto s = pack_decoder_gate_up(model); s) return s;
    return build_fbank(model);
}

auralis_status bind_weights(FunAsrNanoModel& model) {
    return funasr_nano_weights(model.weight_ctx, model.hparams, model.weights);
}

// load_text_side fills the hyper-parameters, bind_weights reads them to fill the layers, and
// prepare_weights packs those layers, so the steps only work in that order.
constexpr AudioLlmLoadSteps<FunAsrNanoModel> kLoadSteps{&funasr_nano_ops,     kDefaultVariant, kLogPrefix,
                                                        funasr_nano_set_caps, load_text_side,  nullptr,
                                                        bind_weights,         prepare_weights};

}  // namespace

void funasr_nano_set_caps(FunAsrNanoModel& model) {
    // The defaults come first, so that the settings below override them and not the reverse.
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.caps.translate = false;
    set_model_languages(&model, {});
    // Or-ed in, so bits that are already set survive.
    model.features |= kFeatureLoaded | AURALIS_FEATURE_ITN | AURALIS_FEATURE_VOCABULARY;
}

FunAsrNanoModel::~FunAsrNanoModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    ctx_buffer_free(gate_up);
    // The devices go last, after the storage and the packed copies, since a buffer must not
    // outlive the backend it was made on.
    free_device_backends(&devices);
}

// Both caches belong to the session: kv for single runs and kv_batched.cache for batches. The host
// buffers are vectors and free themselves.
FunAsrNanoSession::~FunAsrNanoSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

}  // namespace funasr_nano

auralis_status funasr_nano_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_audio_llm(file, params, out, funasr_nano::kLoadSteps);
}

auralis_status funasr_nano_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out) {
    using namespace funasr_nano;
    return new_session<FunAsrNanoSession>(model, &funasr_nano_ops, params, out, [model](FunAsrNanoSession& session) {
        flash_attn_choice(&session.flash_prefill, nullptr);
        flash_attn_choice(&session.flash, nullptr);
        const auto& m = *static_cast<const FunAsrNanoModel*>(model);
        const DecoderHparams& d = m.hparams.decoder;
        // The first cache is allocated while the session opens, so a failure here comes back from
        // this hook and not from the first run.
        return lm_session_kv_init(session.kv, m.devices.primary, kInitialKvPositions,
                                  {d.n_kv_heads, d.head_dim, d.n_layers}, session.kv_type, "funasr_nano init_context");
    });
}

}  // namespace auralis
