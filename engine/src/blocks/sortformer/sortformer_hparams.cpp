#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/sortformer/sortformer_net.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

auralis_status missing(const char* key) {
    engine_log(kLogError, "sortformer: missing KV %s", key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status wrong_type(const char* key) {
    engine_log(kLogError, "sortformer: KV %s has wrong type", key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

auralis_status outcome(int32_t read, const char* key) {
    if (read == kGgufAbsent) return missing(key);
    if (read == kGgufWrongType) return wrong_type(key);
    return AURALIS_STATUS_OK;
}

// The value is kept bit for bit: a stored 2^31 or more turns negative and is
// refused by the size checks afterwards.
auralis_status read_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t value = 0;
    if (auto s = outcome(gguf_get_u32(ctx, key, value), key); s) return s;
    out = static_cast<int32_t>(value);
    return AURALIS_STATUS_OK;
}

auralis_status read_str(const gguf_context* ctx, const char* key, std::string& out) {
    return outcome(gguf_get_str(ctx, key, out), key);
}

auralis_status read_f32(const gguf_context* ctx, const char* key, float& out) {
    return outcome(gguf_get_f32(ctx, key, out), key);
}

// Absent: false.
auralis_status read_optional_bool(const gguf_context* ctx, const char* key, bool& out) {
    out = false;
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return AURALIS_STATUS_OK;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return wrong_type(key);
    out = gguf_get_val_bool(ctx, id);
    return AURALIS_STATUS_OK;
}

struct SizeRule {
    const char* key;
    int32_t value;
    bool may_be_zero;  // layer counts
};

auralis_status check_sizes(const SortformerHparams& h) {
    const SizeRule rules[] = {
        {"stt.sortformer.max_speakers", h.max_speakers, false},
        {"stt.sortformer.frame_hop", h.frame_hop, false},
        {"stt.sortformer.encoder.n_layers", h.n_layers, true},
        {"stt.sortformer.encoder.d_model", h.d_model, false},
        {"stt.sortformer.encoder.n_heads", h.n_heads, false},
        {"stt.sortformer.encoder.d_ff", h.d_ff, false},
        {"stt.sortformer.encoder.conv_kernel", h.conv_kernel, false},
        {"stt.sortformer.encoder.subsampling_factor", h.subsampling_factor, false},
        {"stt.sortformer.encoder.subsampling_channels", h.subsampling_channels, false},
        {"stt.sortformer.encoder.feat_in", h.feat_in, false},
        {"stt.sortformer.encoder.pos_emb_max_len", h.pos_emb_max_len, false},
        {"stt.sortformer.transformer.n_layers", h.tf_n_layers, true},
        {"stt.sortformer.transformer.d_model", h.tf_d_model, false},
        {"stt.sortformer.transformer.n_heads", h.tf_n_heads, false},
        {"stt.sortformer.transformer.d_ff", h.tf_d_ff, false},
        {"stt.frontend.num_mels", h.num_mels, false},
        {"stt.frontend.sample_rate", h.sample_rate, false},
        {"stt.frontend.n_fft", h.n_fft, false},
        {"stt.frontend.win_length", h.win_length, false},
        {"stt.frontend.hop_length", h.hop_length, false},
    };
    for (const SizeRule& rule : rules) {
        if (rule.value > 0 || (rule.may_be_zero && rule.value == 0)) continue;
        engine_log(kLogError,
                   rule.may_be_zero ? "sortformer: %s must not be negative" : "sortformer: %s must be positive",
                   rule.key);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Counts and factors have a ceiling; widths are checked by the tensors.
    for (const SizeRule& rule : rules) {
        const ValueRange range = rule.may_be_zero ? kCount : kSize;
        if (auto s = check_values("sortformer", {{rule.key, rule.value, range}}); s) return s;
    }
    if (auto s =
            check_values("sortformer", {{"stt.sortformer.encoder.subsampling_factor", h.subsampling_factor, kFactor}});
        s) {
        return s;
    }
    // The model reports the front end's own rate and times its frames by it.
    if (auto s = check_sample_rate_range("sortformer", h.sample_rate); s) return s;
    if (h.d_model % h.n_heads != 0) {
        engine_log(kLogError, "sortformer: d_model %d not divisible by n_heads %d", h.d_model, h.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status sortformer_hparams(const gguf_context* ctx, SortformerHparams* hparams) {
    if (ctx == nullptr || hparams == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    SortformerHparams& h = *hparams;
    struct U32Key {
        const char* key;
        int32_t* field;
    };
    const U32Key encoder_keys[] = {
        {"stt.sortformer.max_speakers", &h.max_speakers},
        {"stt.sortformer.frame_hop", &h.frame_hop},
        {"stt.sortformer.encoder.n_layers", &h.n_layers},
        {"stt.sortformer.encoder.d_model", &h.d_model},
        {"stt.sortformer.encoder.n_heads", &h.n_heads},
        {"stt.sortformer.encoder.d_ff", &h.d_ff},
        {"stt.sortformer.encoder.conv_kernel", &h.conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", &h.subsampling_factor},
        {"stt.sortformer.encoder.subsampling_channels", &h.subsampling_channels},
        {"stt.sortformer.encoder.feat_in", &h.feat_in},
        {"stt.sortformer.encoder.pos_emb_max_len", &h.pos_emb_max_len},
    };
    for (const U32Key& k : encoder_keys) {
        if (auto s = read_u32(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = read_str(ctx, "stt.sortformer.encoder.conv_norm_type", h.conv_norm_type); s) return s;
    const U32Key transformer_keys[] = {
        {"stt.sortformer.transformer.n_layers", &h.tf_n_layers},
        {"stt.sortformer.transformer.d_model", &h.tf_d_model},
        {"stt.sortformer.transformer.n_heads", &h.tf_n_heads},
        {"stt.sortformer.transformer.d_ff", &h.tf_d_ff},
    };
    for (const U32Key& k : transformer_keys) {
        if (auto s = read_u32(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = read_str(ctx, "stt.sortformer.transformer.activation", h.tf_activation); s) return s;
    if (auto s = read_optional_bool(ctx, "stt.sortformer.transformer.pre_ln", h.pre_ln); s) return s;
    const U32Key frontend_keys[] = {
        {"stt.frontend.num_mels", &h.num_mels},     {"stt.frontend.sample_rate", &h.sample_rate},
        {"stt.frontend.n_fft", &h.n_fft},           {"stt.frontend.win_length", &h.win_length},
        {"stt.frontend.hop_length", &h.hop_length},
    };
    for (const U32Key& k : frontend_keys) {
        if (auto s = read_u32(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = read_str(ctx, "stt.frontend.window", h.window); s) return s;
    if (auto s = read_str(ctx, "stt.frontend.normalize", h.normalize); s) return s;
    if (auto s = read_f32(ctx, "stt.frontend.dither", h.dither); s) return s;
    if (auto s = read_f32(ctx, "stt.frontend.pre_emphasis", h.pre_emphasis); s) return s;
    const U32Key stream_keys[] = {
        {"stt.sortformer.stream.chunk_len", &h.chunk_len},
        {"stt.sortformer.stream.spkcache_len", &h.spkcache_len},
        {"stt.sortformer.stream.fifo_len", &h.fifo_len},
        {"stt.sortformer.stream.spkcache_update_period", &h.spkcache_update_period},
    };
    for (const U32Key& k : stream_keys) {
        if (auto s = read_u32(ctx, k.key, *k.field); s) return s;
    }
    if (h.tf_n_heads == 0 || h.tf_d_model % h.tf_n_heads != 0) {
        engine_log(kLogError, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", h.tf_d_model, h.tf_n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (h.pre_ln) {
        engine_log(kLogError, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return check_sizes(h);
}

void sortformer_encoder_hparams(const SortformerHparams& h, FastConformerConfig* e) {
    e->arch = kSortformerTag;
    e->n_layers = h.n_layers;
    e->d_model = h.d_model;
    e->n_heads = h.n_heads;
    e->d_ff = h.d_ff;
    e->conv_kernel = h.conv_kernel;
    e->subsampling_factor = h.subsampling_factor;
    e->subsampling_channels = h.subsampling_channels;
    e->pos_emb_max_len = h.pos_emb_max_len;
    e->use_bias = true;
    e->xscaling = true;
    e->att_context_left = -1;
    e->att_context_right = -1;
    e->att_context_style = AttContextStyle::kRegular;
    e->conv_context_left = -1;
    e->conv_context_right = -1;
    e->conv_norm_type = ConvNorm::kBatchNorm;
    e->num_mels = h.num_mels;
}

MelFrontendConfig sortformer_frontend_config(const SortformerHparams& h) {
    MelFrontendConfig c;
    c.sample_rate = h.sample_rate;
    c.num_mels = h.num_mels;
    c.n_fft = h.n_fft;
    c.win_length = h.win_length;
    c.hop_length = h.hop_length;
    c.pre_emphasis = h.pre_emphasis;
    c.normalize = h.normalize;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    c.frame_count_ceil = true;
    return c;
}

}  // namespace auralis
