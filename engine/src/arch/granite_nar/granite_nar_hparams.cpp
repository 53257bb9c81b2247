/*
 * Reads the model's hyper-parameters from the GGUF metadata and refuses combinations that the
 * later stages could not work with. Three tables pair keys with fields and ranges and are read in
 * one pass; the front-end keys follow through the shared reader, and then the checks that compare
 * fields with one another. A failure returns at once, so the later checks can rely on the earlier
 * ones. The vocabulary check is a separate entry point because it needs the tokenizer's ids in
 * place of the file's.
 */
#include "arch/granite_nar/granite_nar_hparams.h"

#include <string>
#include <vector>

#include "base/gguf_readers.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::granite_nar {

namespace {

constexpr const char* kTag = kLogPrefix;

// The pooling window pads the encoder's frames to a multiple of itself.
constexpr ValueRange kPoolWindow{0.0, 4096.0, "a pooling window"};
// Encoder layers counted from the end as well: -1 is the last.
constexpr ValueRange kLayerIndex{-double(kMaxMetadataCount), double(kMaxMetadataCount), "a layer index"};

// The rows hold pointers into hp and nothing is read yet: the fields are written when the table is
// handed to read_ranged_keys(), so hp must outlive the table. A pooling window of 0 is within
// range and switches the BPE pooling off in the encoder graph. The fallback for layer_indices, −1,
// captures just the last block and so goes with a projector that declares one encoder layer.
std::vector<RangedKey> encoder_table(GraniteNarHparams& hp) {
    const std::string e = "stt.granite_nar.encoder.";
    return {
        {e + "n_layers", &hp.enc_n_layers, kCount},
        {e + "hidden", &hp.enc_hidden, kSize},
        {e + "n_heads", &hp.enc_n_heads, kPositiveCount},
        {e + "head_dim", &hp.enc_head_dim, kSize},
        {e + "input_dim", &hp.enc_input_dim, kSize},
        {e + "output_dim", &hp.enc_output_dim, kSize},
        {e + "bpe_output_dim", &hp.bpe_output_dim, kOptionalSize},
        {e + "bpe_pool_window", &hp.bpe_pool_window, kPoolWindow},
        // Optional and silent: any other type than u32 leaves the blank at 0.
        {e + "bpe_blank_id", Optional<int32_t>{&hp.bpe_blank_id, 0, true}, kOptionalTokenId, Stored::kUnsignedBits},
        {e + "self_cond_layer", &hp.self_cond_layer, kCount},
        {e + "feedforward_mult", &hp.feedforward_mult, kFactor},
        {e + "conv_kernel_size", &hp.conv_kernel_size, kSize},
        {e + "conv_expansion", &hp.conv_expansion, kFactor},
        {e + "max_pos_emb", &hp.max_pos_emb, kSize},
        {e + "context_size", &hp.context_size, kSize},
        {e + "layer_indices", optional(&hp.layer_indices, std::vector<int32_t>{-1}), kLayerIndex},
    };
}

// The last row is spelled out in full because its key lies outside the projector's prefix. Ranges
// here judge one value at a time; relations between fields are left to the checks below.
std::vector<RangedKey> projector_table(GraniteNarHparams& hp) {
    const std::string p = "stt.granite_nar.projector.";
    return {
        {p + "n_layers", &hp.prj_n_layers, kCount},
        {p + "hidden", &hp.prj_hidden, kSize},
        {p + "mlp_ratio", &hp.prj_mlp_ratio, kFactor},
        {p + "n_heads", &hp.prj_n_heads, kPositiveCount},
        {p + "encoder_dim", &hp.prj_encoder_dim, kSize},
        {p + "num_encoder_layers", &hp.prj_num_encoder_layers, kCount},
        // 1 <= rate <= block is checked below, with a line that names both.
        {p + "block_size", &hp.prj_block_size, kCount},
        {p + "downsample_rate", &hp.prj_downsample_rate, kCount},
        {p + "llm_dim", &hp.prj_llm_dim, kSize},
        {p + "layernorm_eps", &hp.prj_layernorm_eps, kEpsilon},
        {p + "attn_bias", optional(&hp.prj_attn_bias, true)},
        {p + "mlp_bias", optional(&hp.prj_mlp_bias, true)},
        {"stt.granite_nar.scale_projected_embeddings", optional(&hp.scale_projected_embeddings, true)},
    };
}

// The head counts have to be positive because check_projector_and_text() takes a remainder by
// dec_n_kv_heads. A max_position_embeddings of 0 means no known limit: the model then reports no
// maximum audio length and sets no context budget.
std::vector<RangedKey> text_table(GraniteNarHparams& hp) {
    const std::string t = "stt.granite_nar.text.";
    return {
        {t + "n_layers", &hp.dec_n_layers, kCount},
        {t + "hidden", &hp.dec_hidden, kSize},
        {t + "intermediate", &hp.dec_intermediate, kSize},
        {t + "n_heads", &hp.dec_n_heads, kPositiveCount},
        {t + "n_kv_heads", &hp.dec_n_kv_heads, kPositiveCount},
        {t + "head_dim", &hp.dec_head_dim, kSize},
        {t + "hidden_act", &hp.dec_hidden_act},
        {t + "rms_norm_eps", &hp.dec_rms_norm_eps, kEpsilon},
        {t + "rope_theta", &hp.dec_rope_theta, kPositiveReal},
        {t + "max_position_embeddings", &hp.dec_max_pos, kOptionalSize},
        {t + "tie_word_embeddings", optional(&hp.dec_tie_word_embeddings, true)},
        {t + "vocab_size", &hp.dec_vocab_size, kSize},
        {t + "embedding_multiplier", &hp.dec_embedding_multiplier, kFinite},
        {t + "logits_scaling", &hp.dec_logits_scaling, kFinite},
        {t + "attention_multiplier", &hp.dec_attention_multiplier, kFinite},
        {t + "residual_multiplier", &hp.dec_residual_multiplier, kFinite},
        {t + "bos_id", &hp.dec_bos_id, kTokenId},
        {t + "eos_id", &hp.dec_eos_id, kTokenId},
        {t + "pad_id", &hp.dec_pad_id, kTokenId},
    };
}

auralis_status read_frontend(const gguf_context* ctx, GraniteNarHparams& hp) {
    using enum FrontendKey;
    // The sizes are read leniently at this point; build_frontend() in the model loader refuses
    // values below 1 before any table is sized from them.
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules_checked_later(kOptionalSize),
        {
            required_key(kWindow),
            required_key(kNormalize),
            optional_key(kPadMode, "reflect"),
            optional_key(kMelNorm, "htk"),
        },
    });
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, kTag, rules, k); s) return s;
    hp.fe_type = k.type;
    hp.fe_sample_rate = k.sample_rate;
    hp.fe_num_mels = k.num_mels;
    hp.fe_n_fft = k.n_fft;
    hp.fe_win_length = k.win_length;
    hp.fe_hop_length = k.hop_length;
    hp.fe_window = k.window;
    hp.fe_normalize = k.normalize;
    hp.fe_pad_mode = k.pad_mode;
    hp.fe_mel_norm = k.mel_norm;
    // Only a wrong type is refused. A file without the list still loads.
    if (gguf_get_str_array(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == kGgufWrongType)
        return refuse_model_file(kTag, "ctc_chars wrong type");
    return AURALIS_STATUS_OK;
}

// The encoder joins one hidden-wide slice per captured layer, so the projector's layer count has
// to match the list: indices 4, 8, 12, −1 need a count of 4. Likewise the projector's output width
// has to be the text model's hidden width.
auralis_status check_counts(const GraniteNarHparams& hp) {
    if (int64_t(hp.prj_num_encoder_layers) != int64_t(hp.layer_indices.size())) {
        return refuse_model_file(kTag, "prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                                 hp.prj_num_encoder_layers, hp.layer_indices.size());
    }
    if (hp.dec_hidden != hp.prj_llm_dim)
        return refuse_model_file(kTag, "dec_hidden (%d) != prj_llm_dim (%d)", hp.dec_hidden, hp.prj_llm_dim);
    return AURALIS_STATUS_OK;
}

// The encoder's geometry: the stacked input, the blocks' attention and
// convolution, and its hand-over to the projector.
auralis_status check_encoder(const GraniteNarHparams& hp) {
    // Each encoder frame stacks two mel frames, so 80 mel bands need an input width of 160. The
    // doubling is done in 64 bits so that a large band count cannot overflow.
    if (int64_t(hp.enc_input_dim) != 2 * int64_t(hp.fe_num_mels)) {
        return refuse_model_file(kTag, "enc_input_dim (%d) != 2 x fe_num_mels (%d)", hp.enc_input_dim, hp.fe_num_mels);
    }
    if (hp.enc_hidden != hp.prj_encoder_dim) {
        return refuse_model_file(kTag, "enc_hidden (%d) != prj_encoder_dim (%d)", hp.enc_hidden, hp.prj_encoder_dim);
    }
    // An odd kernel pads both sides alike, 7 and 7 for a kernel of 15, and so keeps the frame
    // count.
    if (hp.conv_kernel_size % 2 == 0) {
        return refuse_model_file(kTag, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                                 hp.conv_kernel_size);
    }
    // Frames of one attention block lie at most context_size − 1 apart, so this bound keeps their
    // offsets within max_pos_emb.
    if (hp.context_size > hp.max_pos_emb)
        return refuse_model_file(kTag, "context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
    return AURALIS_STATUS_OK;
}

// The projector divides by the block and the rate, and the text model groups
// its query heads over the key/value heads.
auralis_status check_projector_and_text(const GraniteNarHparams& hp) {
    // Guarantees that queries_per_window() neither divides by zero nor returns 0. A block of 15 at
    // rate 5 gives 3 queries; a rate of 16 would give none.
    if (hp.prj_block_size < 1 || hp.prj_downsample_rate < 1 || hp.prj_downsample_rate > hp.prj_block_size) {
        return refuse_model_file(kTag,
                                 "projector block_size (%d) and downsample_rate (%d) must satisfy 1 <= rate <= block",
                                 hp.prj_block_size, hp.prj_downsample_rate);
    }
    // Each key/value head serves an equal group of query heads, for example 16 over 4 in groups of
    // 4; a remainder would leave heads without a group.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return refuse_model_file(kTag, "dec_n_heads (%d) is not a multiple of dec_n_kv_heads (%d)", hp.dec_n_heads,
                                 hp.dec_n_kv_heads);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// The order matters: check_encoder() compares the encoder's input width with the mel count, so the
// front-end keys must be read before it. After a failure hp may be partly filled and should be
// discarded.
auralis_status granite_nar_hparams(const gguf_context* ctx, GraniteNarHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, kTag, joined_tables({encoder_table(hp), projector_table(hp), text_table(hp)}));
        s) {
        return s;
    }
    if (auto s = read_frontend(ctx, hp); s) return s;
    if (auto s = check_sample_rate(kTag, hp.fe_sample_rate); s) return s;
    if (auto s = check_counts(hp); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    return check_projector_and_text(hp);
}

// Call it after the tokenizer's ids have been adopted. Just the upper bound of the end id is
// tested here; the loader refuses a negative one beforehand.
auralis_status granite_nar_check_vocabulary(const GraniteNarHparams& hp) {
    if (hp.dec_eos_id >= hp.dec_vocab_size) {
        return refuse_model_file(kTag, "eos id (%d) is outside the %d-token embedding", hp.dec_eos_id,
                                 hp.dec_vocab_size);
    }
    // Without a BPE head there are no hypothesis ids to bound.
    if (hp.bpe_output_dim <= 0) return AURALIS_STATUS_OK;
    // A blank at class 0 shifts the tokens up by one, so the head may have one class more than the
    // embedding has rows. With 1000 tokens, class 1000 is token 999 and 1001 classes fit; with the
    // blank elsewhere classes are token ids and the limit is 1000.
    const int64_t classes_allowed = int64_t(hp.dec_vocab_size) + (hp.bpe_blank_id == 0 ? 1 : 0);
    if (hp.bpe_output_dim > classes_allowed) {
        return refuse_model_file(kTag, "bpe_output_dim (%d) exceeds the %lld classes the %d-token embedding holds",
                                 hp.bpe_output_dim, (long long)classes_allowed, hp.dec_vocab_size);
    }
    // The argmax can only name classes below bpe_output_dim, so a blank beyond them would never be
    // predicted.
    if (hp.bpe_blank_id >= hp.bpe_output_dim) {
        return refuse_model_file(kTag, "bpe_blank_id (%d) >= bpe_output_dim (%d)", hp.bpe_blank_id, hp.bpe_output_dim);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite_nar
