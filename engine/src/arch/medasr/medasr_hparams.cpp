/*
 * Reads the model's metadata into one record, refuses shapes the encoder does not implement, and
 * derives frame counts and durations from what was accepted. Tables of key, destination and range
 * drive the encoder and CTC reads; the front-end keys go through a shared reader and are copied
 * over. The length functions divide by values that the checks have pinned, so they expect a record
 * that medasr_hparams has passed.
 */
#include "arch/medasr/medasr_hparams.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::medasr {

namespace {

// The entries point into `hp`, which must outlive the table. Their order decides which bad key is
// reported first.
std::vector<RangedKey> encoder_table(MedAsrHparams& hp) {
    const std::string e = "stt.medasr.encoder.";
    return {
        {e + "n_layers", &hp.n_layers, kCount},
        {e + "hidden", &hp.hidden, kOptionalSize},
        {e + "n_heads", &hp.n_heads, kCount},
        {e + "n_kv_heads", &hp.n_kv_heads, kCount},
        {e + "head_dim", &hp.head_dim, kOptionalSize},
        {e + "intermediate", &hp.intermediate, kOptionalSize},
        {e + "hidden_act", &hp.hidden_act},
        {e + "conv_kernel", &hp.conv_kernel, kCount},
        {e + "conv_residual_w0", &hp.conv_residual_w0, kFinite},
        {e + "conv_residual_w1", &hp.conv_residual_w1, kFinite},
        {e + "ff_residual_w0", &hp.ff_residual_w0, kFinite},
        {e + "ff_residual_w1", &hp.ff_residual_w1, kFinite},
        {e + "layer_norm_eps", &hp.layer_norm_eps, kEpsilon},
        {e + "max_pos_emb", &hp.max_pos_emb, kOptionalSize},
        {e + "batch_norm_momentum", &hp.batch_norm_momentum, kFinite},
        {e + "rope_theta", &hp.rope_theta, kPositiveReal},
        {e + "rope_type", &hp.rope_type},
        {e + "num_mel_bins", &hp.num_mel_bins, kOptionalSize},
        {e + "sub_kernel", &hp.sub_kernel, kCount},
        {e + "sub_stride", &hp.sub_stride, kCount},
        {e + "sub_channels", &hp.sub_channels, kOptionalSize},
        {e + "sub_n_layers", &hp.sub_n_layers, kCount},
    };
}

std::vector<RangedKey> head_table(MedAsrHparams& hp) {
    return {
        {"stt.medasr.ctc.vocab_size", &hp.vocab_size, kOptionalSize},
        {"stt.medasr.ctc.blank_id", &hp.blank_id, kOptionalSize},
    };
}

// The sample rate has its own rule, checked after the keys.
auralis_status read_frontend(const gguf_context* ctx, MedAsrHparams& hp) {
    using enum FrontendKey;
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules_checked_later(kSampleRateKey),
        {required_key(kWindow), required_key(kNormalize), required_key(kPadMode), required_key(kMelNorm),
         required_key(kLogClampMin), required_key(kMelLowerHz), required_key(kMelUpperHz)},
    });
    // Values land in a temporary record first, so a failed read leaves the front-end fields of
    // `hp` as they were.
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, kMedAsrLogPrefix, rules, k); s) return s;
    hp.fe_type = k.type;
    copy_frontend_sizes(k, hp);
    hp.window = k.window;
    hp.normalize = k.normalize;
    hp.pad_mode = k.pad_mode;
    hp.mel_norm = k.mel_norm;
    hp.log_clamp_min = k.log_clamp_min;
    hp.mel_lower_hz = k.mel_lower_hz;
    hp.mel_upper_hz = k.mel_upper_hz;
    return AURALIS_STATUS_OK;
}

auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

auralis_status check_encoder(const MedAsrHparams& hp) {
    if (hp.n_layers < 1) {
        engine_log(kLogError, "medasr: stt.medasr.encoder.n_layers is %d; the encoder needs at least one block",
                   hp.n_layers);
        return refuse();
    }
    // The order matters: n_heads is known to be positive before the remainder is taken, and the
    // middle test refuses a hidden of 0, which would divide evenly. A hidden of 512 with 8 heads
    // passes with width 64; 510 leaves a remainder of 6 and fails.
    if (hp.n_heads < 1 || hp.hidden < hp.n_heads || hp.hidden % hp.n_heads != 0) {
        engine_log(kLogError, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                   hp.n_heads);
        return refuse();
    }
    // The layer count is pinned to 2 first, so comparing the stride with it demands a stride of 2
    // as well. medasr_encoder_frames relies on this by applying exactly two convolutions.
    if (hp.sub_n_layers != 2 || hp.sub_stride != hp.sub_n_layers) {
        engine_log(kLogError,
                   "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                   hp.sub_n_layers, hp.sub_stride);
        return refuse();
    }
    if (hp.rope_type != "default") {
        engine_log(kLogError, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
        return refuse();
    }
    if (hp.sub_kernel < 1 || hp.conv_kernel < 1) {
        engine_log(kLogError,
                   "medasr: stt.medasr.encoder.sub_kernel (%d) and stt.medasr.encoder.conv_kernel (%d) must be at "
                   "least 1",
                   hp.sub_kernel, hp.conv_kernel);
        return refuse();
    }
    return AURALIS_STATUS_OK;
}

// The first projection multiplies the mel frames: its input width is the
// front end's band count.
auralis_status check_mel_width(const MedAsrHparams& hp) {
    if (hp.num_mels == hp.num_mel_bins) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "medasr: stt.frontend.num_mels (%d) must equal stt.medasr.encoder.num_mel_bins (%d), the input width "
               "of the first subsampling projection",
               hp.num_mels, hp.num_mel_bins);
    return refuse();
}

}  // namespace

auralis_status medasr_hparams(const gguf_context* ctx, MedAsrHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A non-zero status stops the read at the first failure. The encoder is checked before the
    // later keys are read, and the band-count check comes last because it compares a front-end
    // value with an encoder value.
    if (auto s = read_ranged_keys(ctx, kMedAsrLogPrefix, encoder_table(hp)); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    if (auto s = read_ranged_keys(ctx, kMedAsrLogPrefix, head_table(hp)); s) return s;
    if (auto s = read_frontend(ctx, hp); s) return s;
    if (auto s = check_sample_rate(kMedAsrLogPrefix, hp.sample_rate); s) return s;
    return check_mel_width(hp);
}

int64_t medasr_ms_per_frame(const MedAsrHparams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // The fallback equals what the accepted shape gives, 2 · 2; it serves records whose
    // subsampling fields are not set.
    int64_t stride = 4;
    if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
        stride = 1;
        for (int32_t i = 0; i < hp.sub_n_layers; ++i) stride *= hp.sub_stride;
    }
    // Multiplying before dividing keeps precision, and the 64-bit cast keeps the product from
    // overflowing. Hop 160, stride 4 and 16000 Hz give 640000 / 16000 = 40 ms; at 22050 Hz the
    // quotient is cut to 29.
    return int64_t(hp.hop_length) * stride * 1000 / hp.sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHparams& hp) {
    const int64_t ms = medasr_ms_per_frame(hp);
    // At 40 ms per frame, 1500 positions allow 60000 ms.
    return ms < 1 || hp.max_pos_emb < 1 ? 0 : ms * hp.max_pos_emb;
}

int32_t medasr_subsampled_frames(const MedAsrHparams& hp, int32_t n) {
    // The guard is needed because integer division truncates toward zero: with kernel 5 and stride
    // 2, n = 4 would give -1 / 2 + 1 = 1 instead of 0. For n = 9 and n = 10 the result is 3.
    return n < hp.sub_kernel ? 0 : (n - hp.sub_kernel) / hp.sub_stride + 1;
}

int32_t medasr_encoder_frames(const MedAsrHparams& hp, int32_t mel_frames) {
    return medasr_subsampled_frames(hp, medasr_subsampled_frames(hp, mel_frames));
}

// Works backwards from one output: the second convolution needs sub_kernel frames, and the first
// needs a full kernel plus one stride for each further frame. Kernel 5 and stride 2 give 5 + 4 · 2
// = 13; 13 mel frames shrink to 5 and then 1, while 12 shrink to 4 and then 0.
int32_t medasr_min_mel_frames(const MedAsrHparams& hp) { return hp.sub_kernel + (hp.sub_kernel - 1) * hp.sub_stride; }

}  // namespace auralis::medasr
