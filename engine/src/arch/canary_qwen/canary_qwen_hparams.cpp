#include "arch/canary_qwen/canary_qwen_hparams.h"

#include <initializer_list>
#include <utility>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis::canary_qwen {

namespace {

constexpr int32_t kSubsamplingFactor = 8;
constexpr int32_t kMelBands = 128;
constexpr int32_t kSampleRate = 16000;

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v <= 0) return false;
    }
    return true;
}

// Absent or of another type: 0, which stands for the decoder width.
int32_t optional_output_dim(const gguf_context* ctx) {
    uint32_t value = 0;
    return gguf_get_u32(ctx, "stt.canary_qwen.perception.output_dim", value) == kGgufRead ? int32_t(value) : 0;
}

auralis_status read_locator(const gguf_context* ctx, int32_t& out) {
    if (gguf_get_int(ctx, "stt.canary_qwen.perception.audio_locator_id", out) == kGgufRead) return AURALIS_STATUS_OK;
    return refuse_load("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kTag);
}

auralis_status read_decoder(const gguf_context* ctx, DecoderKeys& d) {
    const std::pair<const char*, int32_t*> counts[] = {
        {"stt.canary_qwen.decoder.n_layers", &d.n_layers},
        {"stt.canary_qwen.decoder.hidden_size", &d.hidden},
        {"stt.canary_qwen.decoder.intermediate_size", &d.intermediate},
        {"stt.canary_qwen.decoder.n_heads", &d.n_heads},
        {"stt.canary_qwen.decoder.n_kv_heads", &d.n_kv_heads},
        {"stt.canary_qwen.decoder.head_dim", &d.head_dim},
        {"stt.canary_qwen.decoder.max_position_embeddings", &d.max_position_embeddings},
        {"stt.canary_qwen.decoder.vocab_size", &d.vocab_size},
    };
    for (const auto& [key, field] : counts) {
        if (auto s = read_count(ctx, key, kTag, *field); s) return s;
    }
    if (auto s = gguf_req_f32(ctx, "stt.canary_qwen.decoder.rms_norm_eps", kTag, d.rms_norm_eps); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.canary_qwen.decoder.rope_theta", kTag, d.rope_theta); s) return s;
    return gguf_opt_bool(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", kTag, true, d.tie_word_embeddings);
}

auralis_status read_frontend(const gguf_context* ctx, FrontendKeys& f) {
    const std::pair<const char*, int32_t*> counts[] = {
        {"stt.frontend.sample_rate", &f.sample_rate},
        {"stt.frontend.num_mels", &f.num_mels},
        {"stt.frontend.n_fft", &f.n_fft},
        {"stt.frontend.win_length", &f.win_length},
        {"stt.frontend.hop_length", &f.hop_length},
    };
    for (const auto& [key, field] : counts) {
        if (auto s = read_count(ctx, key, kTag, *field); s) return s;
    }
    const std::pair<const char*, float*> reals[] = {
        {"stt.frontend.pre_emphasis", &f.pre_emphasis},
        {"stt.frontend.f_min", &f.f_min},
        {"stt.frontend.f_max", &f.f_max},
    };
    for (const auto& [key, field] : reals) {
        if (auto s = gguf_req_f32(ctx, key, kTag, *field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.frontend.pad_mode", kTag, f.pad_mode); s) return s;
    return gguf_req_str(ctx, "stt.frontend.normalize", kTag, f.normalize);
}

// Every count before anything divides by one.
auralis_status check_counts(const Hparams& hp) {
    const DecoderKeys& d = hp.decoder;
    const FrontendKeys& f = hp.frontend;
    const EncoderKeys& e = hp.encoder;
    // No block at all is a model: the projection then reads the subsampling.
    if (e.n_layers < 0 ||
        !positive({e.d_model, e.n_heads, e.d_ff, e.conv_kernel, e.subsampling_factor, e.subsampling_channels})) {
        return refuse_load("%s: encoder hparams must be positive", kTag);
    }
    if (e.d_model % e.n_heads != 0) {
        return refuse_load("%s: encoder d_model (%d) not divisible by n_heads (%d)", kTag, e.d_model, e.n_heads);
    }
    if (hp.encoder.conv_kernel % 2 == 0) {
        return refuse_load("%s: encoder conv_kernel (%d) must be odd", kTag, hp.encoder.conv_kernel);
    }
    if (!positive({d.n_layers, d.hidden, d.intermediate, d.n_heads, d.n_kv_heads, d.head_dim, d.max_position_embeddings,
                   d.vocab_size})) {
        return refuse_load("%s: decoder hparams must be positive", kTag);
    }
    if (!positive({f.sample_rate, f.num_mels, f.n_fft, f.win_length, f.hop_length})) {
        return refuse_load("%s: frontend dimensions must be positive", kTag);
    }
    if (f.sample_rate != kSampleRate) {
        return refuse_load("%s: stt.frontend.sample_rate %d is not supported (only %d)", kTag, f.sample_rate,
                           kSampleRate);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_geometry(const Hparams& hp) {
    const DecoderKeys& d = hp.decoder;
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kTag, d.n_heads,
                           d.n_kv_heads);
    }
    if (int64_t{d.n_heads} * d.head_dim != d.hidden) {
        return refuse_load("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kTag, d.n_heads, d.head_dim,
                           d.hidden);
    }
    if (hp.output_dim != d.hidden) {
        return refuse_load(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream", kTag,
            hp.output_dim, d.hidden);
    }
    if (hp.audio_locator_id < 0) return refuse_load("%s: audio_locator_id must be >= 0", kTag);
    // Every prompt id is embedded: a row past the table stops the process.
    if (hp.audio_locator_id >= d.vocab_size) {
        return refuse_load("%s: audio_locator_id (%d) must be below decoder vocab_size (%d)", kTag, hp.audio_locator_id,
                           d.vocab_size);
    }
    if (hp.encoder.subsampling_factor != kSubsamplingFactor || hp.frontend.num_mels != kMelBands) {
        return refuse_load("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kTag,
                           hp.encoder.subsampling_factor, hp.frontend.num_mels);
    }
    return AURALIS_STATUS_OK;
}

// The decoder's reals: its norms stop the process on a negative epsilon.
auralis_status check_reals(const Hparams& hp) {
    return check_values(kTag, {{"stt.canary_qwen.decoder.rms_norm_eps", hp.decoder.rms_norm_eps, kEpsilon},
                               {"stt.canary_qwen.decoder.rope_theta", hp.decoder.rope_theta, kPositiveReal}});
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_encoder_keys(ctx, "stt.canary_qwen.encoder.", kTag, true, hp.encoder); s) return s;
    hp.output_dim = optional_output_dim(ctx);
    if (auto s = read_locator(ctx, hp.audio_locator_id); s) return s;
    if (auto s = read_decoder(ctx, hp.decoder); s) return s;
    if (auto s = check_reals(hp); s) return s;
    if (hp.output_dim == 0) hp.output_dim = hp.decoder.hidden;
    if (auto s = read_frontend(ctx, hp.frontend); s) return s;
    if (auto s = check_counts(hp); s) return s;
    return check_geometry(hp);
}

FastConformerConfig encoder_config(const Hparams& hp) {
    return auralis::encoder_config(hp.encoder, hp.frontend.num_mels, kTag);
}

LmHparams lm_hparams(const Hparams& hp) {
    LmHparams h;
    h.n_head = hp.decoder.n_heads;
    h.n_head_kv = hp.decoder.n_kv_heads;
    h.head_dim = hp.decoder.head_dim;
    h.n_ctx_orig = hp.decoder.max_position_embeddings;
    h.rms_norm_eps = hp.decoder.rms_norm_eps;
    h.rope_theta = hp.decoder.rope_theta;
    return h;
}

MelFrontendConfig frontend_config(const Hparams& hp) {
    const FrontendKeys& f = hp.frontend;
    MelFrontendConfig c;
    c.sample_rate = f.sample_rate;
    c.num_mels = f.num_mels;
    c.n_fft = f.n_fft;
    c.win_length = f.win_length;
    c.hop_length = f.hop_length;
    c.pre_emphasis = f.pre_emphasis;
    c.f_min = f.f_min;
    c.f_max = f.f_max;
    c.pad_mode = f.pad_mode;
    c.normalize = f.normalize;
    c.window = "hann_symmetric";
    return c;
}

int64_t max_audio_ms(const Hparams& hp) {
    const int64_t positions = hp.decoder.max_position_embeddings, reserve = kPromptReserve + kGenerationReserve;
    const FrontendKeys& f = hp.frontend;
    if (positions <= reserve || !positive({hp.encoder.subsampling_factor, f.hop_length, f.sample_rate})) return 0;
    return int64_t{f.hop_length} * (positions - reserve) * hp.encoder.subsampling_factor * 1000 / f.sample_rate;
}

void fill_context_budget(const Hparams& hp, ContextBudget& b) {
    const FrontendKeys& f = hp.frontend;
    const DecoderKeys& d = hp.decoder;
    if (!positive({d.max_position_embeddings, hp.encoder.subsampling_factor, f.hop_length, f.sample_rate})) return;
    b.present = true;
    b.context_tokens = d.max_position_embeddings;
    b.prompt_tokens = kPromptReserve;
    b.generation_reserve = kGenerationReserve;
    b.ms_per_frame = double(f.hop_length) * hp.encoder.subsampling_factor * 1000.0 / f.sample_rate;
    b.kv_elements_per_token = int64_t{d.n_layers} * d.n_kv_heads * d.head_dim * 2;
}

}  // namespace auralis::canary_qwen
