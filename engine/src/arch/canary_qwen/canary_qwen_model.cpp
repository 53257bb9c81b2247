/*
 * Supplies the steps by which the shared audio-LLM loader turns an opened file into a
 * CanaryQwenModel, and creates the sessions that run on it. The text step has to come first,
 * because the front end and the weight binding both read the hyper-parameters it fills. Conversion
 * works on the bound weights, so it needs the binding done. A session starts with a small decoder
 * cache on the model's primary device, and the destructors release what loads and runs allocated.
 */
#include "arch/canary_qwen/canary_qwen_model.h"

#include "arch/canary_qwen/canary_qwen_conversions.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_load.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"

namespace auralis {

namespace canary_qwen {

namespace {

constexpr const char* kDefaultVariant = "canary-qwen-2.5b";

// Needs hparams() to have run: the vocabulary check is given decoder.vocab_size, which is 0 until
// then.
auralis_status take_tokenizer_ids(Hparams& h, const Tokenizer& vocabulary) {
    h.n_tokens = int32_t(vocabulary.tokens.size());
    h.bos_id = vocabulary.bos_id;
    h.eos_id = vocabulary.eos_id;
    return lm_check_vocabulary(vocabulary, h.decoder.vocab_size, kTag);
}

// Each table row points into `ids`, so a found id lands in its field directly. The first missing
// piece ends the search and refuses the load.
auralis_status find_chat_tokens(const Tokenizer& vocabulary, ChatTokens& ids) {
    const struct {
        const char* text;
        int32_t* id;
    } tokens[] = {{"<|im_start|>", &ids.im_start},
                  {"<|im_end|>", &ids.im_end},
                  {"user", &ids.user},
                  {"assistant", &ids.assistant}};
    for (const auto& [text, id] : tokens) {
        *id = vocabulary.token_id(text);
        if (*id < 0) return refuse_load("canary_qwen: chat-template piece \"%s\" not in tokenizer", text);
    }
    return AURALIS_STATUS_OK;
}

auralis_status build_frontend(CanaryQwenModel& model, const ModelFile& file) {
    MelFrontendConfig config = frontend_config(model.hparams);
    // A refusal here leaves model.frontend null, a state canary_qwen_run rejects.
    if (auto s = read_frontend_tensors(file, model.hparams.frontend, kTag, config); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

void set_caps(CanaryQwenModel& model) {
    canary_qwen_set_caps(model);
    set_model_languages(&model, {});
}

// The order follows the data: the limits and the vocabulary check use the hyper-parameters, and
// the prompt needs both the encoder and the chat ids.
auralis_status load_text_side(CanaryQwenModel& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = hparams(file.gguf, model.hparams); s) return s;
    model.caps.max_audio_ms = max_audio_ms(model.hparams);
    fill_context_budget(model.hparams, model.context_budget);
    if (auto s = take_tokenizer_ids(model.hparams, model.vocabulary); s) return s;
    if (auto s = find_chat_tokens(model.vocabulary, model.chat); s) return s;
    return canary_qwen_chat_prompt(model);
}

auralis_status convert_weights(CanaryQwenModel& model) {
    if (auto s = fuse_batch_norm(model); s) return s;
    if (auto s = promote_f16_conv(model); s) return s;
    if (auto s = promote_bf16_linear(model); s) return s;
    std::vector<GateUpEntry> entries;
    // Collected after the promotions, so the entries name whatever gate and up tensors those left
    // in the blocks. The loop takes references because each entry keeps the address of the block's
    // own gate_up slot; a copy would leave it dangling.
    for (DecoderBlock& block : model.weights.decoder) entries.push_back({block.gate, block.up, &block.lm.gate_up});
    const DecoderKeys& d = model.hparams.decoder;
    return pack_gate_up(model.devices.primary, d.hidden, d.intermediate, entries, model.gate_up, kTag);
}

auralis_status bind_weights(CanaryQwenModel& model) { return weights(model.weight_ctx, model.hparams, model.weights); }

// Initialized by position, so the order here must match the members of AudioLlmLoadSteps.
constexpr AudioLlmLoadSteps<CanaryQwenModel> kLoadSteps{
    &canary_qwen_ops, kDefaultVariant, kTag, set_caps, load_text_side, build_frontend, bind_weights, convert_weights};

}  // namespace

void canary_qwen_set_caps(auralis_model& model) { model_caps_defaults(&model); }

CanaryQwenModel::~CanaryQwenModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    for (TensorStore* store : {&batch_norm, &f16_kernels, &bf16_matrices, &gate_up}) ctx_buffer_free(*store);
    // The backends go last, since the buffers released above were allocated on them.
    free_device_backends(&devices);
}

// The caches live on the model's devices, so a session must be destroyed before its model.
CanaryQwenSession::~CanaryQwenSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

}  // namespace canary_qwen

auralis_status canary_qwen_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_audio_llm(file, params, out, canary_qwen::kLoadSteps);
}

auralis_status canary_qwen_init_context(auralis_model* model, const auralis_session_params* params,
                                        auralis_session** out) {
    using namespace canary_qwen;
    return new_session<CanaryQwenSession>(model, &canary_qwen_ops, params, out, [model](CanaryQwenSession& session) {
        flash_attn_choice(&session.flash_dec, nullptr);
        const auto& m = *static_cast<const CanaryQwenModel*>(model);
        const DecoderKeys& d = m.hparams.decoder;
        // prepare_cache passes the same three numbers on every run, so the two places must change
        // together.
        const LmKvShape shape{d.n_kv_heads, d.head_dim, d.n_layers};
        return lm_session_kv_init(session.kv, m.devices.primary, kInitialKvPositions, shape, session.kv_type,
                                  "canary_qwen init_context");
    });
}

}  // namespace auralis
