#include "family/encdec/encdec_hparams.h"

#include <initializer_list>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"
#include "runtime/model_file.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v <= 0) return false;
    }
    return true;
}

bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

auralis_status read_count(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
    uint32_t value = 0;
    if (auto s = gguf_req_u32(ctx, key, tag, value); s) return s;
    out = static_cast<int32_t>(value);
    return AURALIS_STATUS_OK;
}

auralis_status read_encoder_keys(const gguf_context* ctx, const std::string& prefix, const char* tag,
                                 bool use_bias_default, EncoderKeys& keys) {
    const std::pair<const char*, int32_t*> counts[] = {
        {"n_layers", &keys.n_layers},
        {"d_model", &keys.d_model},
        {"n_heads", &keys.n_heads},
        {"d_ff", &keys.d_ff},
        {"conv_kernel", &keys.conv_kernel},
        {"subsampling_factor", &keys.subsampling_factor},
        {"subsampling_channels", &keys.subsampling_channels},
        {"pos_emb_max_len", &keys.pos_emb_max_len},
    };
    for (const auto& [name, field] : counts) {
        if (auto s = read_count(ctx, (prefix + name).c_str(), tag, *field); s) return s;
    }
    return gguf_opt_bool(ctx, (prefix + "use_bias").c_str(), tag, use_bias_default, keys.use_bias);
}

auralis_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& keys) {
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", tag, keys.type); s) return s;
    const std::pair<const char*, int32_t*> counts[] = {
        {"stt.frontend.num_mels", &keys.num_mels},     {"stt.frontend.sample_rate", &keys.sample_rate},
        {"stt.frontend.n_fft", &keys.n_fft},           {"stt.frontend.win_length", &keys.win_length},
        {"stt.frontend.hop_length", &keys.hop_length},
    };
    for (const auto& [key, field] : counts) {
        if (auto s = read_count(ctx, key, tag, *field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.frontend.window", tag, keys.window); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.normalize", tag, keys.normalize); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.dither", tag, keys.dither); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.pre_emphasis", tag, keys.pre_emphasis); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.f_min", tag, keys.f_min); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.f_max", tag, keys.f_max); s) return s;
    return gguf_opt_str(ctx, "stt.frontend.pad_mode", tag, "reflect", keys.pad_mode);
}

auralis_status check_encoder_keys(const EncoderKeys& k, const char* tag) {
    if (!positive(
            {k.n_layers, k.d_model, k.n_heads, k.d_ff, k.conv_kernel, k.subsampling_factor, k.subsampling_channels})) {
        return refuse_load("%s: encoder hparams must be positive", tag);
    }
    if (k.d_model % k.n_heads != 0) {
        return refuse_load("%s: encoder d_model (%d) not divisible by n_heads (%d)", tag, k.d_model, k.n_heads);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_decoder_geometry(std::initializer_list<int32_t> counts, int32_t d, int32_t heads,
                                      const char* width, const char* tag) {
    if (!positive(counts)) return refuse_load("%s: decoder hparams must be positive", tag);
    if (d % heads != 0) return refuse_load("%s: decoder %s (%d) not divisible by n_heads (%d)", tag, width, d, heads);
    return AURALIS_STATUS_OK;
}

auralis_status check_activation(const std::string& activation, const char* tag) {
    if (activation == "relu" || activation == "silu" || activation == "swish") return AURALIS_STATUS_OK;
    return refuse_load("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", tag,
                       activation.c_str());
}

auralis_status check_frontend_keys(const FrontendKeys& k, const char* tag) {
    if (!positive({k.num_mels, k.sample_rate, k.n_fft, k.win_length, k.hop_length})) {
        return refuse_load("%s: frontend dimensions must be positive", tag);
    }
    if (auto s = check_sample_rate(tag, k.sample_rate); s) return s;
    if (k.win_length > k.n_fft) {
        return refuse_load("%s: frontend win_length (%d) > n_fft (%d)", tag, k.win_length, k.n_fft);
    }
    if (!(k.f_min >= 0.0f) || !(k.f_min < k.f_max)) {
        return refuse_load("%s: frontend mel band invalid: f_min=%f f_max=%f", tag, double(k.f_min), double(k.f_max));
    }
    if (k.type != "mel") return refuse_load("%s: unsupported frontend type \"%s\" (only \"mel\")", tag, k.type.c_str());
    if (k.window != "hann") {
        return refuse_load("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", tag,
                           k.window.c_str());
    }
    if (k.normalize != "per_feature") {
        return refuse_load("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)", tag,
                           k.normalize.c_str());
    }
    if (!power_of_two(k.n_fft)) return refuse_load("%s: frontend n_fft (%d) must be a power of 2", tag, k.n_fft);
    if (k.pad_mode != "reflect" && k.pad_mode != "constant") {
        return refuse_load(
            "%s: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)", tag,
            k.pad_mode.c_str());
    }
    return AURALIS_STATUS_OK;
}

FastConformerConfig encoder_config(const EncoderKeys& k, int32_t num_mels, const char* tag) {
    FastConformerConfig e;
    e.arch = tag;
    e.n_layers = k.n_layers;
    e.d_model = k.d_model;
    e.n_heads = k.n_heads;
    e.d_ff = k.d_ff;
    e.conv_kernel = k.conv_kernel;
    e.subsampling_factor = k.subsampling_factor;
    e.subsampling_channels = k.subsampling_channels;
    e.pos_emb_max_len = k.pos_emb_max_len;
    e.use_bias = true;
    e.num_mels = num_mels;
    return e;
}

MelFrontendConfig frontend_config(const FrontendKeys& k) {
    MelFrontendConfig c;
    c.sample_rate = k.sample_rate;
    c.num_mels = k.num_mels;
    c.n_fft = k.n_fft;
    c.win_length = k.win_length;
    c.hop_length = k.hop_length;
    c.pre_emphasis = k.pre_emphasis;
    c.f_min = k.f_min;
    c.f_max = k.f_max;
    c.pad_mode = k.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

int64_t max_audio_ms(const EncoderKeys& e, const FrontendKeys& f) {
    if (!positive({e.pos_emb_max_len, e.subsampling_factor, f.hop_length, f.sample_rate})) return 0;
    return int64_t(e.pos_emb_max_len) * e.subsampling_factor * f.hop_length * 1000 / f.sample_rate;
}

double encoder_frame_ms(const EncoderKeys& e, const FrontendKeys& f) {
    if (!positive({e.subsampling_factor, f.hop_length, f.sample_rate})) return 0.0;
    return double(f.hop_length) * e.subsampling_factor * 1000.0 / f.sample_rate;
}

auralis_status read_frontend_tensors(const ModelFile& file, const FrontendKeys& keys, const char* tag,
                                     MelFrontendConfig& config) {
    const size_t bank = size_t(keys.n_fft / 2 + 1) * size_t(keys.num_mels);
    const F32TensorRead read_bank =
        read_f32_tensor(file.gguf, file, "frontend.mel_filterbank", bank, tag, &config.mel_filterbank);
    if (read_bank != F32TensorRead::kOk && read_bank != F32TensorRead::kMissing) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const F32TensorRead read_window =
        read_f32_tensor(file.gguf, file, "frontend.window", size_t(keys.win_length), tag, &config.window_values);
    if (read_window != F32TensorRead::kOk && read_window != F32TensorRead::kMissing) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return mel_frontend_config_check(config, tag);
}

}  // namespace auralis
