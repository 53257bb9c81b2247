/*
 * Turns a model file's metadata into the family's encoder and front-end settings, and refuses
 * values the code cannot run. The key tables tell the reader where each value goes and what range
 * it must have; the checks then cover relations between values and the accepted names.
 * encoder_config and frontend_config copy the keys into the blocks' records and rely on those
 * checks having passed. read_frontend_tensors comes last, since it sizes its tensors by the keys
 * and completes the front-end record.
 */
#include "family/encdec/encdec_hparams.h"

#include "base/log.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"
#include "runtime/model_file.h"
#include "runtime/weights.h"

namespace auralis {

namespace {

// The sign test matters: 0 & -1 is 0, so zero would otherwise pass.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// The rows hold pointers into `keys`, which must stay in place until the table has been read.
std::vector<RangedKey> encoder_key_table(const std::string& prefix, bool use_bias_default, const ValueRange& layers,
                                         EncoderKeys& keys) {
    return {
        {prefix + "n_layers", &keys.n_layers, layers},
        {prefix + "d_model", &keys.d_model, kSize},
        {prefix + "n_heads", &keys.n_heads, kPositiveCount},
        {prefix + "d_ff", &keys.d_ff, kSize},
        {prefix + "conv_kernel", &keys.conv_kernel, kSize},
        {prefix + "subsampling_factor", &keys.subsampling_factor, kFactor},
        {prefix + "subsampling_channels", &keys.subsampling_channels, kSize},
        {prefix + "pos_emb_max_len", &keys.pos_emb_max_len, kOptionalSize},
        {prefix + "use_bias", optional(&keys.use_bias, use_bias_default)},
    };
}

std::vector<RangedKey> frontend_key_table(FrontendKeys& keys) {
    using enum FrontendKey;
    return frontend_key_rows(
        joined_rules({
            {required_key(kType)},
            frontend_size_rules(),
            {required_key(kWindow), required_key(kNormalize), required_key(kDither), required_key(kPreEmphasis),
             required_key(kFMin), required_key(kFMax), optional_key(kPadMode, "reflect")},
        }),
        keys);
}

// Divides by n_heads, so the keys must have been read and range-checked before. A width of 1024
// with 8 heads passes, while 1000 with 16 leaves 8 and is refused.
auralis_status check_encoder_keys(const EncoderKeys& k, const char* tag) {
    if (k.d_model % k.n_heads != 0) {
        return refuse_load("%s: encoder d_model (%d) not divisible by n_heads (%d)", tag, k.d_model, k.n_heads);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_decoder_heads(int32_t d, int32_t heads, const char* width, const char* tag) {
    if (d % heads != 0) return refuse_load("%s: decoder %s (%d) not divisible by n_heads (%d)", tag, width, d, heads);
    return AURALIS_STATUS_OK;
}

// decoder_geometry treats every name but "relu" as SiLU, so an unknown one let through here would
// silently run with the wrong function.
auralis_status check_activation(const std::string& activation, const char* tag) {
    if (activation == "relu" || activation == "silu" || activation == "swish") return AURALIS_STATUS_OK;
    return refuse_load("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", tag,
                       activation.c_str());
}

auralis_status check_frontend_keys(const FrontendKeys& k, const char* tag) {
    if (auto s = check_sample_rate(tag, k.sample_rate); s) return s;
    if (k.win_length > k.n_fft) {
        return refuse_load("%s: frontend win_length (%d) > n_fft (%d)", tag, k.win_length, k.n_fft);
    }
    // Written as negated comparisons so that a NaN in either bound is refused too; an empty band,
    // with f_min equal to f_max, fails as well.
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
    copy_frontend_sizes(k, c);
    c.pre_emphasis = k.pre_emphasis;
    c.f_min = k.f_min;
    c.f_max = k.f_max;
    c.pad_mode = k.pad_mode;
    // A constant, because check_frontend_keys accepts only "hann"; the same holds for the
    // normalisation below.
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

// Multiplies first and divides once, so rounding down happens only at the end. 5000 positions * 8
// * 160 * 1000 / 16000 gives 400000 ms; the product of 6.4e9 already exceeds 32 bits. A 0 means
// that the keys give no length.
int64_t max_audio_ms(const EncoderKeys& e, const FrontendKeys& f) {
    if (e.pos_emb_max_len <= 0 || e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0;
    return saturating_product({e.pos_emb_max_len, e.subsampling_factor, f.hop_length, 1000}) / f.sample_rate;
}

// A hop of 160 at 16000 Hz with subsampling by 8 gives 80 ms for one encoder frame.
double encoder_frame_ms(const EncoderKeys& e, const FrontendKeys& f) {
    if (e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0.0;
    return double(f.hop_length) * e.subsampling_factor * 1000.0 / f.sample_rate;
}

auralis_status read_frontend_tensors(const ModelFile& file, const FrontendKeys& keys, const char* tag,
                                     MelFrontendConfig& config) {
    // One weight per frequency bin and mel band: n_fft = 512 has 257 bins, so 128 bands need 32896
    // values.
    const size_t bank = size_t(keys.n_fft / 2 + 1) * size_t(keys.num_mels);
    const F32TensorRead read_bank =
        read_f32_tensor(file.gguf, file, "frontend.mel_filterbank", bank, tag, &config.mel_filterbank);
    // A missing tensor is accepted here, for the window too, while any other failure ends the
    // load. The configuration check at the end judges the result.
    if (read_bank != F32TensorRead::kOk && read_bank != F32TensorRead::kMissing) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const F32TensorRead read_window =
        read_f32_tensor(file.gguf, file, "frontend.window", size_t(keys.win_length), tag, &config.window_values);
    if (read_window != F32TensorRead::kOk && read_window != F32TensorRead::kMissing) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return mel_frontend_config_check(config, tag);
}

}  // namespace auralis
