/*
 * Fills the hyper-parameters from the file's metadata and refuses a model whose values do not fit
 * together. The tables pair each key with the address of its field and, where given, a range, so
 * one read both stores and range-checks the values. The check functions then compare fields with
 * one another, which a single key's range cannot do. Reading has to come first, since the checks
 * divide by head counts and multiply sizes on the strength of those ranges. The first failing
 * status ends the sequence and is returned unchanged.
 */
#include "arch/granite_speech/granite_speech_hparams.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/gguf_readers.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::granite {

namespace {

// An entry of cat_hidden_layers: the output after that many blocks, checked
// against the blocks once they are read.
constexpr ValueRange kBlockOutput{0.0, double(kMaxMetadataCount), "a block output"};
// The upper bound is the largest int32_t, which a double holds exactly. Zero is let through, and
// granite_set_limits then sets no audio limit and no context budget.
constexpr ValueRange kPositions{0.0, 2147483647.0, "a position count"};
// Zero is within this range although the projector cannot work with it; check_geometry refuses it
// before it divides.
constexpr ValueRange kWindowing{0.0, 2147483647.0, "a window or rate"};

// The rows point into e, so e must stay in place until the table has been read. The list of
// captured blocks is optional and defaults to what the field already holds, empty in a fresh
// struct.
std::vector<RangedKey> encoder_table(EncoderHparams& e) {
    const std::string k = "stt.granite.encoder.";
    return {
        {k + "n_layers", &e.n_layers, kPositiveCount},
        {k + "hidden", &e.hidden, kSize},
        {k + "n_heads", &e.n_heads, kPositiveCount},
        {k + "head_dim", &e.head_dim, kSize},
        {k + "input_dim", &e.input_dim, kSize},
        {k + "output_dim", &e.output_dim, kSize},
        {k + "feedforward_mult", &e.feedforward_mult, kFactor},
        {k + "conv_kernel_size", &e.conv_kernel_size, kSize},
        {k + "conv_expansion", &e.conv_expansion, kFactor},
        {k + "max_pos_emb", &e.max_pos_emb, kSize},
        {k + "context_size", &e.context_size, kSize},
        {k + "cat_hidden_layers", optional(&e.cat_hidden_layers, e.cat_hidden_layers), kBlockOutput},
    };
}

// The two string keys carry no range; check_projector compares them with the one value supported
// for each. A cross_attn_frequency within its range has no further effect in the checks here.
std::vector<RangedKey> projector_table(ProjectorHparams& p) {
    const std::string k = "stt.granite.projector.";
    return {
        {k + "n_layers", &p.n_layers, kPositiveCount},
        {k + "hidden", &p.hidden, kSize},
        {k + "intermediate", &p.intermediate, kSize},
        {k + "n_heads", &p.n_heads, kPositiveCount},
        {k + "encoder_hidden_size", &p.encoder_hidden_size, kSize},
        {k + "cross_attn_frequency", &p.cross_attn_frequency, kCount},
        {k + "hidden_act", &p.hidden_act},
        {k + "layer_norm_eps", &p.layer_norm_eps, kEpsilon},
        {k + "max_pos_emb", &p.max_pos_emb, kOptionalSize},
        {k + "position_embedding_type", &p.position_embedding_type},
    };
}

// The four multipliers are only held to kFinite here, and their sign is tested in check_decoder. A
// file without tie_word_embeddings counts as untied. The vocabulary size is compared with the
// tokenizer's token count later, in take_tokenizer_ids.
std::vector<RangedKey> decoder_table(DecoderHparams& d) {
    const std::string k = "stt.granite.decoder.";
    return {
        {k + "n_layers", &d.n_layers, kPositiveCount},
        {k + "hidden_size", &d.hidden_size, kSize},
        {k + "intermediate_size", &d.intermediate_size, kSize},
        {k + "n_heads", &d.n_heads, kPositiveCount},
        {k + "n_kv_heads", &d.n_kv_heads, kPositiveCount},
        {k + "head_dim", &d.head_dim, kSize},
        {k + "hidden_act", &d.hidden_act},
        {k + "rms_norm_eps", &d.rms_norm_eps, kEpsilon},
        {k + "rope_theta", &d.rope_theta, kPositiveReal},
        // The context bounds the runs, which size their caches by what they
        // hold; every limit computed from it saturates.
        {k + "max_position_embeddings", &d.max_position_embeddings, kPositions},
        {k + "tie_word_embeddings", optional(&d.tie_word_embeddings, false)},
        {k + "vocab_size", &d.vocab_size, kOptionalSize},
        {k + "embedding_multiplier", &d.embedding_multiplier, kFinite},
        {k + "logits_scaling", &d.logits_scaling, kFinite},
        {k + "attention_multiplier", &d.attention_multiplier, kFinite},
        {k + "residual_multiplier", &d.residual_multiplier, kFinite},
    };
}

auralis_status read_frontend(const gguf_context* ctx, FrontendHparams& f) {
    using enum FrontendKey;
    // Only the padding mode, the mel norm and the centring have fallbacks; the other keys listed
    // must be in the file. A missing mel norm becomes "htk", the one value check_frontend accepts,
    // so such a file passes that test.
    const FrontendKeyRules rules = {
        required_key(kType),
        required_key(kNumMels, kOptionalSize),
        required_key(kSampleRate, kOptionalSize),
        required_key(kNFft, kOptionalSize),
        required_key(kWinLength, kOptionalSize),
        required_key(kHopLength, kOptionalSize),
        required_key(kWindow),
        required_key(kNormalize),
        required_key(kDither),
        required_key(kPreEmphasis),
        required_key(kFMin),
        required_key(kFMax),
        optional_key(kPadMode, "reflect"),
        optional_key(kMelNorm, "htk"),
        optional_key(kCenter, true),
    };
    return read_frontend_keys(ctx, kLogPrefix, rules, f);
}

// Joins the tables into one list whose order is the order of reading, and so decides which bad key
// is reported when several are wrong. The rows write straight into hp, which must outlive the
// list.
std::vector<RangedKey> key_table(GraniteHparams& hp) {
    return joined_tables({
        {{"stt.variant", optional(&hp.variant, "")}},
        encoder_table(hp.encoder),
        projector_table(hp.projector),
        decoder_table(hp.decoder),
        {
            {"stt.granite.audio_token_id", &hp.audio_token_id, kTokenId},
            // The window and the rate must give the projector's learned
            // queries (check_geometry), and every limit computed from them
            // saturates.
            {"stt.granite.downsample_rate", &hp.downsample_rate, kWindowing},
            {"stt.granite.window_size", &hp.window_size, kWindowing},
        },
    });
}

// Every entry names the output after that many blocks, at most once.
auralis_status check_cat_layers(const EncoderHparams& e) {
    std::vector<int32_t> seen;
    for (int32_t layer : e.cat_hidden_layers) {
        // With 16 blocks the entries may run from 1 to 15. Entry 16 would be the last block's
        // output, which is already part of the concatenation.
        if (layer < 0 || layer >= e.n_layers) {
            return refuse_model_file(kLogPrefix, "cat_hidden_layers entry %d out of range [0, %d)", layer, e.n_layers);
        }
        // Zero passes the range test above, so it is refused separately, with a message that
        // explains how entries are counted.
        if (layer == 0)
            return refuse_model_file(kLogPrefix,
                                     "cat_hidden_layers entry 0 names no block output (entries count from 1)");
        // A repeat would put the same output into the concatenation twice. Since repeats end the
        // check, seen never holds more than n_layers − 1 entries and a linear search is enough.
        if (std::find(seen.begin(), seen.end(), layer) != seen.end()) {
            return refuse_model_file(kLogPrefix, "cat_hidden_layers entry %d is repeated", layer);
        }
        seen.push_back(layer);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_encoder(const GraniteHparams& hp) {
    const EncoderHparams& e = hp.encoder;
    // The product is formed in 64 bits, so large values from a file cannot wrap round to a
    // matching hidden size. Eight heads of 128 need a hidden size of 1024.
    if (int64_t(e.n_heads) * e.head_dim != e.hidden) {
        return refuse_model_file(kLogPrefix, "encoder n_heads * head_dim (%d * %d) != hidden (%d)", e.n_heads,
                                 e.head_dim, e.hidden);
    }
    // The encoder graph takes 2c − 1 position rows for attention blocks of c frames, so the block
    // length is held to the position count the model declares.
    if (e.context_size > e.max_pos_emb) {
        return refuse_model_file(kLogPrefix, "context_size (%d) > max_pos_emb (%d)", e.context_size, e.max_pos_emb);
    }
    // The projector reads the last block's output joined with the captured ones. With a hidden
    // size of 1024 and one captured block the width must be 1024 × (1 + 1) = 2048.
    const int64_t n_cat = int64_t(e.cat_hidden_layers.size()), width = int64_t(e.hidden) * (1 + n_cat);
    if (hp.projector.encoder_hidden_size != width) {
        return refuse_model_file(
            kLogPrefix,
            "prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %lld) = %lld",
            hp.projector.encoder_hidden_size, e.hidden, (long long)n_cat, (long long)width);
    }
    // The width test above counts entries without looking at them. A list of 3 and 3 with a
    // matching width of 3 × hidden gets past it and is refused only here.
    return check_cat_layers(e);
}

auralis_status check_projector(const ProjectorHparams& p) {
    // There is no head_dim key for the projector, so the width per head has to come out of this
    // division without remainder: 1024 over 16 heads gives 64. The remainder needs a nonzero
    // n_heads, which the key's range must have settled.
    if (p.hidden % p.n_heads != 0) {
        return refuse_model_file(kLogPrefix, "projector hidden (%d) not divisible by n_heads (%d)", p.hidden,
                                 p.n_heads);
    }
    // The names are compared exactly, so another spelling or letter case is refused as
    // unsupported.
    if (p.hidden_act != "gelu")
        return refuse_model_file(kLogPrefix, "unsupported projector hidden_act \"%s\" (only gelu)",
                                 p.hidden_act.c_str());
    if (p.position_embedding_type != "absolute") {
        return refuse_model_file(kLogPrefix, "unsupported projector position_embedding_type \"%s\" (only absolute)",
                                 p.position_embedding_type.c_str());
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_decoder(const DecoderHparams& d) {
    // Each key/value head serves an equal group of query heads: 32 query heads over 8 key/value
    // heads make groups of 4, while 32 over 5 cannot be split evenly.
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_model_file(kLogPrefix, "dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads,
                                 d.n_kv_heads);
    }
    // Here head_dim is a key of its own, so it can contradict the hidden size and is compared with
    // it rather than derived.
    if (int64_t(d.n_heads) * d.head_dim != d.hidden_size) {
        return refuse_model_file(kLogPrefix, "dec n_heads * head_dim (%d * %d) != hidden (%d)", d.n_heads, d.head_dim,
                                 d.hidden_size);
    }
    // Both spellings name the same function, x times the sigmoid of x.
    if (d.hidden_act != "silu" && d.hidden_act != "swish") {
        return refuse_model_file(kLogPrefix, "unsupported decoder hidden_act \"%s\" (only silu/swish)",
                                 d.hidden_act.c_str());
    }
    // Written so that NaN fails too.
    if (!(d.embedding_multiplier > 0.0f) || !(d.logits_scaling > 0.0f) || !(d.attention_multiplier > 0.0f) ||
        !(d.residual_multiplier > 0.0f)) {
        return refuse_model_file(kLogPrefix,
                                 "decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                                 double(d.embedding_multiplier), double(d.logits_scaling),
                                 double(d.attention_multiplier), double(d.residual_multiplier));
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend(const FrontendHparams& f) {
    // The helper's status is passed on as it is, and a refused rate hides any later mismatch in
    // the frontend keys.
    if (auto s = check_sample_rate(kLogPrefix, f.sample_rate); s) return s;
    if (f.type != "mel") return refuse_model_file(kLogPrefix, "unsupported frontend type \"%s\"", f.type.c_str());
    if (f.normalize != "per_utterance") {
        return refuse_model_file(kLogPrefix, "unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                                 f.normalize.c_str());
    }
    if (f.mel_norm != "htk")
        return refuse_model_file(kLogPrefix, "unsupported frontend mel_norm \"%s\" (only \"htk\")", f.mel_norm.c_str());
    return AURALIS_STATUS_OK;
}

// What the graphs need beyond the checks above: an odd kernel keeps the
// convolution's length, the stacked features fill the encoder's input, and
// the projector's windows give one embedding per learned query.
auralis_status check_geometry(const GraniteHparams& hp) {
    const EncoderHparams& e = hp.encoder;
    if (e.conv_kernel_size % 2 == 0) {
        return refuse_model_file(kLogPrefix, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                                 e.conv_kernel_size);
    }
    // Two neighbouring mel frames are stacked into one encoder frame, so 80 mel bands need an
    // input width of 160.
    if (int64_t(e.input_dim) != 2 * int64_t(hp.frontend.num_mels)) {
        return refuse_model_file(kLogPrefix,
                                 "encoder input_dim (%d) != 2 x num_mels (%d): two stacked frames must fill it",
                                 e.input_dim, hp.frontend.num_mels);
    }
    // Has to stay ahead of the next test, where a downsample_rate of zero would be an integer
    // division by zero.
    if (hp.window_size < 1 || hp.downsample_rate < 1) {
        return refuse_model_file(kLogPrefix, "window_size (%d) and downsample_rate (%d) must be positive",
                                 hp.window_size, hp.downsample_rate);
    }
    // The division drops the remainder: 15 / 5 gives 3, and 17 / 5 also gives 3. Once this passes,
    // queries_per_window() equals kQueriesPerWindow for the loaded model.
    if (hp.window_size / hp.downsample_rate != kQueriesPerWindow) {
        return refuse_model_file(kLogPrefix,
                                 "window_size / downsample_rate (%d / %d) must be %d, the projector's learned queries",
                                 hp.window_size, hp.downsample_rate, kQueriesPerWindow);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// On failure hp keeps whatever was read up to then, so it is usable only after AURALIS_STATUS_OK.
// The token count and the bos, eos and pad ids are not touched here; the loader fills them from
// the tokenizer afterwards.
auralis_status granite_hparams(const gguf_context* ctx, GraniteHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, kLogPrefix, key_table(hp)); s) return s;
    if (auto s = read_frontend(ctx, hp.frontend); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    if (auto s = check_projector(hp.projector); s) return s;
    if (auto s = check_decoder(hp.decoder); s) return s;
    if (auto s = check_frontend(hp.frontend); s) return s;
    return check_geometry(hp);
}

}  // namespace auralis::granite
