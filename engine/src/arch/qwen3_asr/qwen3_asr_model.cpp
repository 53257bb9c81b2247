/*
 * Turns an opened GGUF file into a ready QwenAsrModel and creates sessions on it. load_into does
 * the loading in a fixed order: capabilities, tokenizer and hyper-parameters, tensor catalogue,
 * front end, devices, weight data, then the packed decoder copies. Later steps read what earlier
 * ones stored in the model, and the first failure ends the load with its status. The destructors
 * release by hand the handles that do not free themselves.
 */
#include "arch/qwen3_asr/qwen3_asr_model.h"

#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace qwen3_asr {

namespace {

// max_audio_ms copes with bad values itself by returning 0. The budget does not get that far: with
// a non-positive position count, hop or rate it is left as it was. prompt_phase later reads
// ms_per_frame from this budget to size the output.
void set_context_budget(QwenAsrModel& model) {
    const Hparams& h = model.hparams;
    model.caps.max_audio_ms = max_audio_ms(h);
    if (h.decoder.max_position_embeddings <= 0 || h.frontend.hop_length <= 0 || h.frontend.sample_rate <= 0) return;
    const DecoderHparams& d = h.decoder;
    lm_context_budget(d.max_position_embeddings, ms_per_audio_token(h), {d.n_kv_heads, d.head_dim, d.n_layers},
                      model.context_budget);
}

// The ids are copied before the checks because check_token_ids reads h.eos_id. hparams must have
// run already, as both checks compare against decoder.vocab_size.
auralis_status take_tokenizer_ids(Hparams& h, const Tokenizer& vocabulary) {
    h.n_tokenizer_tokens = int32_t(vocabulary.tokens.size());
    h.bos_id = vocabulary.bos_id;
    h.eos_id = vocabulary.eos_id;
    if (auto s = lm_check_vocabulary(vocabulary, h.decoder.vocab_size, kLogPrefix); s) return s;
    return check_token_ids(h);
}

// The config is completed with the file's optional mel tables before the MelFrontend is
// constructed from it.
auralis_status build_frontend(QwenAsrModel& model, const ModelFile& file) {
    const FrontendHparams& f = model.hparams.frontend;
    MelFrontendConfig config = mel_config_from_keys(f);
    if (auto s = read_optional_mel_tables(file, kLogPrefix, config); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

// Runs last in load_into: it needs the primary device selected and the decoder weights loaded.
auralis_status pack_decoder_gate_up(QwenAsrModel& model) {
    const DecoderHparams& d = model.hparams.decoder;
    return pack_gate_up(model.devices.primary, d.hidden_size, d.intermediate_size,
                        lm_gate_up_entries(model.weights.decoder), model.gate_up, kLogPrefix);
}

// The vocabulary comes first because the ChatML ids are looked up in it. The hyper-parameters come
// before take_tokenizer_ids, which checks the tokenizer against them and adds its ids to the same
// struct.
auralis_status load_text_side(QwenAsrModel& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    gguf_get_str(file.gguf, "tokenizer.chat_template", model.chat_template);  // any other type: none
    if (auto s = find_chatml_ids(model.vocabulary, kLogPrefix, model.chat); s) return s;
    if (auto s = hparams(file.gguf, model.hparams); s) return s;
    set_context_budget(model);
    return take_tokenizer_ids(model.hparams, model.vocabulary);
}

auralis_status load_into(QwenAsrModel& model, const ModelFile& file, const auralis_model_params& params) {
    model.ops = &qwen3_asr_ops;
    model.variant = file.variant.empty() ? "qwen3-asr" : file.variant;
    model.backend_name.clear();
    // The defaults go in before the file's flags are read into the same caps; the other way round
    // they would overwrite the file's values.
    set_caps(model);
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    if (auto s = load_text_side(model, file); s) return s;
    // Stays open until load_weights below, which still reads the tensor metadata through
    // tensors.gguf().
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    // Built once the catalogue has checked the mel count against the encoder.
    if (auto s = build_frontend(model, file); s) return s;
    // Selected after the catalogue and front end, so a file that fails those steps returns before
    // a device is set up.
    if (auto s = select_devices(params.backend, params.device, kLogPrefix, &model.devices); s) return s;
    model.primary_backend = model.devices.primary;
    model.backend_name = ggml_backend_name(model.devices.primary);
    if (auto s =
            load_weights(file, tensors.gguf(), model.weight_ctx, model.devices, params, kLogPrefix, &model.storage);
        s) {
        return s;
    }
    return pack_decoder_gate_up(model);
}

}  // namespace

// model_caps_defaults runs first so that the assignments after it have the last word. The feature
// bits are or-ed in, which keeps those already set.
void set_caps(QwenAsrModel& model) {
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_CONTEXT_PROMPT | kFeatureLoaded;
}

// The backends go last, because the weight storage and the gate_up buffer were set up on them.
// weight_ctx is still null when loading stopped before the tensor file was opened.
QwenAsrModel::~QwenAsrModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    ctx_buffer_free(gate_up);
    free_device_backends(&devices);
}

QwenAsrSession::~QwenAsrSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

// The session can lower the model's limit but not raise it. With 65536 positions, n_ctx 4096 gives
// 4096, while 0 or 100000 gives 65536.
int32_t context_size(const QwenAsrSession& session, const QwenAsrModel& model) {
    const int32_t positions = model.hparams.decoder.max_position_embeddings;
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

}  // namespace qwen3_asr

auralis_status qwen3_asr_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<qwen3_asr::QwenAsrModel>(file, params, out, qwen3_asr::load_into);
}

auralis_status qwen3_asr_init_context(auralis_model* model, const auralis_session_params* params,
                                      auralis_session** out) {
    using namespace qwen3_asr;
    // The address of the ops record identifies the concrete model type, so this test has to come
    // before the static_cast below.
    if (model == nullptr || model->ops != &qwen3_asr_ops) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& m = *static_cast<const QwenAsrModel*>(model);
    return new_audio_llm_session<QwenAsrSession>(model, &qwen3_asr_ops, params, kLogPrefix, kInitialKvPositions,
                                                 m.hparams.decoder, out);
}

}  // namespace auralis
