/*
 * Reads the model file's settings into one record, refuses combinations the graphs could not be
 * built from, and derives the sizes of an audio window. The values are read through a key table
 * into a local record, which reaches the caller only after every check has passed. Several checks
 * divide by counts without testing them for zero, so they have to run after the table's range
 * rules. The window functions build on one another: samples give frames, positions give audio
 * tokens, and the longest clip follows from the window's duration and its token count.
 */
#include "arch/voxtral/voxtral_hparams.h"

#include <string>
#include <utility>
#include <vector>

#include "base/gguf_readers.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::voxtral {

namespace {

// Applies only when the file gives neither n_samples nor chunk_length.
constexpr int32_t kDefaultWindowSeconds = 30;
// Positions the context keeps from the audio: the generation reserve and the
// prompt's text tokens.
constexpr int64_t kReservedPositions = 464;

// The rows hold pointers into h, so h must stay in place until the table has been read. String
// rows carry no range rule; their values are judged later by check_names and check_decoder. The
// bos, eos and token-count fields have no row, as they come from the tokenizer.
std::vector<RangedKey> key_table(Hparams& h) {
    const std::string v = "stt.voxtral.";
    return joined_tables({
        {
            {v + "encoder.n_layers", &h.enc_n_layers, kPositiveCount},
            {v + "encoder.d_model", &h.enc_d_model, kSize},
            {v + "encoder.n_heads", &h.enc_n_heads, kPositiveCount},
            {v + "encoder.head_dim", &h.enc_head_dim, kSize},
            {v + "encoder.ffn_dim", &h.enc_ffn_dim, kSize},
            {v + "encoder.num_mel_bins", &h.enc_num_mel_bins, kSize},
            {v + "encoder.max_source_positions", &h.enc_max_source_positions, kSize},
            {v + "encoder.activation", &h.enc_activation},
            {v + "projector.downsample_factor", &h.proj_downsample_factor, kFactor},
            {v + "projector.input_dim", &h.proj_input_dim, kSize},
            {v + "projector.hidden_act", &h.proj_hidden_act},
            {v + "decoder.n_layers", &h.dec_n_layers, kPositiveCount},
            {v + "decoder.hidden_size", &h.dec_hidden_size, kSize},
            {v + "decoder.intermediate_size", &h.dec_intermediate_size, kSize},
            {v + "decoder.n_heads", &h.dec_n_heads, kPositiveCount},
            {v + "decoder.n_kv_heads", &h.dec_n_kv_heads, kPositiveCount},
            {v + "decoder.head_dim", &h.dec_head_dim, kSize},
            {v + "decoder.hidden_act", &h.dec_hidden_act},
            {v + "decoder.rms_norm_eps", &h.rms_norm_eps, kEpsilon},
            {v + "decoder.rope_theta", &h.rope_theta, kPositiveReal},
            {v + "decoder.max_position_embeddings", &h.max_position_embeddings, kSize},
            {v + "decoder.tie_word_embeddings", optional(&h.tie_word_embeddings, false)},
            {v + "decoder.vocab_size", &h.vocab_size, kSize},
            {v + "audio_token_id", &h.audio_token_id, kTokenId},
        },
        frontend_key_rows(joined_rules({mel_frontend_rules("slaney"), frontend_window_rules()}), h.frontend),
    });
}

// The remainder is tested before head_dim because the second test truncates: 1280 over 20 heads
// gives 64, but so would 1290.
auralis_status check_encoder(const Hparams& h) {
    if (h.enc_d_model % h.enc_n_heads != 0) {
        return refuse_model_file(kLogPrefix, "encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                                 h.enc_n_heads);
    }
    if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads) {
        return refuse_model_file(kLogPrefix, "encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                                 h.enc_d_model / h.enc_n_heads);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_projector(const Hparams& h) {
    // Both factors are 32-bit, so the product is formed in 64 bits to keep a large pair from
    // overflowing into a false match.
    const int64_t stacked = int64_t{h.enc_d_model} * h.proj_downsample_factor;
    if (int64_t{h.proj_input_dim} != stacked) {
        return refuse_model_file(kLogPrefix, "projector input_dim (%d) != enc_d_model*downsample (%lld)",
                                 h.proj_input_dim, static_cast<long long>(stacked));
    }
    // Without this, whole audio tokens could not cover the window: 1500 frames at a factor of 4
    // give 375 tokens, while 1502 would leave two frames over and break the reshape in project.
    if (h.enc_max_source_positions % h.proj_downsample_factor != 0) {
        return refuse_model_file(kLogPrefix, "max_source_positions (%d) not divisible by downsample (%d)",
                                 h.enc_max_source_positions, h.proj_downsample_factor);
    }
    return AURALIS_STATUS_OK;
}

// Each key-value head is shared by a whole number of query heads, for example 32 over 8 gives
// groups of 4. Both accepted activation names mean the same function.
auralis_status check_decoder(const Hparams& h) {
    if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
        return refuse_model_file(kLogPrefix, "n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                                 h.dec_n_kv_heads);
    }
    if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
        return refuse_model_file(kLogPrefix, "unsupported decoder hidden_act \"%s\" (only silu/swish)",
                                 h.dec_hidden_act.c_str());
    }
    return AURALIS_STATUS_OK;
}

// The names are compared exactly, since the graph code has GELU built in and does not choose an
// activation from these strings.
auralis_status check_names(const Hparams& h) {
    if (h.enc_activation != "gelu") {
        return refuse_model_file(kLogPrefix, "unsupported encoder activation \"%s\" (only gelu)",
                                 h.enc_activation.c_str());
    }
    if (h.proj_hidden_act != "gelu") {
        return refuse_model_file(kLogPrefix, "unsupported projector hidden_act \"%s\" (only gelu)",
                                 h.proj_hidden_act.c_str());
    }
    if (h.frontend.type != "mel") {
        return refuse_model_file(kLogPrefix, "unsupported frontend type \"%s\"", h.frontend.type.c_str());
    }
    return AURALIS_STATUS_OK;
}

// What every run would otherwise trip over: features the encoder cannot take,
// a rate other than the promised one, a placeholder the embedding lacks.
auralis_status check_run_inputs(const Hparams& h) {
    // The frontend produces num_mels rows and the encoder's input tensor is sized by
    // enc_num_mel_bins, so the two must be equal.
    if (h.frontend.num_mels != h.enc_num_mel_bins) {
        return refuse_model_file(kLogPrefix, "stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)",
                                 h.frontend.num_mels, h.enc_num_mel_bins);
    }
    if (h.frontend.sample_rate != 16000) {
        return refuse_model_file(kLogPrefix, "stt.frontend.sample_rate (%d) must be 16000", h.frontend.sample_rate);
    }
    if (auto s = check_id_below(kLogPrefix, "stt.voxtral.audio_token_id", h.audio_token_id, h.vocab_size,
                                "stt.voxtral.decoder.vocab_size");
        s) {
        return s;
    }
    return check_window_geometry(h);
}

}  // namespace

// A failure leaves out untouched. On success the whole record is replaced, including the tokenizer
// fields, which go back to their defaults.
auralis_status hparams(const gguf_context* meta, Hparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Hparams h;
    if (auto s = read_ranged_keys(meta, kLogPrefix, key_table(h)); s) return s;
    // The first failing check ends the loop, so the order decides which problem is reported when a
    // file has several.
    for (auto check : {check_encoder, check_projector, check_decoder, check_names, check_run_inputs}) {
        if (auto s = check(h); s) return s;
    }
    out = std::move(h);
    return AURALIS_STATUS_OK;
}

// An explicit sample count wins over seconds, and seconds win over the default. With neither key
// at 16000 Hz the result is 30 * 16000 = 480000.
int64_t window_samples(const Hparams& h) {
    if (h.frontend.n_samples > 0) return h.frontend.n_samples;
    return int64_t{h.frontend.chunk_length > 0 ? h.frontend.chunk_length : kDefaultWindowSeconds} *
           h.frontend.sample_rate;
}

// A frame count from the file is returned as it is; otherwise it is derived, 480000 samples at a
// hop of 160 giving 3000. The division drops a remainder, which check_window_geometry catches, and
// a hop of zero gives 0 instead of a division by zero.
int64_t window_frames(const Hparams& h) {
    if (h.frontend.nb_max_frames > 0) return h.frontend.nb_max_frames;
    return h.frontend.hop_length > 0 ? window_samples(h) / h.frontend.hop_length : 0;
}

// The guard makes this callable on a record that has not been filled, where both values are still
// 0.
int32_t audio_tokens_per_window(const Hparams& h) {
    if (h.enc_max_source_positions < 1 || h.proj_downsample_factor < 1) return 0;
    return h.enc_max_source_positions / h.proj_downsample_factor;
}

auralis_status check_window_geometry(const Hparams& h) {
    const int64_t W = window_samples(h), Fw = window_frames(h), P = h.enc_max_source_positions;
    // The first test ties the frames to the stride-2 stem. The second catches a sample count that
    // is no multiple of the hop: 480100 samples at 160 also give 3000 frames, but 3000 * 160 is
    // 480000.
    if (Fw != 2 * P || W != Fw * h.frontend.hop_length) {
        return refuse_model_file(kLogPrefix,
                                 "window of %lld samples and %lld mel frames does not fit the encoder's %d positions "
                                 "(needs %lld frames of %d samples)",
                                 (long long)W, (long long)Fw, int(P), (long long)(2 * P), h.frontend.hop_length);
    }
    return AURALIS_STATUS_OK;
}

int64_t max_audio_ms(const Hparams& h) {
    const int64_t A = audio_tokens_per_window(h);
    if (A < 1 || h.frontend.nb_max_frames < 1 || h.frontend.hop_length < 1 || h.frontend.sample_rate < 1 ||
        h.max_position_embeddings <= kReservedPositions) {
        return 0;
    }
    // The duration of one window: 3000 frames * 160 samples * 1000 / 16000 is 30000 ms.
    const int64_t window_ms =
        saturating_product({h.frontend.nb_max_frames, h.frontend.hop_length, 1000}) / h.frontend.sample_rate;
    // Multiplying before dividing by A keeps the fraction of a millisecond a token may cover. With
    // 30000 ms, 375 tokens and 131072 positions, 130608 remain for audio at 80 ms each, so the
    // limit is 10448640 ms.
    return saturating_product({window_ms, h.max_position_embeddings - kReservedPositions}) / A;
}

}  // namespace auralis::voxtral
