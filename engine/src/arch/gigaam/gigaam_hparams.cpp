/*
 * Reads the model's settings from GGUF metadata into GigaamHparams and refuses combinations that
 * the encoder graph or the decoders could not run. Each group of keys is described by a table that
 * pairs a key with a field and, for numbers, a range; a shared reader fills the fields, and the
 * checks between fields follow. The head kind decides which head table is read. Any failure ends
 * the reading with a status.
 */
#include "arch/gigaam/gigaam_hparams.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "blocks/frontend/frontend_limits.h"
#include "runtime/metadata_values.h"

namespace auralis::gigaam {

namespace {

// Each row holds a pointer into hp, so the table must not outlive it; read_encoder uses it up
// within one call. A new numeric key needs only a field and a row with its range.
std::vector<RangedKey> encoder_table(GigaamHparams& hp) {
    const std::string e = "stt.gigaam.encoder.";
    return {
        {e + "n_layers", &hp.n_layers, kLayerCount},
        {e + "d_model", &hp.d_model, kSize},
        {e + "n_heads", &hp.n_heads, kPositiveCount},
        {e + "d_ff", &hp.d_ff, kSize},
        {e + "conv_kernel", &hp.conv_kernel, kSize},
        {e + "subsampling_factor", &hp.subsampling_factor, kFactor},
        {e + "subs_kernel_size", &hp.subs_kernel_size, kSize},
        {e + "pos_emb_max_len", &hp.pos_emb_max_len, kOptionalSize},
        {e + "feat_in", &hp.feat_in, kSize},
    };
}

// The activation is a row without a range, the form used for text keys elsewhere in this file; its
// value is not compared with anything here.
std::vector<RangedKey> transducer_table(GigaamHparams& hp) {
    return {
        {"stt.gigaam.predictor.hidden", &hp.pred_hidden, kSize},
        {"stt.gigaam.predictor.n_layers", &hp.pred_n_layers, kPositiveCount},
        {"stt.gigaam.predictor.vocab", &hp.pred_vocab, kSize},
        {"stt.gigaam.joint.hidden", &hp.joint_hidden, kSize},
        {"stt.gigaam.joint.num_classes", &hp.num_classes, kSize},
        {"stt.gigaam.joint.activation", &hp.joint_activation},
    };
}

std::vector<RangedKey> ctc_table(GigaamHparams& hp) {
    return {
        {"stt.gigaam.head.feat_in", &hp.head_feat_in, kSize},
        {"stt.gigaam.head.num_classes", &hp.head_num_classes, kSize},
    };
}

auralis_status read_frontend(const gguf_context* ctx, GigaamHparams& hp) {
    using enum FrontendKey;
    // Of the keys listed here by name, only kCenter may be absent.
    const FrontendKeyRules rules = joined_rules({
        {required_key(kType)},
        frontend_size_rules(),
        {required_key(kWindow), required_key(kNormalize), required_key(kDither), required_key(kPreEmphasis),
         required_key(kFMin), required_key(kFMax), optional_key(kCenter, false), required_key(kMelNorm),
         required_key(kLogClampMin), required_key(kLogClampMax)},
    });
    // The keys are gathered in a local record and copied over only when the whole read succeeded,
    // so a failure leaves the front-end fields of hp as they were.
    FrontendKeys k;
    if (auto s = read_frontend_keys(ctx, kGigaamLogPrefix, rules, k); s) return s;
    hp.fe_type = k.type;
    copy_frontend_sizes(k, hp);
    hp.window = k.window;
    hp.normalize = k.normalize;
    hp.dither = k.dither;
    hp.pre_emphasis = k.pre_emphasis;
    hp.f_min = k.f_min;
    hp.f_max = k.f_max;
    hp.center = k.center;
    hp.mel_norm = k.mel_norm;
    hp.log_clamp_min = k.log_clamp_min;
    hp.log_clamp_max = k.log_clamp_max;
    return AURALIS_STATUS_OK;
}

auralis_status read_head_kind(const gguf_context* ctx, GigaamHparams& hp) {
    std::string kind;
    if (auto s = read_ranged_keys(ctx, kGigaamLogPrefix, {{"stt.gigaam.head_kind", &kind}}); s) return s;
    // The match is exact and case-sensitive: "CTC" is refused like any unknown kind, so that no
    // decoder is chosen by default.
    if (kind == "rnnt") {
        hp.head_kind = GigaamHeadKind::kRnnt;
    } else if (kind == "ctc") {
        hp.head_kind = GigaamHeadKind::kCtc;
    } else {
        engine_log(kLogError, "gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_encoder(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ranged_keys(ctx, kGigaamLogPrefix, encoder_table(hp)); s) return s;
    // The attention splits d_model evenly among the heads: 768 over 16 gives 48 each, while 770 is
    // refused. The remainder needs a non-zero n_heads, which rests on the range given in
    // encoder_table.
    if (hp.d_model % hp.n_heads != 0) {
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
    // Only an odd kernel has a middle, so that a padding of (k - 1) / 2 gives ceil(T / 2) frames.
    // With kernel 4 the padding is 1 and 101 frames would give 50, while the masks and positions
    // are sized for 51.
    if (hp.subs_kernel_size % 2 != 1) {
        engine_log(kLogError, "gigaam: stt.gigaam.encoder.subs_kernel_size (%d) must be odd", hp.subs_kernel_size);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = read_ranged_keys(ctx, kGigaamLogPrefix,
                                  {{"stt.gigaam.encoder.self_attention_model", &hp.self_attention_model},
                                   {"stt.gigaam.encoder.conv_norm_type", &hp.conv_norm_type}});
        s) {
        return s;
    }
    // The block builder calls the rotary attention unconditionally, so another model type would
    // run with the wrong position scheme instead of failing.
    if (hp.self_attention_model != "rotary") {
        engine_log(kLogError, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                   hp.self_attention_model.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // block_settings fixes the conv module's norm to layer norm, so this key can only confirm that
    // choice.
    if (hp.conv_norm_type != "layer_norm") {
        engine_log(kLogError, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_transducer(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ranged_keys(ctx, kGigaamLogPrefix, transducer_table(hp)); s) return s;
    // The token picked by the joint network is fed back to the predictor as a row of the
    // embedding. With fewer rows than classes a valid class could index past the table.
    if (hp.pred_vocab != hp.num_classes) {
        engine_log(kLogError, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.num_classes);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status read_ctc(const gguf_context* ctx, GigaamHparams& hp) {
    if (auto s = read_ranged_keys(ctx, kGigaamLogPrefix, ctc_table(hp)); s) return s;
    // Each row of the CTC projection is multiplied with one encoder state, so its width has to be
    // d_model.
    if (hp.head_feat_in != hp.d_model) {
        engine_log(kLogError, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// A window longer than the transform would overrun the frame buffer, and
// the sizes bound the work a second of audio costs.
auralis_status check_frontend(const GigaamHparams& hp) {
    // Equality passes: a window of 320 fits a transform of 320, while 400 does not.
    if (hp.win_length > hp.n_fft) {
        engine_log(kLogError,
                   "gigaam: front-end sizes must be positive with win_length <= n_fft (num_mels=%d, n_fft=%d, "
                   "win_length=%d, hop_length=%d)",
                   hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = check_sample_rate("gigaam", hp.sample_rate); s) return s;
    if (auto s = check_frontend_limits("gigaam", hp.sample_rate, hp.hop_length, hp.n_fft, hp.num_mels); s) return s;
    // The graph's input is made num_mels wide, while feat_in is the width the encoder declares for
    // its features; a difference would surface only when the first convolution is built.
    if (hp.feat_in != hp.num_mels) {
        engine_log(kLogError, "gigaam: stt.gigaam.encoder.feat_in (%d) != stt.frontend.num_mels (%d)", hp.feat_in,
                   hp.num_mels);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// Fills hp step by step, so after a failure it may hold a mixture of new and earlier values and
// should be discarded. A null context is refused without a log line.
auralis_status gigaam_hparams(const gguf_context* ctx, GigaamHparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The order matters: the head kind selects the head's table, read_ctc compares against the
    // d_model set by read_encoder, and check_frontend needs both feat_in from the encoder keys and
    // the sizes from read_frontend.
    if (auto s = read_head_kind(ctx, hp); s) return s;
    if (auto s = read_encoder(ctx, hp); s) return s;
    const auralis_status head = hp.head_kind == GigaamHeadKind::kRnnt ? read_transducer(ctx, hp) : read_ctc(ctx, hp);
    if (head != AURALIS_STATUS_OK) return head;
    if (auto s = read_frontend(ctx, hp); s) return s;
    return check_frontend(hp);
}

}  // namespace auralis::gigaam
