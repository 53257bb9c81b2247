/*
 * Reads the model's settings from GGUF metadata, refuses combinations the graphs cannot run, and
 * translates the rest into the records used by the encoder, decoder and mel front end. Reading
 * comes first with a range for each key, then the default projection width, then the checks across
 * keys. The later conversions do not repeat those checks, so they expect settings that hparams has
 * accepted. Two further functions derive the audio limit and the context budget from the same
 * values.
 */
#include "arch/canary_qwen/canary_qwen_hparams.h"

#include "base/log.h"
#include "base/saturating.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::canary_qwen {

namespace {

constexpr int32_t kSubsamplingFactor = 8;
constexpr int32_t kMelBands = 128;
constexpr int32_t kSampleRate = 16000;

// The rows hold pointers into hp and write through them when read, so hp must outlive the table.
std::vector<RangedKey> key_table(Hparams& hp) {
    const std::string p = "stt.canary_qwen.perception.", dec = "stt.canary_qwen.decoder.";
    DecoderKeys& d = hp.decoder;
    FrontendKeys& f = hp.frontend;
    return joined_tables({
        encoder_key_table("stt.canary_qwen.encoder.", true, kCount, hp.encoder),
        {
            // Absent or of another type: 0, which stands for the decoder width.
            {p + "output_dim", Optional<int32_t>{&hp.output_dim, 0, true}, kOptionalSize},
            {p + "audio_locator_id", &hp.audio_locator_id, kTokenId, Stored::kEither},
            {dec + "n_layers", &d.n_layers, kPositiveLayerCount},
            {dec + "hidden_size", &d.hidden, kSize},
            {dec + "intermediate_size", &d.intermediate, kSize},
            {dec + "n_heads", &d.n_heads, kPositiveCount},
            {dec + "n_kv_heads", &d.n_kv_heads, kPositiveCount},
            {dec + "head_dim", &d.head_dim, kSize},
            {dec + "max_position_embeddings", &d.max_position_embeddings, kSize},
            {dec + "vocab_size", &d.vocab_size, kSize},
            {dec + "rms_norm_eps", &d.rms_norm_eps, kEpsilon},
            {dec + "rope_theta", &d.rope_theta, kPositiveReal},
            {dec + "tie_word_embeddings", optional(&d.tie_word_embeddings, true)},
        },
        frontend_key_rows(joined_rules({frontend_size_rules(),
                                        {required_key(FrontendKey::kPreEmphasis), required_key(FrontendKey::kFMin),
                                         required_key(FrontendKey::kFMax), required_key(FrontendKey::kPadMode),
                                         required_key(FrontendKey::kNormalize)}}),
                          f),
    });
}

// The widths the heads divide and the sample rate the run is handed.
auralis_status check_counts(const Hparams& hp) {
    const EncoderKeys& e = hp.encoder;
    if (auto s = check_encoder_keys(e, kTag); s) return s;
    // An odd kernel has a centre frame, so equal padding on both sides keeps the sequence length:
    // a kernel of 9 pads 4 and 4.
    if (e.conv_kernel % 2 == 0) return refuse_load("%s: encoder conv_kernel (%d) must be odd", kTag, e.conv_kernel);
    if (hp.frontend.sample_rate != kSampleRate) {
        return refuse_load("%s: stt.frontend.sample_rate %d is not supported (only %d)", kTag, hp.frontend.sample_rate,
                           kSampleRate);
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_geometry(const Hparams& hp) {
    const DecoderKeys& d = hp.decoder;
    // Each key/value head serves a whole number of query heads: 16 heads over 8 key/value heads
    // make groups of 2. The range on n_kv_heads rules out a division by zero.
    if (d.n_heads % d.n_kv_heads != 0) {
        return refuse_load("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kTag, d.n_heads,
                           d.n_kv_heads);
    }
    // Multiplied in 64 bits so that large head counts cannot wrap into a false match; 16 heads of
    // 128 require a hidden size of 2048.
    if (int64_t{d.n_heads} * d.head_dim != d.hidden) {
        return refuse_load("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kTag, d.n_heads, d.head_dim,
                           d.hidden);
    }
    // Audio rows take the place of token embedding rows, so both must have the same width.
    if (hp.output_dim != d.hidden) {
        return refuse_load(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream", kTag,
            hp.output_dim, d.hidden);
    }
    // Every prompt id is embedded: a row past the table stops the process.
    if (auto s = check_id_below(kTag, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id, d.vocab_size,
                                "stt.canary_qwen.decoder.vocab_size");
        s) {
        return s;
    }
    // The encoder graph builder insists on the same pair; testing it here turns a failure of every
    // run into a refused load.
    if (hp.encoder.subsampling_factor != kSubsamplingFactor || hp.frontend.num_mels != kMelBands) {
        return refuse_load("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kTag,
                           hp.encoder.subsampling_factor, hp.frontend.num_mels);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status hparams(const gguf_context* ctx, Hparams& hp) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_ranged_keys(ctx, kTag, key_table(hp)); s) return s;
    // Has to precede check_geometry, which compares the two widths: a file without the key would
    // otherwise be refused as 0 against the hidden size.
    if (hp.output_dim == 0) hp.output_dim = hp.decoder.hidden;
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
    // This is the position limit from the file, not the length of the cache, which is set
    // separately.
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
    // The one setting here that does not come from the front-end keys.
    c.window = "hann_symmetric";
    return c;
}

int64_t max_audio_ms(const Hparams& hp) {
    const int64_t positions = hp.decoder.max_position_embeddings, reserve = kPromptReserve + kGenerationReserve;
    const FrontendKeys& f = hp.frontend;
    // Zero covers both unusable settings and a position limit that the prompt and generation
    // reserves use up entirely.
    if (positions <= reserve || hp.encoder.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0;
    // Each free position holds one encoder frame. With a hop of 160, subsampling by 8 and 16000
    // Hz, a frame lasts 160 * 8 * 1000 / 16000 = 80 ms, so 1000 free positions allow 80000 ms.
    // Dividing last avoids rounding each frame, and the product saturates instead of overflowing.
    return saturating_product({f.hop_length, positions - reserve, hp.encoder.subsampling_factor, 1000}) / f.sample_rate;
}

void fill_context_budget(const Hparams& hp, ContextBudget& b) {
    const FrontendKeys& f = hp.frontend;
    const DecoderKeys& d = hp.decoder;
    // Returns with the budget untouched, present included. Unlike max_audio_ms, a position limit
    // below the reserves is still reported.
    if (d.max_position_embeddings <= 0 || hp.encoder.subsampling_factor <= 0 || f.hop_length <= 0 ||
        f.sample_rate <= 0) {
        return;
    }
    b.present = true;
    b.context_tokens = d.max_position_embeddings;
    b.prompt_tokens = kPromptReserve;
    b.generation_reserve = kGenerationReserve;
    // The cast comes first, so the whole product is computed in floating point and fractional
    // frame lengths survive.
    b.ms_per_frame = double(f.hop_length) * hp.encoder.subsampling_factor * 1000.0 / f.sample_rate;
    // The factor 2 counts keys and values: 28 layers, 8 key/value heads and a head size of 128
    // give 57344 elements per token.
    b.kv_elements_per_token = saturating_product({d.n_layers, d.n_kv_heads, d.head_dim, 2});
}

}  // namespace auralis::canary_qwen
