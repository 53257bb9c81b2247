/*
 * Fills Hparams from GGUF metadata and refuses values the decoder graph or the run cannot work
 * with. hparams reads the keys through one table of pointers into the caller's struct, then
 * compares the values with each other and with the front end. check_token_ids is a separate later
 * step because eos_id comes from the tokenizer, not from that table. The two functions at the end
 * turn the checked values into audio durations, which the model's caps and context budget are
 * built from.
 */
#include "arch/qwen3_asr/qwen3_asr_hparams.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"
#include "runtime/model_readers.h"

namespace auralis::qwen3_asr {

namespace {

// The front end's rate has to equal this exactly: check_audio_geometry refuses another rate, and
// nothing here resamples.
constexpr int32_t kSampleRate = 16000;
// Positions every run keeps from the audio: the prompt's overhead and the
// output reserve.
constexpr int64_t kReservedPositions = 304;
// Mel hops behind one audio token. Both duration functions use it, so the clip limit and the
// per-token time stay in step.
constexpr int64_t kHopsPerAudioToken = 8;

// The encoder window: its chunks of 2 * n_window mel frames size the run's
// buffers.
constexpr ValueRange kWindowRange{1.0, double(kMaxWindow), "an encoder window"};

// Rows pair a key with the address of the field it fills and the range it must lie in. The
// addresses point into h, so h has to stay alive and in place until the table has been read. Rows
// wrapped in optional() carry the default for an absent key, such as true for tie_word_embeddings.
std::vector<RangedKey> model_table(Hparams& h) {
    const std::string q = "stt.qwen3_asr.";
    EncoderHparams& e = h.encoder;
    DecoderHparams& d = h.decoder;
    return {
        {q + "encoder.n_layers", &e.n_layers, kPositiveCount},
        {q + "encoder.d_model", &e.d_model, kSize},
        {q + "encoder.n_heads", &e.n_heads, kPositiveCount},
        {q + "encoder.ffn_dim", &e.ffn_dim, kSize},
        {q + "encoder.num_mel_bins", &e.num_mel_bins, kSize},
        {q + "encoder.downsample_hidden", &e.downsample_hidden, kSize},
        {q + "encoder.output_dim", &e.output_dim, kSize},
        {q + "encoder.max_source_positions", &e.max_source_positions, kOptionalSize},
        {q + "encoder.n_window", &e.n_window, kWindowRange},
        {q + "encoder.n_window_infer", &e.n_window_infer, kOptionalSize},
        {q + "encoder.conv_chunksize", &e.conv_chunksize, kOptionalSize},
        {q + "encoder.activation", &e.activation},
        {q + "decoder.n_layers", &d.n_layers, kPositiveLayerCount},
        {q + "decoder.hidden_size", &d.hidden_size, kSize},
        {q + "decoder.intermediate_size", &d.intermediate_size, kSize},
        {q + "decoder.n_heads", &d.n_heads, kPositiveCount},
        {q + "decoder.n_kv_heads", &d.n_kv_heads, kPositiveCount},
        {q + "decoder.head_dim", &d.head_dim, kSize},
        {q + "decoder.hidden_act", &d.hidden_act},
        {q + "decoder.rms_norm_eps", &d.rms_norm_eps, kEpsilon},
        {q + "decoder.rope_theta", &d.rope_theta, kPositiveReal},
        {q + "decoder.rope_mrope_section_t", &d.rope_mrope_section_t, kOptionalSize},
        {q + "decoder.rope_mrope_section_h", &d.rope_mrope_section_h, kOptionalSize},
        {q + "decoder.rope_mrope_section_w", &d.rope_mrope_section_w, kOptionalSize},
        {q + "decoder.rope_mrope_interleaved", optional(&d.rope_mrope_interleaved, true)},
        {q + "decoder.max_position_embeddings", &d.max_position_embeddings, kSize},
        {q + "decoder.tie_word_embeddings", optional(&d.tie_word_embeddings, true)},
        {q + "decoder.vocab_size", &d.vocab_size, kSize},
        {q + "audio_token_id", &h.audio_token_id, kTokenId},
        {q + "audio_start_token_id", &h.audio_start_token_id, kTokenId},
        {q + "audio_end_token_id", &h.audio_end_token_id, kTokenId},
    };
}

// Joins the model's rows with the front end's, so a single read fills both halves of h. The
// front-end rows point into h.frontend and share the lifetime rule of model_table.
std::vector<RangedKey> key_table(Hparams& h) {
    FrontendHparams& f = h.frontend;
    return joined_tables(
        {model_table(h), frontend_key_rows(joined_rules({mel_frontend_rules("slaney"), frontend_window_rules()}), f)});
}

// Needs the range rules of model_table to have run: the two remainders below divide by n_heads and
// n_kv_heads, which a fresh Hparams holds as 0. The first failing check decides the message and
// ends the function.
auralis_status check_model(const Hparams& h) {
    const EncoderHparams& e = h.encoder;
    const DecoderHparams& d = h.decoder;
    if (e.d_model % e.n_heads != 0) {
        return refuse_load("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    }
    // Key and value heads are shared by equal groups of query heads: 16 heads over 8 pairs gives
    // groups of 2, while 16 over 6 leaves a remainder and is refused.
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    }
    // Two names for the same activation function, so both are accepted.
    if (d.hidden_act != "silu" && d.hidden_act != "swish") {
        return refuse_load("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
    }
    if (e.activation != "gelu") {
        return refuse_load("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
    }
    if (h.frontend.type != "mel")
        return refuse_load("qwen3_asr: unsupported frontend type \"%s\"", h.frontend.type.c_str());
    if (!d.tie_word_embeddings) {
        return refuse_load(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
            "lm_head)");
    }
    // Summed in 64 bits, since three large int32 values could overflow. Rotary embedding turns
    // pairs of values, hence half of head_dim: with head_dim 128 the sections must add up to 64,
    // for instance 24 + 20 + 20.
    const int64_t sections = int64_t{d.rope_mrope_section_t} + d.rope_mrope_section_h + d.rope_mrope_section_w;
    if (sections != d.head_dim / 2) {
        return refuse_load(
            "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
            "valid",
            (long long)sections, d.head_dim / 2);
    }
    if (!d.rope_mrope_interleaved) {
        return refuse_load(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
            "interleaved MRoPE layout");
    }
    // Audio embeddings take the place of token embeddings in the decoder's input, so the two
    // widths must be equal.
    if (e.output_dim != d.hidden_size) {
        return refuse_load("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           e.output_dim, d.hidden_size);
    }
    return AURALIS_STATUS_OK;
}

// What the run takes from the front end.
auralis_status check_audio_geometry(const Hparams& h) {
    if (h.frontend.num_mels != h.encoder.num_mel_bins) {
        return refuse_load(
            "qwen3_asr: stt.frontend.num_mels (%d) != stt.qwen3_asr.encoder.num_mel_bins (%d); the encoder reads "
            "as many mel bands as the front end makes",
            h.frontend.num_mels, h.encoder.num_mel_bins);
    }
    if (h.frontend.sample_rate != kSampleRate) {
        return refuse_load("qwen3_asr: stt.frontend.sample_rate (%d) must be %d", h.frontend.sample_rate, kSampleRate);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// A status other than OK is non-zero, which is what the trailing "; s" tests. The order matters:
// the checks read what the table has just stored in out. When a check fails, out already holds the
// values read, so a caller should not use it after an error.
auralis_status hparams(const gguf_context* meta, Hparams& out) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(meta, kLogPrefix, key_table(out)); s) return s;
    if (auto s = check_model(out); s) return s;
    return check_audio_geometry(out);
}

// Covers the three audio tokens build_prompt writes and the eos_id parse_output compares with. An
// id at or past vocab_size would index beyond the decoder's embedding rows. The first bad id ends
// the loop with its status.
auralis_status check_token_ids(const Hparams& hp) {
    const struct {
        const char* key;
        int32_t id;
    } ids[] = {
        {"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
        {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id},
        {"tokenizer.ggml.eos_token_id", hp.eos_id},
    };
    for (const auto& [key, id] : ids) {
        if (auto s = check_id_below(kLogPrefix, key, id, hp.decoder.vocab_size, "stt.qwen3_asr.decoder.vocab_size");
            s) {
            return s;
        }
    }
    return AURALIS_STATUS_OK;
}

// Multiplies first and divides last, so the integer division loses less than a millisecond. With
// 65536 positions, hop 160 and rate 16000 it gives 65232 * 160 * 8 * 1000 / 16000 = 5218560 ms.
// The product saturates instead of wrapping for extreme metadata.
int64_t max_audio_ms(const Hparams& hp) {
    const int64_t positions = hp.decoder.max_position_embeddings, hop = hp.frontend.hop_length;
    const int64_t rate = hp.frontend.sample_rate;
    if (positions <= kReservedPositions || hop <= 0 || rate <= 0) return 0;
    return saturating_product({positions - kReservedPositions, hop, kHopsPerAudioToken, 1000}) / rate;
}

double ms_per_audio_token(const Hparams& hp) {
    if (hp.frontend.sample_rate <= 0) return 0.0;
    return double(hp.frontend.hop_length) * double(kHopsPerAudioToken) * 1000.0 / double(hp.frontend.sample_rate);
}

}  // namespace auralis::qwen3_asr
