#include "arch/granite_nar/granite_nar_hparams.h"

#include "base/gguf_readers.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::granite_nar {

namespace {

constexpr const char* kTag = kLogPrefix;

auralis_status read_encoder(const gguf_context* ctx, GraniteNarHparams& hp) {
    // The pooling window pads the encoder's frames to a multiple of itself.
    constexpr ValueRange kPoolWindow{0.0, 4096.0, "a pooling window"};
    if (auto s = read_ranged_keys(ctx, kTag,
                                  {{"stt.granite_nar.encoder.n_layers", &hp.enc_n_layers, kCount},
                                   {"stt.granite_nar.encoder.hidden", &hp.enc_hidden, kOptionalSize},
                                   {"stt.granite_nar.encoder.n_heads", &hp.enc_n_heads, kCount},
                                   {"stt.granite_nar.encoder.head_dim", &hp.enc_head_dim, kOptionalSize},
                                   {"stt.granite_nar.encoder.input_dim", &hp.enc_input_dim, kOptionalSize},
                                   {"stt.granite_nar.encoder.output_dim", &hp.enc_output_dim, kOptionalSize},
                                   {"stt.granite_nar.encoder.bpe_output_dim", &hp.bpe_output_dim, kOptionalSize},
                                   {"stt.granite_nar.encoder.bpe_pool_window", &hp.bpe_pool_window, kPoolWindow}});
        s) {
        return s;
    }
    if (auto s =
            read_ranged_keys(ctx, kTag,
                             {// Optional and silent: any other type than u32 leaves the blank at 0.
                              {"stt.granite_nar.encoder.bpe_blank_id", Optional<int32_t>{&hp.bpe_blank_id, 0, true},
                               kOptionalTokenId, Stored::kUnsignedBits},
                              {"stt.granite_nar.encoder.self_cond_layer", &hp.self_cond_layer, kCount},
                              {"stt.granite_nar.encoder.feedforward_mult", &hp.feedforward_mult, kCount},
                              {"stt.granite_nar.encoder.conv_kernel_size", &hp.conv_kernel_size, kCount},
                              {"stt.granite_nar.encoder.conv_expansion", &hp.conv_expansion, kCount},
                              {"stt.granite_nar.encoder.max_pos_emb", &hp.max_pos_emb, kOptionalSize},
                              {"stt.granite_nar.encoder.context_size", &hp.context_size, kCount}});
        s) {
        return s;
    }
    const int32_t got = gguf_get_i32_array(ctx, "stt.granite_nar.encoder.layer_indices", hp.layer_indices);
    if (got == kGgufWrongType) return refuse_model_file(kTag, "encoder.layer_indices wrong type");
    if (got != kGgufRead) hp.layer_indices = {-1};
    // Encoder layers counted from the end as well: -1 is the last.
    constexpr ValueRange kLayerIndex{-double(kMaxMetadataCount), double(kMaxMetadataCount), "a layer index"};
    return check_elements(kTag, "stt.granite_nar.encoder.layer_indices", hp.layer_indices, kLayerIndex);
}

auralis_status read_projector(const gguf_context* ctx, GraniteNarHparams& hp) {
    if (auto s = read_ranged_keys(ctx, kTag,
                                  {{"stt.granite_nar.projector.n_layers", &hp.prj_n_layers, kCount},
                                   {"stt.granite_nar.projector.hidden", &hp.prj_hidden, kOptionalSize},
                                   {"stt.granite_nar.projector.mlp_ratio", &hp.prj_mlp_ratio, kCount},
                                   {"stt.granite_nar.projector.n_heads", &hp.prj_n_heads, kCount},
                                   {"stt.granite_nar.projector.encoder_dim", &hp.prj_encoder_dim, kOptionalSize},
                                   {"stt.granite_nar.projector.num_encoder_layers", &hp.prj_num_encoder_layers, kCount},
                                   {"stt.granite_nar.projector.block_size", &hp.prj_block_size, kCount},
                                   {"stt.granite_nar.projector.downsample_rate", &hp.prj_downsample_rate, kCount},
                                   {"stt.granite_nar.projector.llm_dim", &hp.prj_llm_dim, kOptionalSize}});
        s) {
        return s;
    }
    if (auto s =
            read_ranged_keys(ctx, kTag, {{"stt.granite_nar.projector.layernorm_eps", &hp.prj_layernorm_eps, kEpsilon}});
        s) {
        return s;
    }
    if (auto s = gguf_opt_bool(ctx, "stt.granite_nar.projector.attn_bias", kTag, true, hp.prj_attn_bias); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.granite_nar.projector.mlp_bias", kTag, true, hp.prj_mlp_bias); s) return s;
    return gguf_opt_bool(ctx, "stt.granite_nar.scale_projected_embeddings", kTag, true, hp.scale_projected_embeddings);
}

auralis_status read_text(const gguf_context* ctx, GraniteNarHparams& hp) {
    if (auto s = read_ranged_keys(ctx, kTag,
                                  {{"stt.granite_nar.text.n_layers", &hp.dec_n_layers, kCount},
                                   {"stt.granite_nar.text.hidden", &hp.dec_hidden, kOptionalSize},
                                   {"stt.granite_nar.text.intermediate", &hp.dec_intermediate, kOptionalSize},
                                   {"stt.granite_nar.text.n_heads", &hp.dec_n_heads, kCount},
                                   {"stt.granite_nar.text.n_kv_heads", &hp.dec_n_kv_heads, kCount},
                                   {"stt.granite_nar.text.head_dim", &hp.dec_head_dim, kOptionalSize}});
        s) {
        return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.granite_nar.text.hidden_act", kTag, hp.dec_hidden_act); s) return s;
    if (auto s = read_ranged_keys(ctx, kTag,
                                  {{"stt.granite_nar.text.rms_norm_eps", &hp.dec_rms_norm_eps, kEpsilon},
                                   {"stt.granite_nar.text.rope_theta", &hp.dec_rope_theta, kPositiveReal}});
        s) {
        return s;
    }
    if (auto s =
            read_ranged_keys(ctx, kTag,
                             {{"stt.granite_nar.text.max_position_embeddings", &hp.dec_max_pos, kOptionalSize},
                              {"stt.granite_nar.text.tie_word_embeddings", optional(&hp.dec_tie_word_embeddings, true)},
                              {"stt.granite_nar.text.vocab_size", &hp.dec_vocab_size, kOptionalSize},
                              {"stt.granite_nar.text.embedding_multiplier", &hp.dec_embedding_multiplier, kFinite},
                              {"stt.granite_nar.text.logits_scaling", &hp.dec_logits_scaling, kFinite},
                              {"stt.granite_nar.text.attention_multiplier", &hp.dec_attention_multiplier, kFinite},
                              {"stt.granite_nar.text.residual_multiplier", &hp.dec_residual_multiplier, kFinite}});
        s) {
        return s;
    }
    return read_ranged_keys(ctx, kTag,
                            {{"stt.granite_nar.text.bos_id", &hp.dec_bos_id, kOptionalSize},
                             {"stt.granite_nar.text.eos_id", &hp.dec_eos_id, kOptionalSize},
                             {"stt.granite_nar.text.pad_id", &hp.dec_pad_id, kOptionalSize}});
}

auralis_status read_frontend(const gguf_context* ctx, GraniteNarHparams& hp) {
    using enum FrontendKey;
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
    if (gguf_get_str_array(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == kGgufWrongType)
        return refuse_model_file(kTag, "ctc_chars wrong type");
    return AURALIS_STATUS_OK;
}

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
    if (int64_t(hp.enc_input_dim) != 2 * int64_t(hp.fe_num_mels)) {
        return refuse_model_file(kTag, "enc_input_dim (%d) != 2 x fe_num_mels (%d)", hp.enc_input_dim, hp.fe_num_mels);
    }
    if (hp.enc_hidden != hp.prj_encoder_dim) {
        return refuse_model_file(kTag, "enc_hidden (%d) != prj_encoder_dim (%d)", hp.enc_hidden, hp.prj_encoder_dim);
    }
    if (hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 || hp.enc_output_dim <= 0 ||
        hp.feedforward_mult <= 0 || hp.conv_expansion <= 0 || hp.max_pos_emb <= 0 || hp.context_size <= 0 ||
        hp.conv_kernel_size <= 0) {
        return refuse_model_file(kTag,
                                 "encoder sizes must be positive (hidden=%d n_heads=%d head_dim=%d output_dim=%d "
                                 "feedforward_mult=%d conv_expansion=%d max_pos_emb=%d context_size=%d "
                                 "conv_kernel_size=%d)",
                                 hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_output_dim, hp.feedforward_mult,
                                 hp.conv_expansion, hp.max_pos_emb, hp.context_size, hp.conv_kernel_size);
    }
    if (hp.conv_kernel_size % 2 == 0) {
        return refuse_model_file(kTag, "conv_kernel_size %d is even; SAME padding requires an odd kernel",
                                 hp.conv_kernel_size);
    }
    if (hp.context_size > hp.max_pos_emb)
        return refuse_model_file(kTag, "context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
    return AURALIS_STATUS_OK;
}

// The projector divides by the block and the rate, and the text model groups
// its query heads over the key/value heads.
auralis_status check_projector_and_text(const GraniteNarHparams& hp) {
    if (hp.prj_block_size < 1 || hp.prj_downsample_rate < 1 || hp.prj_downsample_rate > hp.prj_block_size) {
        return refuse_model_file(kTag,
                                 "projector block_size (%d) and downsample_rate (%d) must satisfy 1 <= rate <= block",
                                 hp.prj_block_size, hp.prj_downsample_rate);
    }
    if (hp.prj_hidden <= 0 || hp.prj_mlp_ratio <= 0 || hp.prj_n_heads <= 0) {
        return refuse_model_file(kTag, "projector sizes must be positive (hidden=%d mlp_ratio=%d n_heads=%d)",
                                 hp.prj_hidden, hp.prj_mlp_ratio, hp.prj_n_heads);
    }
    if (hp.dec_hidden <= 0 || hp.dec_intermediate <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
        hp.dec_head_dim <= 0 || hp.dec_vocab_size <= 0) {
        return refuse_model_file(kTag,
                                 "text sizes must be positive (hidden=%d intermediate=%d n_heads=%d n_kv_heads=%d "
                                 "head_dim=%d vocab_size=%d)",
                                 hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.dec_vocab_size);
    }
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return refuse_model_file(kTag, "dec_n_heads (%d) is not a multiple of dec_n_kv_heads (%d)", hp.dec_n_heads,
                                 hp.dec_n_kv_heads);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status granite_nar_hparams(const gguf_context* ctx, GraniteNarHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_encoder(ctx, hp); s) return s;
    if (auto s = read_projector(ctx, hp); s) return s;
    if (auto s = read_text(ctx, hp); s) return s;
    if (auto s = read_frontend(ctx, hp); s) return s;
    if (auto s = check_sample_rate(kTag, hp.fe_sample_rate); s) return s;
    if (auto s = check_counts(hp); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    return check_projector_and_text(hp);
}

auralis_status granite_nar_check_vocabulary(const GraniteNarHparams& hp) {
    if (hp.dec_eos_id >= hp.dec_vocab_size) {
        return refuse_model_file(kTag, "eos id (%d) is outside the %d-token embedding", hp.dec_eos_id,
                                 hp.dec_vocab_size);
    }
    if (hp.bpe_output_dim <= 0) return AURALIS_STATUS_OK;
    const int64_t classes_allowed = int64_t(hp.dec_vocab_size) + (hp.bpe_blank_id == 0 ? 1 : 0);
    if (hp.bpe_output_dim > classes_allowed) {
        return refuse_model_file(kTag, "bpe_output_dim (%d) exceeds the %lld classes the %d-token embedding holds",
                                 hp.bpe_output_dim, (long long)classes_allowed, hp.dec_vocab_size);
    }
    if (hp.bpe_blank_id >= hp.bpe_output_dim) {
        return refuse_model_file(kTag, "bpe_blank_id (%d) >= bpe_output_dim (%d)", hp.bpe_blank_id, hp.bpe_output_dim);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite_nar
