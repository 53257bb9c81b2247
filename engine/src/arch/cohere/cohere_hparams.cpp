#include "arch/cohere/cohere_hparams.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "base/gguf_readers.h"
#include "base/log.h"

namespace auralis::cohere {

namespace {

auralis_status req_int(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t value = 0;
    if (auto s = gguf_req_u32(ctx, key, kTag, value); s) return s;
    out = static_cast<int32_t>(value);
    return AURALIS_STATUS_OK;
}

// Key readers in table order; the first failure ends the reading.
auralis_status read_keys(const gguf_context* ctx, CohereHparams& hp) {
    struct IntKey {
        const char* key;
        int32_t* field;
    };
    const IntKey encoder[] = {
        {"stt.cohere.encoder.n_layers", &hp.enc_n_layers},
        {"stt.cohere.encoder.d_model", &hp.enc_d_model},
        {"stt.cohere.encoder.n_heads", &hp.enc_n_heads},
        {"stt.cohere.encoder.d_ff", &hp.enc_d_ff},
        {"stt.cohere.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.cohere.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.cohere.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.cohere.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const IntKey& k : encoder) {
        if (auto s = req_int(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = gguf_opt_bool(ctx, "stt.cohere.encoder.use_bias", kTag, true, hp.use_bias); s) return s;
    const IntKey decoder[] = {
        {"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
        {"stt.cohere.decoder.hidden_size", &hp.dec_hidden_size},
        {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
        {"stt.cohere.decoder.inner_size", &hp.dec_inner_size},
        {"stt.cohere.decoder.max_seq_len", &hp.dec_max_seq_len},
    };
    for (const IntKey& k : decoder) {
        if (auto s = req_int(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.cohere.decoder.activation", kTag, hp.activation); s) return s;
    if (auto s = req_int(ctx, "stt.cohere.decoder_start_token_id", hp.decoder_start_token_id); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.cohere.head.log_softmax", kTag, true, hp.log_softmax); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.cohere.head.tied_weights", kTag, true, hp.tied_weights); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", kTag, hp.fe_type); s) return s;
    const IntKey frontend[] = {
        {"stt.frontend.num_mels", &hp.num_mels},     {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},           {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const IntKey& k : frontend) {
        if (auto s = req_int(ctx, k.key, *k.field); s) return s;
    }
    if (auto s = gguf_req_str(ctx, "stt.frontend.window", kTag, hp.window); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.normalize", kTag, hp.normalize); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.dither", kTag, hp.dither); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.pre_emphasis", kTag, hp.pre_emphasis); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.f_min", kTag, hp.f_min); s) return s;
    if (auto s = gguf_req_f32(ctx, "stt.frontend.f_max", kTag, hp.f_max); s) return s;
    return gguf_opt_str(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode);
}

auralis_status refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

auralis_status refuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    engine_log(kLogError, "%s", text);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v <= 0) return false;
    }
    return true;
}

bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

auralis_status check(const CohereHparams& hp) {
    if (!positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel,
                   hp.subsampling_factor, hp.subsampling_channels})) {
        return refuse("cohere: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return refuse("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    }
    if (!positive({hp.dec_n_layers, hp.dec_hidden_size, hp.dec_n_heads, hp.dec_inner_size, hp.dec_max_seq_len})) {
        return refuse("cohere: decoder hparams must be positive");
    }
    if (hp.dec_hidden_size % hp.dec_n_heads != 0) {
        return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden_size,
                      hp.dec_n_heads);
    }
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
        return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                      hp.activation.c_str());
    }
    if (!positive({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length})) {
        return refuse("cohere: frontend dimensions must be positive");
    }
    if (hp.win_length > hp.n_fft) return refuse("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    if (!(hp.f_min >= 0.0f) || !(hp.f_min < hp.f_max)) {
        return refuse("cohere: frontend mel band invalid: f_min=%f f_max=%f", double(hp.f_min), double(hp.f_max));
    }
    if (hp.fe_type != "mel") return refuse("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    if (hp.window != "hann") {
        return refuse("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return refuse("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                      hp.normalize.c_str());
    }
    if (!power_of_two(hp.n_fft)) return refuse("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return refuse(
            "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, CohereHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_keys(ctx, hp); s) return s;
    return check(hp);
}

EncDecHparams geometry(const CohereHparams& hp) {
    EncDecHparams g;
    FastConformerConfig& e = g.encoder;
    e.arch = kTag;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.subsampling_channels = hp.subsampling_channels;
    e.pos_emb_max_len = hp.pos_emb_max_len;
    e.use_bias = true;
    e.num_mels = hp.num_mels;
    g.dec_n_layers = hp.dec_n_layers;
    g.dec_hidden = hp.dec_hidden_size;
    g.dec_n_heads = hp.dec_n_heads;
    g.dec_inner = hp.dec_inner_size;
    g.dec_max_seq_len = hp.dec_max_seq_len;
    g.relu = hp.activation == "relu";
    g.log_softmax = hp.log_softmax;
    g.eos_id = hp.eos_id;
    g.vocab_size = hp.vocab_size;
    return g;
}

MelFrontendConfig frontend_config(const CohereHparams& hp) {
    MelFrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

int64_t max_audio_ms(const CohereHparams& hp) {
    if (!positive({hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate})) return 0;
    return int64_t(hp.pos_emb_max_len) * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
}

double encoder_frame_ms(const CohereHparams& hp) {
    if (!positive({hp.subsampling_factor, hp.hop_length, hp.sample_rate})) return 0.0;
    return double(hp.hop_length) * hp.subsampling_factor * 1000.0 / hp.sample_rate;
}

}  // namespace auralis::cohere
