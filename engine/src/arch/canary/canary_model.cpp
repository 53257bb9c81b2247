#include "arch/canary/canary_model.h"

#include <memory>

#include "arch/canary/canary_prompt.h"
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

namespace canary {

namespace {

constexpr const char* kRunOp = "canary run";
constexpr int32_t kGenerationReserve = 512;

// Direct depthwise convolutions in the blocks by default on every backend;
// the subsampling's first and depthwise convolutions through im2col.
ConformerConvFlags conv_flags(const char* backend_name) {
    ConformerConvFlags flags;
    flags.direct_pointwise = use_direct_pw_conv(backend_name) ? 1 : 0;
    flags.direct_first_conv = 0;
    flags.direct_depthwise = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", true) ? 1 : 0;
    flags.direct_depthwise_subsample = 0;
    flags.causal_subsample = 0;
    flags.masks_after_depthwise = 0;
    flags.f32_pointwise_subsample = 0;
    return flags;
}

void set_context_budget(CanaryModel& model) {
    const CanaryHparams& hp = model.hparams;
    const double frame_ms = encoder_frame_ms(hp.encoder, hp.frontend);
    if (frame_ms <= 0.0) return;
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.enforced = true;
    b.context_tokens = hp.max_position;
    b.prompt_tokens = hp.prompt_format == "canary2" ? 9 + (hp.single_sp ? 1 : 0) : 5;
    b.generation_reserve = kGenerationReserve;
    b.ms_per_frame = frame_ms;
    b.kv_elements_per_token = 2 * int64_t(hp.dec_d_model) * hp.dec_n_layers;
}

// The decode stop token: the tokenizer's, else the end-of-text token.
auralis_status choose_eos(CanaryModel& model) {
    CanaryHparams& hp = model.hparams;
    const int32_t tokens = int32_t(model.vocabulary.tokens.size());
    if (tokens > 0 && tokens != hp.vocab_size) {
        engine_log(kLogError, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", tokens,
                   hp.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    hp.bos_id = model.vocabulary.bos_id;
    hp.eos_id = model.vocabulary.eos_id >= 0 ? model.vocabulary.eos_id : hp.special.endoftext;
    if (hp.eos_id < 0) {
        engine_log(kLogError,
                   "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate "
                   "GGUF");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status load_into(CanaryModel& model, const ModelFile& file, const auralis_model_params& params) {
    CanaryHparams& hp = model.hparams;
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = hparams(file.gguf, hp); s) return s;
    canary_set_caps(model);
    set_context_budget(model);
    if (auto s = choose_eos(model); s) return s;
    MelFrontendConfig frontend = frontend_config(hp.frontend);
    if (auto s = read_frontend_tensors(file, hp.frontend, kTag, frontend); s) return s;
    model.hp = geometry(hp);

    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kTag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = weights(model.weight_ctx, hp, model.weights); s) return s;
    // The filterbank grows with num_mels: built once the subsampling's
    // projection has confirmed the count.
    model.mel = std::make_unique<MelFrontend>(frontend);
    return place_and_transform(model, file, tensors.gguf(), params);
}

auralis_status refuse_language(const char* role, const std::string& code, const CanaryHparams& hp) {
    engine_log(kLogError, "canary run: %s language '%s' has no token id (model supports %zu langs)", role, code.c_str(),
               hp.lang_list.size());
    return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
}

}  // namespace

const EncDecTraits kTraits{
    .name = kTag,
    .run_op = kRunOp,
    .batch_op = "canary run_batch",
    .log_softmax_always = true,
    .fuse_query_bias = false,
    .layer_part_dumps = true,
    .text_drops_special = true,
    .mid_block_offset = 0,
    .encoder_native_name = "enc.native",
    .encoder_output_name = "enc.final",
    .conv_flags = conv_flags,
};

void canary_set_caps(CanaryModel& model) {
    const CanaryHparams& hp = model.hparams;
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.lang_detect = false;
    model.caps.streaming = false;
    model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    model.caps.max_audio_ms = max_audio_ms(hp.encoder, hp.frontend);
    model.features |= AURALIS_FEATURE_PNC | kFeatureLoaded;
    if (prefix_tokenizer(hp)) {
        model.features |= AURALIS_FEATURE_TRANSCRIPT_PREFIX;
    } else {
        model.features &= ~uint64_t(AURALIS_FEATURE_TRANSCRIPT_PREFIX);
    }
}

auralis_status run_prompt(const CanaryModel& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                          std::vector<int32_t>& prefix) {
    const CanaryHparams& hp = model.hparams;
    const RunChoice choice = run_choice(params);
    const int32_t source = lang_token_id(hp, choice.source.c_str());
    if (source < 0) return refuse_language("source", choice.source, hp);
    const int32_t target = lang_token_id(hp, choice.target.c_str());
    if (target < 0) return refuse_language("target", choice.target, hp);
    if (choice.translate && !pair_advertised(hp, choice.source.c_str(), choice.target.c_str())) {
        engine_log(kLogError, "canary run: translation pair '%s>%s' is not advertised", choice.source.c_str(),
                   choice.target.c_str());
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    prefix.clear();
    if (hp.prompt_format == "canary2") {
        const char* text = params != nullptr ? params->prefix : nullptr;
        if (auto s = prefix_tokens(model.vocabulary, hp, text, choice.target, prefix); s) return s;
        prompt = build_prompt_canary2(model.vocabulary, hp, source, target, choice.pnc, prefix);
    } else {
        prompt = build_prompt_canary(hp, source, target, choice.translate, choice.pnc);
    }
    if (prompt.empty()) {
        engine_log(kLogError, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace canary

auralis_status canary_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<CanaryModel>();
    model->ops = &canary_ops;
    model->traits = &canary::kTraits;
    model->variant = file->variant.empty() ? "canary" : file->variant;
    model->backend_name.clear();
    model_caps_defaults(model.get());
    set_model_languages(model.get(), {});
    const auralis_model_params defaults = default_model_params();
    if (auto s = canary::load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status canary_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return encdec_init_context(model, &canary_ops, params, out);
}

auralis_status canary_validate_run(auralis_session* session, const auralis_run_params* params) {
    if (session == nullptr || session->model == nullptr || params == nullptr || params->prefix == nullptr) {
        return AURALIS_STATUS_OK;
    }
    const auto& model = *static_cast<const CanaryModel*>(session->model);
    const canary::CanaryHparams& hp = model.hparams;
    if (hp.prompt_format != "canary2") return AURALIS_STATUS_OK;
    std::vector<int32_t> prefix;
    const std::string target = canary::run_choice(params).target;
    if (auto s = canary::prefix_tokens(model.vocabulary, hp, params->prefix, target, prefix); s) return s;
    const int32_t needed = 9 + (hp.single_sp ? 1 : 0) + int32_t(prefix.size());
    return check_context(*static_cast<const EncDecSession*>(session), model, needed, 0);
}

auralis_status canary_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const CanaryModel*>(session->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.mel == nullptr) {
        engine_log(kLogError, "canary run: model has no MelFrontend");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prompt;
    TranscriptForm form;
    if (auto st = canary::run_prompt(model, params, prompt, form.raw_prefix); st) return st;
    if (auto st = check_context(s, model, int32_t(prompt.size()), 0); st) return st;
    form.keep_special = params != nullptr && params->include_special_tokens;
    return encdec_run(s, model, samples, n_samples, prompt, form);
}

auralis_status canary_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params) {
    if (!batch_arguments_ok(session, samples, counts, n)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const CanaryModel*>(session->model);
    if (!batch_decodes_together(s, model, n)) return run_batch_serial(session, samples, counts, n, params, canary_run);
    auralis_run_params shared = params != nullptr ? *params : default_run_params();
    if (shared.prefix != nullptr && shared.prefix[0] != '\0') {
        engine_log(kLogWarning,
                   "canary run_batch: the transcript prefix is not used when clips decode together; run each clip "
                   "with auralis_run to prompt it with the prefix");
    }
    shared.prefix = nullptr;
    std::vector<int32_t> prompt, prefix;
    if (auto st = canary::run_prompt(model, &shared, prompt, prefix); st) return st;
    // A prompt the context cannot hold fails in each clip's own run.
    if (!context_holds(s, model, int32_t(prompt.size()), 0)) {
        return run_batch_serial(session, samples, counts, n, params, canary_run);
    }
    TranscriptForm form;
    form.keep_special = shared.include_special_tokens;
    return encdec_run_batch(s, model, samples, counts, n, prompt, form);
}

const arch_ops canary_ops{
    .name = "canary",
    .load_model = canary_load,
    .init_context = canary_init_context,
    .run = canary_run,
    .run_batch = canary_run_batch,
    .validate_run = canary_validate_run,
};

}  // namespace auralis
