#include "arch/medasr/medasr_hparams.h"

#include <variant>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

using Field = std::variant<int32_t MedAsrHparams::*, float MedAsrHparams::*, std::string MedAsrHparams::*>;

// A key, the field it fills and, for a number, the range it must fall in
// (the sample rate has its own rule, checked after the table).
struct Key {
    const char* name;
    Field field;
    ValueRange range = kFinite;
};

const Key kEncoderKeys[] = {
    {"stt.medasr.encoder.n_layers", &MedAsrHparams::n_layers, kCount},
    {"stt.medasr.encoder.hidden", &MedAsrHparams::hidden, kOptionalSize},
    {"stt.medasr.encoder.n_heads", &MedAsrHparams::n_heads, kCount},
    {"stt.medasr.encoder.n_kv_heads", &MedAsrHparams::n_kv_heads, kCount},
    {"stt.medasr.encoder.head_dim", &MedAsrHparams::head_dim, kOptionalSize},
    {"stt.medasr.encoder.intermediate", &MedAsrHparams::intermediate, kOptionalSize},
    {"stt.medasr.encoder.hidden_act", &MedAsrHparams::hidden_act},
    {"stt.medasr.encoder.conv_kernel", &MedAsrHparams::conv_kernel, kCount},
    {"stt.medasr.encoder.conv_residual_w0", &MedAsrHparams::conv_residual_w0, kFinite},
    {"stt.medasr.encoder.conv_residual_w1", &MedAsrHparams::conv_residual_w1, kFinite},
    {"stt.medasr.encoder.ff_residual_w0", &MedAsrHparams::ff_residual_w0, kFinite},
    {"stt.medasr.encoder.ff_residual_w1", &MedAsrHparams::ff_residual_w1, kFinite},
    {"stt.medasr.encoder.layer_norm_eps", &MedAsrHparams::layer_norm_eps, kEpsilon},
    {"stt.medasr.encoder.max_pos_emb", &MedAsrHparams::max_pos_emb, kOptionalSize},
    {"stt.medasr.encoder.batch_norm_momentum", &MedAsrHparams::batch_norm_momentum, kFinite},
    {"stt.medasr.encoder.rope_theta", &MedAsrHparams::rope_theta, kPositiveReal},
    {"stt.medasr.encoder.rope_type", &MedAsrHparams::rope_type},
    {"stt.medasr.encoder.num_mel_bins", &MedAsrHparams::num_mel_bins, kOptionalSize},
    {"stt.medasr.encoder.sub_kernel", &MedAsrHparams::sub_kernel, kCount},
    {"stt.medasr.encoder.sub_stride", &MedAsrHparams::sub_stride, kCount},
    {"stt.medasr.encoder.sub_channels", &MedAsrHparams::sub_channels, kOptionalSize},
    {"stt.medasr.encoder.sub_n_layers", &MedAsrHparams::sub_n_layers, kCount},
};

const Key kHeadAndFrontendKeys[] = {
    {"stt.medasr.ctc.vocab_size", &MedAsrHparams::vocab_size, kOptionalSize},
    {"stt.medasr.ctc.blank_id", &MedAsrHparams::blank_id, kOptionalSize},
    {"stt.frontend.type", &MedAsrHparams::fe_type},
    {"stt.frontend.sample_rate", &MedAsrHparams::sample_rate},
    {"stt.frontend.num_mels", &MedAsrHparams::num_mels, kOptionalSize},
    {"stt.frontend.n_fft", &MedAsrHparams::n_fft, kOptionalSize},
    {"stt.frontend.win_length", &MedAsrHparams::win_length, kOptionalSize},
    {"stt.frontend.hop_length", &MedAsrHparams::hop_length, kOptionalSize},
    {"stt.frontend.window", &MedAsrHparams::window},
    {"stt.frontend.normalize", &MedAsrHparams::normalize},
    {"stt.frontend.pad_mode", &MedAsrHparams::pad_mode},
    {"stt.frontend.mel_norm", &MedAsrHparams::mel_norm},
    {"stt.frontend.log_clamp_min", &MedAsrHparams::log_clamp_min, kFinite},
    {"stt.frontend.mel_lower_hz", &MedAsrHparams::mel_lower_hz, kFinite},
    {"stt.frontend.mel_upper_hz", &MedAsrHparams::mel_upper_hz, kFinite},
};

auralis_status read_value(const gguf_context* ctx, const char* key, int32_t& out) {
    return gguf_req_i32(ctx, key, kMedAsrLogPrefix, out);
}

auralis_status read_value(const gguf_context* ctx, const char* key, float& out) {
    return gguf_req_f32(ctx, key, kMedAsrLogPrefix, out);
}

auralis_status read_value(const gguf_context* ctx, const char* key, std::string& out) {
    return gguf_req_str(ctx, key, kMedAsrLogPrefix, out);
}

// A text has no range.
auralis_status check_range(const Key&, const std::string&) { return AURALIS_STATUS_OK; }

template <class Number>
auralis_status check_range(const Key& key, Number value) {
    return check_values(kMedAsrLogPrefix, {{key.name, value, key.range}});
}

template <size_t N>
auralis_status read_keys(const gguf_context* ctx, const Key (&keys)[N], MedAsrHparams& hp) {
    for (const Key& key : keys) {
        const auralis_status s = std::visit(
            [&](auto field) {
                if (auto read = read_value(ctx, key.name, hp.*field); read) return read;
                return check_range(key, hp.*field);
            },
            key.field);
        if (s != AURALIS_STATUS_OK) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status refuse() { return AURALIS_STATUS_GGUF_LOAD_ERROR; }

auralis_status check_encoder(const MedAsrHparams& hp) {
    if (hp.n_layers < 1) {
        engine_log(kLogError, "medasr: stt.medasr.encoder.n_layers is %d; the encoder needs at least one block",
                   hp.n_layers);
        return refuse();
    }
    if (hp.n_heads < 1 || hp.hidden < hp.n_heads || hp.hidden % hp.n_heads != 0) {
        engine_log(kLogError, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                   hp.n_heads);
        return refuse();
    }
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
    if (auto s = read_keys(ctx, kEncoderKeys, hp); s) return s;
    if (auto s = check_encoder(hp); s) return s;
    if (auto s = read_keys(ctx, kHeadAndFrontendKeys, hp); s) return s;
    if (auto s = check_sample_rate(kMedAsrLogPrefix, hp.sample_rate); s) return s;
    return check_mel_width(hp);
}

int64_t medasr_ms_per_frame(const MedAsrHparams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    int64_t stride = 4;
    if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
        stride = 1;
        for (int32_t i = 0; i < hp.sub_n_layers; ++i) stride *= hp.sub_stride;
    }
    return int64_t(hp.hop_length) * stride * 1000 / hp.sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHparams& hp) {
    const int64_t ms = medasr_ms_per_frame(hp);
    return ms < 1 || hp.max_pos_emb < 1 ? 0 : ms * hp.max_pos_emb;
}

int32_t medasr_subsampled_frames(const MedAsrHparams& hp, int32_t n) {
    return n < hp.sub_kernel ? 0 : (n - hp.sub_kernel) / hp.sub_stride + 1;
}

int32_t medasr_encoder_frames(const MedAsrHparams& hp, int32_t mel_frames) {
    return medasr_subsampled_frames(hp, medasr_subsampled_frames(hp, mel_frames));
}

int32_t medasr_min_mel_frames(const MedAsrHparams& hp) { return hp.sub_kernel + (hp.sub_kernel - 1) * hp.sub_stride; }

}  // namespace auralis
