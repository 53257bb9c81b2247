/*
 * Loads a MOSS model and opens sessions on it. moss_load passes kLoadSteps to the shared audio-LLM
 * loader, which gets from here the steps for text, front end, weights and packed decoder copies.
 * They all work on one MossModel: the text step fills the hyper-parameters that the other steps
 * read, and packing needs the weights already bound. moss_init_context then makes sessions from
 * the decoder's geometry, and the destructors release what the model and the sessions hold.
 */
#include "arch/moss/moss_model.h"

#include <utility>

#include "arch/moss/moss_prompt.h"
#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/saturating.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/frontend/frontend_limits.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_load.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "text/unicode.h"

namespace auralis {

namespace moss {

namespace {

// The geometry lm_hparams_of and the cache helpers take.
struct DecoderGeometry {
    int32_t n_heads, n_kv_heads, head_dim, max_position_embeddings;
    float rms_norm_eps, rope_theta;
    int32_t n_layers;
};

// The values are given by position, so their order must follow the fields of DecoderGeometry.
DecoderGeometry decoder_geometry(const MossHparams& h) {
    return {h.dec_n_heads,  h.dec_n_kv_heads, h.dec_head_dim, h.max_position_embeddings,
            h.rms_norm_eps, h.rope_theta,     h.dec_n_layers};
}

// Derives the budget from the hyper-parameters, so it runs after they are read. If a needed value
// is not positive, the budget is left as it was, without `present` being set.
void set_context_budget(MossModel& model) {
    const MossHparams& h = model.hparams;
    if (h.max_position_embeddings <= 0 || h.frontend.hop_length <= 0 || h.frontend.sample_rate <= 0) return;
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.context_tokens = h.max_position_embeddings;
    // Only the fixed prefix and suffix are counted; the audio's own tokens depend on the clip.
    b.prompt_tokens = int32_t(h.prompt_prefix_tokens.size() + h.prompt_suffix_tokens.size());
    b.generation_reserve = kGenerationReserve;
    // The time one audio token covers, since encoder frames are halved and then merged. Merge 4,
    // hop 160 and 16000 Hz give 4 * 160 * 2 * 1000 / 16000 = 80 ms.
    b.ms_per_frame =
        double(h.audio_merge_size) * double(h.frontend.hop_length) * 2.0 * 1000.0 / double(h.frontend.sample_rate);
    // The factor 2 stands for keys and values. The product saturates, so huge file values cannot
    // wrap to a small cost.
    b.kv_elements_per_token = saturating_product({h.dec_head_dim, h.dec_n_kv_heads, h.dec_n_layers, 2});
}

// The size comparison comes before moss_check_token_ids, so an id below vocab_size is also an id
// the tokenizer has. A missing end token is refused, while bos_id may stay negative.
auralis_status take_tokenizer_ids(MossHparams& h, const Tokenizer& vocabulary) {
    h.n_tokens = int32_t(vocabulary.tokens.size());
    h.bos_id = vocabulary.bos_id;
    h.eos_id = vocabulary.eos_id;
    if (h.n_tokens != h.vocab_size) {
        return refuse_load("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_tokens, h.vocab_size);
    }
    if (h.eos_id < 0) return refuse_load("moss: GGUF tokenizer has no eos_token_id");
    return moss_check_token_ids(h);
}

// The tokenizer is loaded first, because take_tokenizer_ids and moss_vocabulary_check need it
// together with the hyper-parameters. The text is checked as UTF-8 before the vocabulary check
// encodes it.
auralis_status load_text_side(MossModel& model, const ModelFile& file) {
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    if (auto s = gguf_opt_str(file.gguf, "tokenizer.chat_template", kLogPrefix, "", model.chat_template); s) return s;
    if (auto s = moss_hparams(file.gguf, model.hparams); s) return s;
    if (auto s = take_tokenizer_ids(model.hparams, model.vocabulary); s) return s;
    if (!unicode::is_valid_utf8(model.hparams.prompt_instruction)) {
        return refuse_load("moss: stt.moss.prompt_instruction is not valid UTF-8 text; the file is damaged");
    }
    set_context_budget(model);
    // The bit is set or cleared outright, so it follows this file's check whatever value it held
    // before.
    if (moss_vocabulary_check(model)) {
        model.features |= AURALIS_FEATURE_VOCABULARY;
    } else {
        model.features &= ~AURALIS_FEATURE_VOCABULARY;
    }
    return AURALIS_STATUS_OK;
}

// One chunk must give an even frame count whose half the positions cover
// and which holds the frames the chunk's tokens keep; else every run fails.
auralis_status check_chunk_frames(const MossModel& model) {
    const MossHparams& h = model.hparams;
    const int32_t C = moss_chunk_samples(h);
    // Every clip is cut into chunks padded to C samples, a short one to one.
    if (auto s = check_frontend_window(kLogPrefix, "the chunk (stt.frontend.n_samples)", C, h.frontend.hop_length,
                                       h.frontend.n_fft, h.frontend.num_mels);
        s) {
        return s;
    }
    // A bound worked out before the buffer is allocated and a whole chunk analysed. It leaves
    // slack of one position: with 1500 positions, 3003 frames pass here and 3004 do not. The exact
    // test follows on the real frame count.
    const size_t analysed = model.frontend->analysed_frames(size_t(C));
    if (C < 1 || analysed / 2 > size_t(h.enc_max_source_positions) + 1) {
        return refuse_load("moss: a chunk of %d samples gives %zu mel frames, more than the encoder's %d positions", C,
                           analysed, h.enc_max_source_positions);
    }
    // Silence is enough, because only the frame count and the status are used, not the mel values.
    std::vector<float> zeros(size_t(C), 0.0f), mel;
    int32_t mels = 0, frames = 0;
    if (model.frontend->compute(zeros.data(), zeros.size(), mel, mels, frames, 1, 0) != AURALIS_STATUS_OK) {
        return refuse_load("moss: the front end cannot analyse a chunk of %d samples", C);
    }
    // Encoder frames the chunk's tokens are merged from. A chunk of 480000 samples with hop 160
    // and merge 4 has 375 tokens and keeps 1500, so 3000 mel frames and 1500 positions fit
    // exactly.
    const int64_t keep = int64_t{moss_audio_token_count(h, C)} * h.audio_merge_size;
    if (frames % 2 != 0 || frames / 2 > h.enc_max_source_positions || frames / 2 < keep) {
        return refuse_load(
            "moss: a chunk of %d samples gives %d mel frames; the encoder needs an even count whose half (%d) is at "
            "most max_source_positions (%d) and at least the %lld frames its tokens keep",
            C, frames, frames / 2, h.enc_max_source_positions, static_cast<long long>(keep));
    }
    return AURALIS_STATUS_OK;
}

// model.frontend must be set before check_chunk_frames, which runs it on a trial chunk. The file's
// optional mel tables go into the config first, since the front end is built from it.
auralis_status build_frontend(MossModel& model, const ModelFile& file) {
    MelFrontendConfig config = mel_config_from_keys(model.hparams.frontend);
    if (auto s = read_optional_mel_tables(file, kLogPrefix, config); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return check_chunk_frames(model);
}

// Reads the decoder's tensors through model.weights, so bind_weights must have run. The copies
// land in gate_up, which the model's destructor frees.
auralis_status pack_decoder_gate_up(MossModel& model) {
    const MossHparams& h = model.hparams;
    return pack_gate_up(model.devices.primary, h.dec_hidden, h.dec_intermediate,
                        lm_gate_up_entries(model.weights.decoder), model.gate_up, kLogPrefix);
}

auralis_status bind_weights(MossModel& model) { return moss_weights(model.weight_ctx, model.hparams, model.weights); }

// The steps are given by position; their order must match the fields of AudioLlmLoadSteps.
constexpr AudioLlmLoadSteps<MossModel> kLoadSteps{&moss_ops,      kDefaultVariant, kLogPrefix,   moss_set_caps,
                                                  load_text_side, build_frontend,  bind_weights, pack_decoder_gate_up};

}  // namespace

// The shared defaults come first, and the lines after them set what differs for MOSS. Feature bits
// are added with OR, which keeps those already set.
void moss_set_caps(MossModel& model) {
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
    model.caps.translate = false;
    model.features |= kFeatureLoaded | AURALIS_FEATURE_DIARIZATION;
}

// With head {5}, an instruction encoding to {7, 8} and tail {9}, the stored suffix must be exactly
// {5, 7, 8, 9}. An absent instruction, a tokenizer that cannot encode or a failed encoding gives
// false, not a load error.
bool moss_vocabulary_check(const MossModel& model) {
    const MossHparams& h = model.hparams;
    if (h.prompt_instruction.empty() || !model.vocabulary.can_encode()) return false;
    std::vector<int32_t> encoded;
    if (model.vocabulary.encode(h.prompt_instruction, encoded) != AURALIS_STATUS_OK) return false;
    std::vector<int32_t> rebuilt = h.instruction_head_tokens;
    rebuilt.insert(rebuilt.end(), encoded.begin(), encoded.end());
    rebuilt.insert(rebuilt.end(), h.instruction_tail_tokens.begin(), h.instruction_tail_tokens.end());
    return rebuilt == h.prompt_suffix_tokens;
}

// With 40960 positions, an n_ctx of 4096 gives 4096, while 0 or 50000 gives 40960.
int32_t moss_context_size(const MossSession& session, const MossModel& model) {
    const int32_t positions = model.hparams.max_position_embeddings;
    return session.n_ctx > 0 && session.n_ctx < positions ? session.n_ctx : positions;
}

// The backends go last, because the weight storage and the packed copies may hold buffers that
// live on them.
MossModel::~MossModel() noexcept(false) {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    ctx_buffer_free(gate_up);
    free_device_backends(&devices);
}

// Frees the single-run cache and the batched one; the host vectors free themselves.
MossSession::~MossSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

}  // namespace moss

auralis_status moss_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_audio_llm(file, params, out, moss::kLoadSteps);
}

auralis_status moss_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    using namespace moss;
    // The ops pointer identifies the model's type, so it must be compared before the static_cast
    // below.
    if (model == nullptr || model->ops != &moss_ops) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& m = *static_cast<const MossModel*>(model);
    return new_audio_llm_session<MossSession>(model, &moss_ops, params, "moss", kInitialKvPositions,
                                              decoder_geometry(m.hparams), out);
}

}  // namespace auralis
