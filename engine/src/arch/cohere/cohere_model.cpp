#include "arch/cohere/cohere_model.h"

#include <cstring>
#include <memory>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/conv_switches.h"
#include "family/encdec/encdec_batch.h"
#include "family/encdec/encdec_run.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"

namespace auralis {

namespace cohere {

namespace {

constexpr const char* kRunOp = "cohere run";
constexpr int32_t kPromptTokens = 10;
constexpr int32_t kGenerationReserve = 512;

bool name_contains(const char* name, const char* part) { return name != nullptr && std::strstr(name, part) != nullptr; }

// Direct depthwise convolutions by default only where they are the fast
// road (Vulkan, CUDA); the first subsampling convolution through im2col.
ConformerConvFlags conv_flags(const char* backend_name) {
    const bool gpu = name_contains(backend_name, "Vulkan") || name_contains(backend_name, "CUDA");
    const uint8_t depthwise = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", gpu) ? 1 : 0;
    ConformerConvFlags flags;
    flags.direct_pointwise = use_direct_pw_conv(backend_name) ? 1 : 0;
    flags.direct_first_conv = 0;
    flags.direct_depthwise = depthwise;
    flags.direct_depthwise_subsample = depthwise;
    flags.causal_subsample = 0;
    flags.masks_after_depthwise = 0;
    flags.f32_pointwise_subsample = 0;
    return flags;
}

void set_context_budget(CohereModel& model) {
    const CohereHparams& hp = model.hparams;
    const double frame_ms = encoder_frame_ms(hp.encoder, hp.frontend);
    if (hp.dec_max_seq_len <= 0 || frame_ms <= 0.0) return;
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.enforced = true;
    b.context_tokens = hp.dec_max_seq_len;
    b.prompt_tokens = kPromptTokens;
    b.generation_reserve = kGenerationReserve;
    b.ms_per_frame = frame_ms;
    b.kv_elements_per_token = 2 * int64_t(hp.dec_hidden_size) * hp.dec_n_layers;
}

auralis_status load_into(CohereModel& model, const ModelFile& file, const auralis_model_params& params) {
    CohereHparams& hp = model.hparams;
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = hparams(file.gguf, hp); s) return s;
    model.caps.max_audio_ms = max_audio_ms(hp.encoder, hp.frontend);
    set_context_budget(model);
    hp.vocab_size = int32_t(model.vocabulary.tokens.size());
    hp.bos_id = model.vocabulary.bos_id;
    hp.eos_id = model.vocabulary.eos_id;
    if (hp.eos_id < 0) {
        engine_log(kLogError, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    MelFrontendConfig frontend = frontend_config(hp.frontend);
    if (auto s = read_frontend_tensors(file, hp.frontend, kTag, frontend); s) return s;
    model.hp = geometry(hp);

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kTag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = weights(model.weight_ctx, hp, model.weights); s) return s;
    if (!vocabulary_fits_embedding(model.vocabulary, model.weights.token_embedding, kTag)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The filterbank grows with num_mels: built once the subsampling's
    // projection has confirmed the count.
    model.mel = std::make_unique<MelFrontend>(frontend);
    return place_and_transform(model, file, tensors.gguf(), params);
}

}  // namespace

const EncDecTraits kTraits{
    .name = kTag,
    .run_op = kRunOp,
    .batch_op = "cohere run_batch",
    .log_softmax_always = false,
    .fuse_query_bias = true,
    .layer_part_dumps = false,
    .text_drops_special = false,
    .mid_block_offset = -1,
    .encoder_native_name = nullptr,
    .encoder_output_name = "enc_dec_proj.out",
    .conv_flags = conv_flags,
};

auralis_status prompt_ids(const Tokenizer& vocabulary, const char* language, std::vector<int32_t>& ids) {
    const std::string lang = std::string("<|") + (language != nullptr && language[0] != '\0' ? language : "en") + "|>";
    const std::string pieces[kPromptTokens] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>",
    };
    ids.clear();
    for (const std::string& piece : pieces) {
        const int32_t id = vocabulary.token_id(piece);
        if (id < 0) {
            engine_log(kLogError, "%s: unknown prompt token '%s'", kRunOp, piece.c_str());
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        ids.push_back(id);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace cohere

auralis_status cohere_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<CohereModel>();
    model->ops = &cohere_asr_ops;
    model->traits = &cohere::kTraits;
    model->variant = file->variant.empty() ? "cohere-asr" : file->variant;
    model->backend_name.clear();
    model_caps_defaults(model.get());
    set_model_languages(model.get(), {});
    const auralis_model_params defaults = default_model_params();
    if (auto s = cohere::load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status cohere_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return encdec_init_context(model, &cohere_asr_ops, params, out);
}

auralis_status cohere_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const CohereModel*>(session->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.mel == nullptr) {
        engine_log(kLogError, "cohere run: model has no MelFrontend (load skipped?)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prompt;
    if (auto st = cohere::prompt_ids(model.vocabulary, params != nullptr ? params->language : nullptr, prompt); st) {
        return st;
    }
    if (auto st = check_context(s, model, int32_t(prompt.size()), 1); st) return st;
    return encdec_run(s, model, samples, n_samples, prompt, TranscriptForm{});
}

auralis_status cohere_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params) {
    if (!batch_arguments_ok(session, samples, counts, n)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const CohereModel*>(session->model);
    if (!batch_decodes_together(s, model, n)) return run_batch_serial(session, samples, counts, n, params, cohere_run);
    std::vector<int32_t> prompt;
    if (auto st = cohere::prompt_ids(model.vocabulary, params != nullptr ? params->language : nullptr, prompt); st) {
        return st;
    }
    // A prompt the context cannot hold fails in each clip's own run.
    if (!context_holds(s, model, int32_t(prompt.size()), 1)) {
        return run_batch_serial(session, samples, counts, n, params, cohere_run);
    }
    return encdec_run_batch(s, model, samples, counts, n, prompt, TranscriptForm{});
}

const arch_ops cohere_asr_ops{
    .name = "cohere_asr",
    .load_model = cohere_load,
    .init_context = cohere_init_context,
    .run = cohere_run,
    .run_batch = cohere_run_batch,
};

}  // namespace auralis
