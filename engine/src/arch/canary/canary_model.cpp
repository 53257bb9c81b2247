/*
 * Turns a loaded speech model file into a model that an encoder-decoder family can run, and
 * prepares the token prompt that steers each run. Loading reads the hyper-parameters first,
 * because the capabilities, the context budget, the stop token and the weight binding are all
 * derived from them. At run time the family's entry points call back through a prompting record,
 * and both the single and the batch record end in run_prompt, so the two routes share their
 * language and pair checks. The hooks are published through one operations table, which loading
 * and session creation also hand to the family.
 */
#include "arch/canary/canary_model.h"

#include "arch/canary/canary_prompt.h"
#include "base/log.h"
#include "blocks/conformer/conv_switches.h"
#include "family/encdec/encdec_conv_flags.h"
#include "family/encdec/encdec_entry.h"
#include "family/encdec/encdec_load.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/records.h"

namespace auralis {

namespace canary {

namespace {

constexpr const char* kRunOp = "canary run";

// Direct depthwise convolutions in the blocks by default on every backend;
// the subsampling's first and depthwise convolutions through im2col.
ConformerConvFlags conv_flags(const char* backend_name) {
    return encdec_conv_flags(backend_name, env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", true),
                             false);
}

// Reserves room for the fixed prompt, so these counts must equal the lengths the prompt builders
// return: 5 for "canary", 9 for "canary2", and 10 for "canary2" with single_sp because of the
// leading word-start token. A transcript prefix is not counted here; canary_validate_run adds its
// length for the run at hand.
void set_context_budget(CanaryModel& model) {
    const CanaryHparams& hp = model.hparams;
    const int32_t prompt_tokens = hp.prompt_format == "canary2" ? 9 + (hp.single_sp ? 1 : 0) : 5;
    set_decoder_context_budget(model, hp.encoder, hp.frontend,
                               {hp.max_position, prompt_tokens, hp.dec_d_model, hp.dec_n_layers});
}

// The decode stop token: the tokenizer's, else the end-of-text token.
auralis_status choose_eos(CanaryModel& model) {
    CanaryHparams& hp = model.hparams;
    const int32_t tokens = int32_t(model.vocabulary.tokens.size());
    // An empty vocabulary passes this comparison. A filled one must match the decoder's size
    // exactly, since the decoder's token ids are looked up in the tokenizer and the tokenizer's
    // ids are fed to the decoder.
    if (tokens > 0 && tokens != hp.vocab_size) {
        engine_log(kLogError, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", tokens,
                   hp.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    hp.bos_id = model.vocabulary.bos_id;
    // For example, a tokenizer id of -1 with an endoftext id of 3 gives 3, while a tokenizer id of
    // 2 is kept whatever endoftext says.
    hp.eos_id = model.vocabulary.eos_id >= 0 ? model.vocabulary.eos_id : hp.special.endoftext;
    // Both sources can be missing, and without a stop token a decode could not tell where the
    // transcript ends, so the load is refused.
    if (hp.eos_id < 0) {
        engine_log(kLogError,
                   "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate "
                   "GGUF");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// The order matters: hparams must fill hp before the capabilities, budget and stop token are
// derived, and choose_eos needs the vocabulary as well as hp.vocab_size. The first status other
// than zero ends the load.
auralis_status load_into(CanaryModel& model, const ModelFile& file, const auralis_model_params& params) {
    CanaryHparams& hp = model.hparams;
    if (auto s = begin_encdec_load(model, file, {&canary_ops, &kTraits, "canary"}); s) return s;
    if (auto s = hparams(file.gguf, hp); s) return s;
    canary_set_caps(model);
    set_context_budget(model);
    if (auto s = choose_eos(model); s) return s;
    // The lambda refers to model.hparams instead of copying it, so the weights are bound from the
    // same values that geometry reads on the next line.
    const auto bind = [&hp](ggml_context* ctx, EncDecWeights& w) { return weights(ctx, hp, w); };
    return finish_encdec_load(model, file, hp.frontend, geometry(hp), bind, params);
}

auralis_status refuse_language(const char* role, const std::string& code, const CanaryHparams& hp) {
    engine_log(kLogError, "canary run: %s language '%s' has no token id (model supports %zu langs)", role, code.c_str(),
               hp.lang_list.size());
    return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
}

}  // namespace

// The declaration in canary_model.h gives this constant external linkage; a namespace-scope const
// defined without it would be local to this translation unit. The load passes its address on,
// which stays valid because the object has static storage.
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

// Needs hparams to have run, since the audio limit comes from the encoder and front end keys and
// the prefix feature from the prompt format.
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
        // The bit is cleared explicitly because features is only added to above, so a value set
        // earlier would otherwise survive. The cast keeps the complement 64 bits wide.
        model.features &= ~uint64_t(AURALIS_FEATURE_TRANSCRIPT_PREFIX);
    }
}

// Both languages are resolved to token ids before the pair is looked at, so an unknown code is
// reported as such and not as an unadvertised pair. On success prefix holds exactly the tokens
// that end the prompt, or nothing.
auralis_status run_prompt(const CanaryModel& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                          std::vector<int32_t>& prefix) {
    const CanaryHparams& hp = model.hparams;
    const RunChoice choice = run_choice(params);
    const int32_t source = lang_token_id(hp, choice.source.c_str());
    if (source < 0) return refuse_language("source", choice.source, hp);
    const int32_t target = lang_token_id(hp, choice.target.c_str());
    if (target < 0) return refuse_language("target", choice.target, hp);
    // Plain transcription skips this check, as run_choice then sets the target to the source. With
    // the list holding only "de>en", translating from "en" to "de" is refused although both
    // languages have tokens.
    if (choice.translate && !pair_advertised(hp, choice.source.c_str(), choice.target.c_str())) {
        engine_log(kLogError, "canary run: translation pair '%s>%s' is not advertised", choice.source.c_str(),
                   choice.target.c_str());
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // Cleared for both formats, since the "canary" branch never writes to it and ignores the text
    // in params->prefix.
    prefix.clear();
    if (hp.prompt_format == "canary2") {
        const char* text = params != nullptr ? params->prefix : nullptr;
        // The prefix is the beginning of the output text, so it is split with the target
        // language's pieces, not the source's.
        if (auto s = prefix_tokens(model.vocabulary, hp, text, choice.target, prefix); s) return s;
        prompt = build_prompt_canary2(model.vocabulary, hp, source, target, choice.pnc, prefix);
    } else {
        prompt = build_prompt_canary(hp, source, target, choice.translate, choice.pnc);
    }
    // The builders report a missing special token by returning an empty prompt, which becomes an
    // error here before it can reach the decoder.
    if (prompt.empty()) {
        engine_log(kLogError, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

namespace {

// The prefix tokens go to form.raw_prefix as well as into the prompt, so the transcript side knows
// which text the decoder was given.
auralis_status single_run_prompt(const CanaryModel& model, const auralis_run_params* params,
                                 std::vector<int32_t>& prompt, TranscriptForm& form) {
    if (auto s = run_prompt(model, params, prompt, form.raw_prefix); s) return s;
    form.keep_special = params != nullptr && params->include_special_tokens;
    return AURALIS_STATUS_OK;
}

// Clips decoded together share one prompt, without the transcript prefix.
auralis_status batch_prompt(const CanaryModel& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                            TranscriptForm& form) {
    // Works on a copy so that dropping the prefix leaves the caller's params unchanged; null
    // params become the defaults.
    auralis_run_params shared = params != nullptr ? *params : default_run_params();
    if (shared.prefix != nullptr && shared.prefix[0] != '\0') {
        engine_log(kLogWarning,
                   "canary run_batch: the transcript prefix is not used when clips decode together; run each clip "
                   "with auralis_run to prompt it with the prefix");
    }
    // With a null prefix, prefix_tokens returns early with no tokens, so the unused text is
    // neither split nor able to fail the batch.
    shared.prefix = nullptr;
    std::vector<int32_t> prefix;
    if (auto s = run_prompt(model, &shared, prompt, prefix); s) return s;
    form.keep_special = shared.include_special_tokens;
    return AURALIS_STATUS_OK;
}

const EncDecPrompting<CanaryModel> kRunPrompting{single_run_prompt, 0};
const EncDecPrompting<CanaryModel> kBatchPrompting{batch_prompt, 0};

}  // namespace

}  // namespace canary

auralis_status canary_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<CanaryModel>(file, params, out, canary::load_into);
}

auralis_status canary_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return encdec_init_context(model, &canary_ops, params, out);
}

// Checks just the transcript prefix, ahead of the run. Absent arguments and the "canary" format
// return OK because there is no prefix to judge; missing language tokens and unadvertised pairs
// are left to run_prompt.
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
    // This must stay equal to the size build_prompt_canary2 produces. With single_sp and a prefix
    // of 20 tokens it is 9 + 1 + 20 = 30.
    const int32_t needed = 9 + (hp.single_sp ? 1 : 0) + int32_t(prefix.size());
    return check_context(*static_cast<const EncDecSession*>(session), model, needed, 0);
}

auralis_status canary_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params) {
    return encdec_run_entry(session, samples, n_samples, params, "canary run: model has no MelFrontend",
                            canary::kRunPrompting);
}

auralis_status canary_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params) {
    // canary_run is handed over for clips that are run one by one; on that route kRunPrompting
    // applies and the prefix is used.
    return encdec_run_batch_entry(session, samples, counts, n, params, canary_run, canary::kBatchPrompting);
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
