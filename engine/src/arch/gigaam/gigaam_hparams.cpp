#include "arch/gigaam/gigaam_hparams.h"

#include <iterator>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/metadata_values.h"

namespace auralis {

namespace {

struct IntKey {
    const char* key;
    int32_t GigaamHparams::*field;
};

struct TextKey {
    const char* key;
    std::string GigaamHparams::*field;
};

struct FloatKey {
    const char* key;
    float GigaamHparams::*field;
};

constexpr IntKey kEncoderKeys[] = {
    {"stt.gigaam.encoder.n_layers", &GigaamHparams::n_layers},
    {"stt.gigaam.encoder.d_model", &GigaamHparams::d_model},
    {"stt.gigaam.encoder.n_heads", &GigaamHparams::n_heads},
    {"stt.gigaam.encoder.d_ff", &GigaamHparams::d_ff},
    {"stt.gigaam.encoder.conv_kernel", &GigaamHparams::conv_kernel},
    {"stt.gigaam.encoder.subsampling_factor", &GigaamHparams::subsampling_factor},
    {"stt.gigaam.encoder.subs_kernel_size", &GigaamHparams::subs_kernel_size},
    {"stt.gigaam.encoder.pos_emb_max_len", &GigaamHparams::pos_emb_max_len},
    {"stt.gigaam.encoder.feat_in", &GigaamHparams::feat_in},
};

constexpr IntKey kTransducerKeys[] = {
    {"stt.gigaam.predictor.hidden", &GigaamHparams::pred_hidden},
    {"stt.gigaam.predictor.n_layers", &GigaamHparams::pred_n_layers},
    {"stt.gigaam.predictor.vocab", &GigaamHparams::pred_vocab},
    {"stt.gigaam.joint.hidden", &GigaamHparams::joint_hidden},
    {"stt.gigaam.joint.num_classes", &GigaamHparams::num_classes},
};

constexpr IntKey kCtcKeys[] = {
    {"stt.gigaam.head.feat_in", &GigaamHparams::head_feat_in},
    {"stt.gigaam.head.num_classes", &GigaamHparams::head_num_classes},
};

constexpr IntKey kFrontendSizes[] = {
    {"stt.frontend.num_mels", &GigaamHparams::num_mels},     {"stt.frontend.sample_rate", &GigaamHparams::sample_rate},
    {"stt.frontend.n_fft", &GigaamHparams::n_fft},           {"stt.frontend.win_length", &GigaamHparams::win_length},
    {"stt.frontend.hop_length", &GigaamHparams::hop_length},
};

constexpr TextKey kFrontendTexts[] = {
    {"stt.frontend.window", &GigaamHparams::window},
    {"stt.frontend.normalize", &GigaamHparams::normalize},
};

constexpr FloatKey kFrontendFloats[] = {
    {"stt.frontend.dither", &GigaamHparams::dither},
    {"stt.frontend.pre_emphasis", &GigaamHparams::pre_emphasis},
    {"stt.frontend.f_min", &GigaamHparams::f_min},
    {"stt.frontend.f_max", &GigaamHparams::f_max},
};

constexpr FloatKey kClampKeys[] = {
    {"stt.frontend.log_clamp_min", &GigaamHparams::log_clamp_min},
    {"stt.frontend.log_clamp_max", &GigaamHparams::log_clamp_max},
};

template <size_t N>
auralis_status read_ints(const gguf_context* ctx, const IntKey (&keys)[N], GigaamHparams& hp) {
    for (const IntKey& k : keys) {
        if (auto s = gguf_req_i32(ctx, k.key, kGigaamLogPrefix, hp.*k.field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

template <size_t N>
auralis_status read_texts(const gguf_context* ctx, const TextKey (&keys)[N], GigaamHparams& hp) {
    for (const TextKey& k : keys) {
        if (auto s = gguf_req_str(ctx, k.key, kGigaamLogPrefix, hp.*k.field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

template <size_t N>
auralis_status read_floats(const gguf_context* ctx, const FloatKey (&keys)[N], GigaamHparams& hp) {
    for (const FloatKey& k : keys) {
        if (auto s = gguf_req_f32(ctx, k.key, kGigaamLogPrefix, hp.*k.field); s) return s;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_head_kind(const gguf_context* ctx, GigaamHparams& hp) {
    std::string kind;
    if (auto s = gguf_req_str(ctx, "stt.gigaam.head_kind", kGigaamLogPrefix, kind); s) return s;
    if (kind == "rnnt") {
        hp.head_kind = GigaamHeadKind::rnnt;
    } else if (kind == "ctc") {
        hp.head_kind = GigaamHeadKind::ctc;
    } else {
        engine_log(kLogError, "gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_encoder(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ints(ctx, kEncoderKeys, hp); s) return s;
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        engine_log(kLogError, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                   hp.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Rotary embedding turns pairs of a head's values: ggml stops the process
    // on an odd head width.
    if ((hp.d_model / hp.n_heads) % 2 != 0) {
        engine_log(kLogError, "gigaam: head width d_model / n_heads (%d / %d) must be even for rotary attention",
                   hp.d_model, hp.n_heads);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.subs_kernel_size % 2 != 1) {
        engine_log(kLogError, "gigaam: stt.gigaam.encoder.subs_kernel_size (%d) must be odd", hp.subs_kernel_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s =
            gguf_req_str(ctx, "stt.gigaam.encoder.self_attention_model", kGigaamLogPrefix, hp.self_attention_model);
        s) {
        return s;
    }
    if (hp.self_attention_model != "rotary") {
        engine_log(kLogError, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                   hp.self_attention_model.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = gguf_req_str(ctx, "stt.gigaam.encoder.conv_norm_type", kGigaamLogPrefix, hp.conv_norm_type); s)
        return s;
    if (hp.conv_norm_type != "layer_norm") {
        engine_log(kLogError, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_transducer(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ints(ctx, kTransducerKeys, hp); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.gigaam.joint.activation", kGigaamLogPrefix, hp.joint_activation); s) return s;
    if (hp.pred_vocab != hp.num_classes) {
        engine_log(kLogError, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.num_classes);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The greedy search needs a predictor output: a predictor without layers
    // has none.
    if (hp.pred_n_layers < 1) {
        engine_log(kLogError, "gigaam: stt.gigaam.predictor.n_layers (%d) must be at least 1", hp.pred_n_layers);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_ctc(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ints(ctx, kCtcKeys, hp); s) return s;
    if (hp.head_feat_in != hp.d_model) {
        engine_log(kLogError, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_frontend(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = gguf_req_str(ctx, "stt.frontend.type", kGigaamLogPrefix, hp.fe_type); s) return s;
    if (auto s = read_ints(ctx, kFrontendSizes, hp); s) return s;
    if (auto s = read_texts(ctx, kFrontendTexts, hp); s) return s;
    if (auto s = read_floats(ctx, kFrontendFloats, hp); s) return s;
    if (auto s = gguf_opt_bool(ctx, "stt.frontend.center", kGigaamLogPrefix, false, hp.center); s) return s;
    if (auto s = gguf_req_str(ctx, "stt.frontend.mel_norm", kGigaamLogPrefix, hp.mel_norm); s) return s;
    return read_floats(ctx, kClampKeys, hp);
}

// A hop of 0 would divide by zero and a window longer than the transform
// would overrun the frame buffer.
auralis_status check_frontend(const GigaamHparams& hp) {
    if (hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.win_length > hp.n_fft) {
        engine_log(kLogError,
                   "gigaam: front-end sizes must be positive with win_length <= n_fft (num_mels=%d, n_fft=%d, "
                   "win_length=%d, hop_length=%d)",
                   hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_sample_rate("gigaam", hp.sample_rate); s) return s;
    if (hp.feat_in != hp.num_mels) {
        engine_log(kLogError, "gigaam: stt.gigaam.encoder.feat_in (%d) != stt.frontend.num_mels (%d)", hp.feat_in,
                   hp.num_mels);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status gigaam_hparams(const gguf_context* ctx, GigaamHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_head_kind(ctx, hp); s) return s;
    if (auto s = read_encoder(ctx, hp); s) return s;
    const auralis_status head = hp.head_kind == GigaamHeadKind::rnnt ? read_transducer(ctx, hp) : read_ctc(ctx, hp);
    if (head != AURALIS_STATUS_OK) return head;
    if (auto s = read_frontend(ctx, hp); s) return s;
    return check_frontend(hp);
}

}  // namespace auralis
