/*
 * Loads the model's hyper-parameters from GGUF metadata, refuses combinations the graphs can't
 * run, and derives the clip limits from the accepted values. hparams reads through a table whose
 * rows point straight into the caller's record, then runs three checks in turn and stops at the
 * first failure. The checks build on the ranges applied during the read, so the read must come
 * first. After a failure the record may be partly filled and shouldn't be used. The size functions
 * expect a record that has passed.
 */
#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"
#include "base/log.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::voxtral_realtime {

namespace {

// Each row pairs a key with the field it fills and, for most, the range it must lie in. The rows
// hold raw pointers into h, so h must stay in place for as long as the table is used.
std::vector<RangedKey> model_table(Hparams& h) {
    const std::string v = "stt.voxtral_realtime.";
    EncoderHparams& e = h.encoder;
    ProjectorHparams& p = h.projector;
    DecoderHparams& d = h.decoder;
    TimeHparams& t = h.time;
    // The activation names carry no range here; check_decoder compares them later. The rows
    // wrapped in optional() bring their own fallback: true for tied embeddings and kDefaultPadId
    // for the pad id.
    return {
        {v + "encoder.n_layers", &e.n_layers, kPositiveCount},
        {v + "encoder.d_model", &e.d_model, kSize},
        {v + "encoder.n_heads", &e.n_heads, kPositiveCount},
        {v + "encoder.n_kv_heads", &e.n_kv_heads, kPositiveCount},
        {v + "encoder.head_dim", &e.head_dim, kSize},
        {v + "encoder.ffn_dim", &e.ffn_dim, kSize},
        {v + "encoder.num_mel_bins", &e.num_mel_bins, kSize},
        {v + "encoder.max_position_embeddings", &e.max_position_embeddings, kOptionalSize},
        {v + "encoder.sliding_window", &e.sliding_window, kSize},
        {v + "encoder.rope_theta", &e.rope_theta, kPositiveReal},
        {v + "encoder.rms_norm_eps", &e.rms_norm_eps, kEpsilon},
        {v + "encoder.hidden_act", &e.hidden_act},
        {v + "projector.downsample_factor", &p.downsample_factor, kFactor},
        {v + "projector.input_dim", &p.input_dim, kSize},
        {v + "projector.hidden_act", &p.hidden_act},
        {v + "projector.audio_length_per_tok", &p.audio_length_per_tok, kSize},
        {v + "decoder.n_layers", &d.n_layers, kPositiveLayerCount},
        {v + "decoder.hidden_size", &d.hidden_size, kSize},
        {v + "decoder.intermediate_size", &d.intermediate_size, kSize},
        {v + "decoder.n_heads", &d.n_heads, kPositiveCount},
        {v + "decoder.n_kv_heads", &d.n_kv_heads, kPositiveCount},
        {v + "decoder.head_dim", &d.head_dim, kSize},
        {v + "decoder.hidden_act", &d.hidden_act},
        {v + "decoder.rms_norm_eps", &d.rms_norm_eps, kEpsilon},
        {v + "decoder.rope_theta", &d.rope_theta, kPositiveReal},
        {v + "decoder.sliding_window", &d.sliding_window, kSize},
        {v + "decoder.max_position_embeddings", &d.max_position_embeddings, kSize},
        {v + "decoder.tie_word_embeddings", optional(&d.tie_word_embeddings, true)},
        {v + "decoder.vocab_size", &d.vocab_size, kSize},
        {v + "time.default_num_delay_tokens", &t.default_num_delay_tokens, kOptionalSize},
        {v + "time.embed_theta", &t.embed_theta, kPositiveReal},
        {v + "time.embed_dim", &t.embed_dim, kSize},
        {v + "time.ada_hidden", &t.ada_hidden, kSize},
        {v + "streaming_pad_token_id", optional(&h.streaming_pad_token_id, kDefaultPadId), kTokenId},
    };
}

// Model rows come before front-end rows, which sets the order of reading. The global log-mel
// maximum is added as a required key on top of the mel rules.
std::vector<RangedKey> key_table(Hparams& h) {
    return joined_tables({
        model_table(h),
        frontend_key_rows(joined_rules({mel_frontend_rules("slaney"), {required_key(FrontendKey::kGlobalLogMelMax)}}),
                          h.frontend),
    });
}

// Two names for the same function, x * sigmoid(x).
bool silu_like(const std::string& act) { return act == "silu" || act == "swish"; }

auralis_status check_encoder_and_projector(const Hparams& h) {
    const EncoderHparams& e = h.encoder;
    // The encoder's attention splits queries, keys and values with the one n_heads value, so a
    // smaller key/value head count would not fit its reshape.
    if (e.n_heads != e.n_kv_heads)
        return refuse_load("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // Widened before multiplying so a large file value can't overflow. A width of 1280 with a
    // factor of 4 needs an input_dim of 5120.
    const int64_t stacked = int64_t{e.d_model} * h.projector.downsample_factor;
    if (h.projector.input_dim != stacked) {
        return refuse_load("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                           h.projector.input_dim, (long long)stacked);
    }
    return AURALIS_STATUS_OK;
}

// Also covers the encoder, projector, time and front-end values, beyond what the name suggests.
auralis_status check_decoder(const Hparams& h) {
    const DecoderHparams& d = h.decoder;
    // Each key/value head serves a whole group of query heads, for instance 4 each with 32 and 8.
    // The divisor is non-zero because its row demands a positive count.
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    }
    if (!d.tie_word_embeddings) return refuse_load("voxtral_realtime: decoder expects tied lm_head");
    if (!silu_like(d.hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported decoder hidden_act \"%s\"", d.hidden_act.c_str());
    }
    // encoder_ffn applies SiLU without consulting this name, so another activation would load and
    // then compute wrong values; the projector's fixed GELU is guarded the same way below.
    if (!silu_like(h.encoder.hidden_act)) {
        return refuse_load("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.encoder.hidden_act.c_str());
    }
    if (h.projector.hidden_act != "gelu") {
        return refuse_load("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.projector.hidden_act.c_str());
    }
    if (h.time.embed_dim != d.hidden_size) {
        return refuse_load("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time.embed_dim, d.hidden_size);
    }
    if (h.frontend.type != "mel") {
        return refuse_load("voxtral_realtime: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    }
    return AURALIS_STATUS_OK;
}

// What the run sizes from these values: the padding from the sample rate and
// the frames per token, the prompt from the pad id, the stream mask from the
// decoder window.
auralis_status check_run_geometry(const Hparams& h) {
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("voxtral_realtime: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate,
                           kSampleRate);
    }
    // Ids count from 0, so the largest one accepted is vocab_size - 1.
    if (h.streaming_pad_token_id >= h.decoder.vocab_size) {
        return refuse_load(
            "voxtral_realtime: streaming_pad_token_id (%d) is not below stt.voxtral_realtime.decoder.vocab_size (%d)",
            h.streaming_pad_token_id, h.decoder.vocab_size);
    }
    // The encoder's second convolution halves the mel frames, so one encoder frame spans two of
    // them; a factor of 4 makes 8 mel frames per token.
    const int64_t frames = int64_t{2} * h.projector.downsample_factor;
    if (h.projector.audio_length_per_tok != frames) {
        return refuse_load(
            "voxtral_realtime: projector audio_length_per_tok (%d) != 2 * downsample_factor (%lld); the padding "
            "would not line up with the audio tokens",
            h.projector.audio_length_per_tok, (long long)frames);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status hparams(const gguf_context* meta, Hparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A non-zero status means failure and is passed on unchanged. The bos and eos ids and the
    // tokenizer's token count have no rows in the table, so this call leaves them as they were.
    if (auto s = read_ranged_keys(meta, kLogPrefix, key_table(out)); s) return s;
    if (auto s = check_encoder_and_projector(out); s) return s;
    if (auto s = check_decoder(out); s) return s;
    return check_run_geometry(out);
}

// A hop of 160 and 8 mel frames per token give 1280 samples, 80 ms at 16 kHz. The product is
// capped at INT32_MAX instead of wrapping.
int32_t samples_per_token(const Hparams& hp) {
    return int32_t(std::min<int64_t>(int64_t{hp.frontend.hop_length} * hp.projector.audio_length_per_tok, INT32_MAX));
}

// The padding is 32 + 30 + 11 = 73 tokens. A position cap of 8192 thus leaves 8192 - 1 - 73 = 8118
// tokens of audio.
int64_t max_clip_samples(const Hparams& hp) {
    const int64_t padding = int64_t{kLeftPadTokens} + kOfflineDelay + kRightPadExtraTokens;
    int64_t tokens = int64_t{hp.decoder.max_position_embeddings} - 1 - padding;
    const int32_t ds = hp.projector.downsample_factor;
    // The padding passes through the encoder too, so it also comes off this limit: with a factor
    // of 4, 4096 / 4 - 73 = 951 tokens. The plain path's smaller cap is used because the attention
    // path isn't known here. The test on ds prevents a division by zero.
    if (!chunked_encoder_fits(hp) && ds > 0) tokens = std::min<int64_t>(tokens, kMaxEncoderFramesPlain / ds - padding);
    return tokens > 0 ? tokens * samples_per_token(hp) : 0;
}

// Multiplying before dividing keeps the milliseconds exact to the truncation, and saturation keeps
// the factor of 1000 from overflowing. At 16 kHz, 1217280 samples give 76080 ms; a rate of 0 gives
// 0.
int64_t max_audio_ms(const Hparams& hp) {
    const int64_t rate = hp.frontend.sample_rate;
    return rate > 0 ? saturating_product({max_clip_samples(hp), 1000}) / rate : 0;
}

}  // namespace auralis::voxtral_realtime
