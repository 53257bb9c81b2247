/*
 * Turns an opened model file into a GraniteModel and sets up sessions on it. Loading runs from
 * cheap to costly: capabilities, tokenizer and hyper-parameters are read and checked first, then
 * the frontend is built, and only then are tensors bound and placed on devices. The last steps
 * derive data from the placed weights, the folded batch norms and the packed feed-forward
 * matrices. What the steps allocate is held in the model's members, which its destructor releases.
 * The limits computed on the way bound the audio length and describe the decoder's context use.
 */
#include "arch/granite_speech/granite_speech_model.h"

#include <cstdint>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/switches.h"
#include "blocks/causal_lm/gate_up_packing.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "blocks/granite_conformer/granite_batch_norm_fold.h"
#include "runtime/arch_hooks.h"
#include "runtime/model_defaults.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace granite {

namespace {

// Fixed prompt tokens and the tokens kept free for the output.
constexpr int32_t kPromptReserveTokens = 64;
// Together with the prompt reserve this makes 64 + 256 = 320, the value of kNonAudioPositions;
// change the three together.
constexpr int32_t kGenerationReserveTokens = 256;
// Decoder positions max_audio_ms leaves to the prompt and the output.
constexpr int64_t kNonAudioPositions = 320;

// The optional capability keys that turn a feature bit on or off.
auralis_status read_feature_flags(const gguf_context* meta, GraniteModel& model) {
    bool words = false;
    if (auto s = gguf_opt_bool(meta, "stt.capability.word_timestamps", kLogPrefix, false, words); s) return s;
    // granite_set_caps has already announced word timestamps, so a file without this key, or with
    // it false, has them withdrawn here.
    if (!words) model.caps.timestamps = AURALIS_TIMESTAMPS_NONE;
    const struct {
        const char* key;
        uint64_t bit;
    } flags[] = {{"stt.capability.speaker_diarization", AURALIS_FEATURE_DIARIZATION},
                 {"stt.capability.vocabulary", AURALIS_FEATURE_VOCABULARY},
                 {"stt.capability.transcript_prefix", AURALIS_FEATURE_TRANSCRIPT_PREFIX}};
    for (const auto& [key, bit] : flags) {
        bool on = false;
        if (auto s = gguf_opt_bool(meta, key, kLogPrefix, false, on); s) return s;
        // The bit is cleared as well as set, so an absent key switches off a feature that the
        // defaults may have turned on.
        model.features = on ? (model.features | bit) : (model.features & ~bit);
    }
    return AURALIS_STATUS_OK;
}

auralis_status take_tokenizer_ids(GraniteModel& model) {
    GraniteHparams& h = model.hparams;
    h.n_tokenizer_tokens = int32_t(model.vocabulary.tokens.size());
    h.bos_id = model.vocabulary.bos_id;
    h.eos_id = model.vocabulary.eos_id;
    h.pad_id = model.special.pad;
    // A token id is an index into the decoder's vocabulary, so the two sizes must agree exactly.
    if (h.n_tokenizer_tokens != h.decoder.vocab_size) {
        engine_log(kLogError, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kLogPrefix, h.n_tokenizer_tokens,
                   h.decoder.vocab_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (h.eos_id < 0) {
        engine_log(kLogError, "%s: tokenizer has no eos_token_id", kLogPrefix);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status build_frontend(GraniteModel& model, const ModelFile& file) {
    const FrontendHparams& f = model.hparams.frontend;
    MelFrontendConfig config = mel_config_from_keys(f);
    if (auto s = read_optional_mel_tables(file, kLogPrefix, config); s) return s;
    model.frontend = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

auralis_status pack_decoder_gate_up(GraniteModel& model) {
    std::vector<GateUpEntry> entries;
    for (GraniteDecoderBlockWeights& block : model.weights.decoder_blocks) {
        // The loop variable must be a reference: the entry keeps the address of the block's packed
        // tensor pointer, which has to be the one inside model.weights.
        entries.push_back({block.ffn_gate_weight, block.ffn_up_weight, &block.ffn_gate_up_weight});
    }
    const DecoderHparams& d = model.hparams.decoder;
    return pack_gate_up(model.devices.primary, d.hidden_size, d.intermediate_size, entries, model.gate_up, kLogPrefix);
}

// The order carries dependencies: the special tokens need the vocabulary, the limits need the
// hyper-parameters, and take_tokenizer_ids needs both the pad id and the decoder's vocab_size.
auralis_status load_text_side(GraniteModel& model, const ModelFile& file) {
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    if (auto s = model.vocabulary.load(file.gguf); s) return s;
    gguf_get_str(file.gguf, "tokenizer.chat_template", model.chat_template);  // any other type: none
    if (auto s = granite_special_tokens(model.vocabulary, model.special); s) return s;
    if (auto s = granite_hparams(file.gguf, model.hparams); s) return s;
    granite_set_limits(model);
    return take_tokenizer_ids(model);
}

auralis_status load_into(GraniteModel& model, const ModelFile& file, const auralis_model_params& params) {
    model.ops = &granite_speech_ops;
    model.variant = file.variant.empty() ? kDefaultVariant : file.variant;
    model.backend_name.clear();
    // The defaults must be in place before the two readers below, which adjust them from the
    // file's keys.
    granite_set_caps(model);
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_feature_flags(file.gguf, model); s) return s;
    if (auto s = load_text_side(model, file); s) return s;
    if (auto s = build_frontend(model, file); s) return s;
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, kLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = granite_weights(model.weight_ctx, model.hparams, model.weights); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, kLogPrefix, model.devices,
                                     model.storage);
        s) {
        return s;
    }
    // Folding works on the weights' values, so it follows their placement. The folded tensors get
    // a context and buffer of their own, apart from the model's weights.
    if (auto s =
            fold_granite_batch_norms(model.devices.backends.back(), model.hparams.encoder.conv_inner(),
                                     model.weights.encoder_blocks, kLogPrefix, &model.fold_ctx, &model.fold_buffer);
        s) {
        return s;
    }
    return pack_decoder_gate_up(model);
}

}  // namespace

// Buffers go before the backends that made them, so the devices are released last.
GraniteModel::~GraniteModel() noexcept(false) {
    guarded_buffer_free(fold_buffer);
    if (fold_ctx != nullptr) ggml_free(fold_ctx);
    ctx_buffer_free(gate_up);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    release_mapped_weights(&storage);
    free_device_backends(&devices);
}

void granite_set_caps(GraniteModel& model) {
    model_caps_defaults(&model);
    model.caps.timestamps = AURALIS_TIMESTAMPS_WORD;
    model.caps.translate = true;
}

auralis_status granite_special_tokens(const Tokenizer& vocabulary, SpecialTokens& ids) {
    const struct {
        const char* piece;
        int32_t* id;
        bool required;
    } pieces[] = {{"<|audio|>", &ids.audio, true},
                  {"<|end_of_text|>", &ids.end_of_text, true},
                  {"<|pad|>", &ids.pad, true},
                  {"<|start_of_role|>", &ids.start_of_role, false},
                  {"<|end_of_role|>", &ids.end_of_role, false}};
    for (const auto& [piece, id, required] : pieces) {
        *id = vocabulary.token_id(piece);
        // An absent optional piece keeps its negative id and loading goes on.
        if (*id < 0 && required) {
            engine_log(kLogError, "%s: tokenizer missing required piece \"%s\"", kLogPrefix, piece);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALIS_STATUS_OK;
}

void granite_set_limits(GraniteModel& model) {
    const GraniteHparams& h = model.hparams;
    const int64_t window = h.window_size, hop = h.frontend.hop_length, rate = h.frontend.sample_rate;
    const int64_t positions = h.decoder.max_position_embeddings;
    // The guard keeps queries_per_window() from dividing by zero when the hyper-parameters have
    // not been filled in.
    const int64_t queries = h.window_size > 0 && h.downsample_rate > 0 ? h.queries_per_window() : kQueriesPerWindow;
    model.caps.max_audio_ms = 0;
    // Leaves max_audio_ms at 0 and the context budget untouched when a factor is missing.
    if (queries < 1 || window <= 0 || hop <= 0 || rate <= 0 || positions <= 0) return;
    if (positions > kNonAudioPositions) {
        // An encoder frame is two hops long, hence 2000 for milliseconds. With 4096 positions, 3
        // queries, hop 160, window 15 and rate 16000, (4096 − 320) / 3 gives 1258 whole windows,
        // and 1258 × 160 × 15 × 2000 / 16000 is 377400 ms.
        const int64_t samples = saturating_product({(positions - kNonAudioPositions) / queries, hop, window, 2000});
        model.caps.max_audio_ms = samples / rate;
    }
    ContextBudget& b = model.context_budget;
    b.present = true;
    b.context_tokens = h.decoder.max_position_embeddings;
    b.prompt_tokens = kPromptReserveTokens;
    b.generation_reserve = kGenerationReserveTokens;
    // This is the audio time behind one decoder position: with the same numbers, 15 / 3 × 2 × 160
    // × 1000 / 16000 = 100 ms.
    b.ms_per_frame = double(window / queries) * 2.0 * double(hop) * 1000.0 / double(rate);
    // The final 2 counts keys and values, which are cached separately for each layer.
    b.kv_elements_per_token = saturating_product({h.decoder.head_dim, h.decoder.n_kv_heads, h.decoder.n_layers, 2});
}

GraniteSession::~GraniteSession() noexcept(false) {
    kv_cache_free(kv);
    kv_cache_free(kv_batched.cache);
}

}  // namespace granite

auralis_status granite_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    return load_model_object<granite::GraniteModel>(file, params, out, granite::load_into);
}

auralis_status granite_init_context(auralis_model* model, const auralis_session_params* params, auralis_session** out) {
    using granite::GraniteSession;
    return new_session<GraniteSession>(model, &granite_speech_ops, params, out, [](GraniteSession& session) {
        // Both flags arrive with their member defaults, false for the encoder and true for the
        // decoder.
        flash_attn_choice(&session.flash_enc, nullptr);
        flash_attn_choice(&session.flash_dec, nullptr);
        return AURALIS_STATUS_OK;
    });
}

}  // namespace auralis
