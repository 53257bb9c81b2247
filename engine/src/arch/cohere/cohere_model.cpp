/*
 * Connects the Cohere model to the shared encoder-decoder family: the arch_ops table leads to thin
 * hooks, which pass this model's traits, prompt builder and weight binder to the family's code.
 * Loading runs in a fixed order, from metadata through tokenizer ids to geometry and tensors,
 * because later steps read what earlier ones stored in the model. Single and batch runs share one
 * prompting record, so both build the same prompt.
 */
#include "arch/cohere/cohere_model.h"

#include <cstring>

#include "base/log.h"
#include "blocks/conformer/conv_switches.h"
#include "family/encdec/encdec_conv_flags.h"
#include "family/encdec/encdec_entry.h"
#include "family/encdec/encdec_load.h"
#include "runtime/arch_hooks.h"

namespace auralis {

namespace cohere {

namespace {

constexpr const char* kRunOp = "cohere run";
// Both the size of the piece list in prompt_ids and the prompt length handed to the context
// budget; a changed prompt must change this number too.
constexpr int32_t kPromptTokens = 10;

// The null test comes first because strstr must not be given a null pointer. The match is
// case-sensitive and finds the part anywhere, so "Vulkan0" counts as Vulkan.
bool name_contains(const char* name, const char* part) { return name != nullptr && std::strstr(name, part) != nullptr; }

// Direct depthwise convolutions by default only where they are the fast
// road (Vulkan, CUDA); the first subsampling convolution through im2col.
ConformerConvFlags conv_flags(const char* backend_name) {
    const bool gpu = name_contains(backend_name, "Vulkan") || name_contains(backend_name, "CUDA");
    const bool depthwise = env_switch("AURALIS_CONV_DIRECT_DW", "AURALIS_CONV_NO_DIRECT_DW", gpu);
    return encdec_conv_flags(backend_name, depthwise, depthwise);
}

// Without a positive decoder length there is nothing to budget, and the model's setting stays as
// it was.
void set_context_budget(CohereModel& model) {
    const CohereHparams& hp = model.hparams;
    if (hp.dec_max_seq_len <= 0) return;
    set_decoder_context_budget(model, hp.encoder, hp.frontend,
                               {hp.dec_max_seq_len, kPromptTokens, hp.dec_hidden_size, hp.dec_n_layers});
}

// The catalogue, then the tokenizer checked against the embedding rows.
auralis_status bind_weights(ggml_context* ctx, const CohereHparams& hp, const Tokenizer& vocabulary, EncDecWeights& w) {
    // The tensors must be bound first, since the vocabulary check reads w.token_embedding, which
    // is null before that.
    if (auto s = weights(ctx, hp, w); s) return s;
    if (!vocabulary_fits_embedding(vocabulary, w.token_embedding, kTag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    return AURALIS_STATUS_OK;
}

// begin_encdec_load has to come first, as the tokenizer fields read below belong to the model it
// prepares. The hyper-parameters follow, since the audio limit and the context budget are worked
// out from them.
auralis_status load_into(CohereModel& model, const ModelFile& file, const auralis_model_params& params) {
    CohereHparams& hp = model.hparams;
    if (auto s = begin_encdec_load(model, file, {&cohere_asr_ops, &kTraits, "cohere-asr"}); s) return s;
    if (auto s = hparams(file.gguf, hp); s) return s;
    model.caps.max_audio_ms = max_audio_ms(hp.encoder, hp.frontend);
    set_context_budget(model);
    hp.vocab_size = int32_t(model.vocabulary.tokens.size());
    hp.bos_id = model.vocabulary.bos_id;
    hp.eos_id = model.vocabulary.eos_id;
    // A negative id means the tokenizer named no end token. The load stops here because geometry
    // passes this id on to the decoder.
    if (hp.eos_id < 0) {
        engine_log(kLogError, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const Tokenizer& vocabulary = model.vocabulary;
    // The captured references point to members of the model, which outlives the call to
    // finish_encdec_load. The geometry argument there is built after the vocabulary size and end
    // token were stored in hp.
    const auto bind = [&hp, &vocabulary](ggml_context* ctx, EncDecWeights& w) {
        return bind_weights(ctx, hp, vocabulary, w);
    };
    return finish_encdec_load(model, file, hp.frontend, geometry(hp), bind, params);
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

// The language piece goes in twice, in the fifth and sixth places: "de" gives "<|de|>" in both,
// and a null or empty code gives "<|en|>". An unsupported language therefore shows up as a piece
// the vocabulary lacks.
auralis_status prompt_ids(const Tokenizer& vocabulary, const char* language, std::vector<int32_t>& ids) {
    const std::string lang = std::string("<|") + (language != nullptr && language[0] != '\0' ? language : "en") + "|>";
    const std::string pieces[kPromptTokens] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>",
    };
    // Earlier contents are dropped first. After a failure the vector holds the ids found before
    // the unknown piece, so it is usable only when the status is OK.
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

namespace {

// The run's language in the prompt; the transcript keeps special tokens.
auralis_status run_prompt(const CohereModel& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                          TranscriptForm&) {
    // Null run parameters are allowed and select the default language.
    return prompt_ids(model.vocabulary, params != nullptr ? params->language : nullptr, prompt);
}

// The decoder's first step follows the prompt.
const EncDecPrompting<CohereModel> kPrompting{run_prompt, 1};

}  // namespace

}  // namespace cohere

auralis_status cohere_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<CohereModel>(file, params, out, cohere::load_into);
}

auralis_status cohere_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    return encdec_init_context(model, &cohere_asr_ops, params, out);
}

auralis_status cohere_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params) {
    return encdec_run_entry(session, samples, n_samples, params, "cohere run: model has no MelFrontend (load skipped?)",
                            cohere::kPrompting);
}

auralis_status cohere_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params) {
    // cohere_run is handed over as the single-clip road, for the case where the clips are not
    // decoded together.
    return encdec_run_batch_entry(session, samples, counts, n, params, cohere_run, cohere::kPrompting);
}

// load_into refers to this table before its definition, through the extern declaration in the
// header; that declaration also gives the const object external linkage.
const arch_ops cohere_asr_ops{
    .name = "cohere_asr",
    .load_model = cohere_load,
    .init_context = cohere_init_context,
    .run = cohere_run,
    .run_batch = cohere_run_batch,
};

}  // namespace auralis
