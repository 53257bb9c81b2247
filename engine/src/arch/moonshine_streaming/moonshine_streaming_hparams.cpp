/*
 * Turns a GGUF file's metadata into a checked MoonshineStreamingHparams and does the frame
 * arithmetic that rests on it. Tables tie each key to a field and, for many, a range; read_keys
 * runs them and fills in the fallbacks, and the check functions then compare fields with one
 * another. The first failure ends the sequence and its status goes straight to the caller. Reading
 * has to come first, because the checks look at fallback values as if the file had stored them.
 * The frame and context functions at the end only read the finished record.
 */
#include "arch/moonshine_streaming/moonshine_streaming_hparams.h"

#include <algorithm>
#include <string>
#include <vector>

#include "family/moonshine/moonshine_key_readers.h"

namespace auralis {

namespace {

// The refusals below spell this prefix out inside their format strings, so a change of the
// constant has to be repeated there.
constexpr const char* kTag = kMoonshineStreamingLogPrefix;

// The key/value head counts default to the query heads and the encoder's
// hidden size to its width: 0, which no file may store, stands for absent
// until the table is read.
std::vector<RangedKey> key_table(MoonshineStreamingHparams& hp) {
    // Each row carries the address of a field, which is how read_ranged_keys fills hp without
    // being handed it; hp must therefore outlive the table. A key inside optional() may be missing
    // and then takes the value given beside it.
    const std::string m = "stt.moonshine_streaming.";
    return {
        {m + "encoder.n_layers", &hp.enc_n_layers, kPositiveCount},
        {m + "encoder.d_model", &hp.enc_d_model, kSize},
        {m + "encoder.n_heads", &hp.enc_n_heads, kPositiveCount},
        {m + "encoder.n_kv_heads", optional(&hp.enc_n_kv_heads, 0), kPositiveCount},
        {m + "encoder.head_dim", &hp.enc_head_dim, kSize},
        {m + "encoder.ffn_dim", &hp.enc_ffn_dim, kSize},
        {m + "encoder.activation", &hp.enc_activation},
        {m + "encoder.frame_ms", &hp.frame_ms, kFinite},
        {m + "encoder.frame_len", &hp.frame_len, kSize},
        // The windows add up to the context a streamed window takes on each
        // side.
        {m + "encoder.sliding_windows", &hp.sliding_windows, kCount, Stored::kEither},
        {m + "decoder.n_layers", &hp.dec_n_layers, kPositiveLayerCount},
        {m + "decoder.d_model", &hp.dec_d_model, kSize},
        {m + "decoder.n_heads", &hp.dec_n_heads, kPositiveCount},
        {m + "decoder.n_kv_heads", optional(&hp.dec_n_kv_heads, 0), kPositiveCount},
        {m + "decoder.head_dim", &hp.dec_head_dim, kSize},
        {m + "decoder.ffn_dim", &hp.dec_ffn_dim, kSize},
        {m + "decoder.activation", &hp.dec_activation},
        {m + "decoder.vocab_size", &hp.dec_vocab_size, kSize},
        {m + "decoder.max_position_embeddings", &hp.dec_max_position_embeddings, kMoonshineDecoderPositions},
        {m + "decoder.tie_word_embeddings", optional(&hp.tie_word_embeddings, false)},
        {m + "bos_token_id", &hp.bos_token_id, kTokenId},
        {m + "eos_token_id", &hp.eos_token_id, kTokenId},
        {m + "pad_token_id", &hp.pad_token_id, kTokenId},
        {m + "decoder_start_token_id", &hp.decoder_start_token_id, kTokenId},
        {m + "partial_rotary_factor", optional(&hp.partial_rotary_factor, 0.8f), kFraction},
        {m + "rope_theta", optional(&hp.rope_theta, 10000.0f), kPositiveReal},
        {m + "attention_bias", optional(&hp.attention_bias, false)},
        {m + "pad_head_dim_to_multiple_of", optional(&hp.pad_head_dim_to_multiple_of, 0), kMoonshineHeadPadding},
        {m + "cmvn_eps", optional(&hp.cmvn_eps, 1e-6f), kEpsilon},
        {m + "encoder_hidden_size", optional(&hp.encoder_hidden_size, 0), kSize},
        {m + "adapter_has_proj", optional(&hp.adapter_has_proj, false)},
    };
}

// All four flags may be absent; a file that names none of them ends up with streaming on and the
// other three off.
std::vector<RangedKey> capability_table(MoonshineStreamingHparams& hp) {
    const std::string cap = "stt.capability.";
    return {
        {cap + "lang_detect", optional(&hp.lang_detect, false)},
        {cap + "translate", optional(&hp.translate, false)},
        {cap + "timestamps", optional(&hp.timestamps, false)},
        {cap + "streaming", optional(&hp.streaming, true)},
    };
}

// Stops at the first table that fails, so the fallbacks at the end run only on a complete read.
auralis_status read_keys(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (auto s = read_ranged_keys(meta, kTag, key_table(hp)); s) return s;
    if (auto s = moonshine_read_frontend(meta, kTag, hp.frontend_type, hp.sample_rate); s) return s;
    if (auto s = read_ranged_keys(meta, kTag, capability_table(hp)); s) return s;
    // The fallbacks wait until here because they copy other keys: with 8 query heads and no
    // key/value count, the count becomes 8. The last one also lets a file without
    // encoder_hidden_size pass the comparison in check_frames.
    if (hp.enc_n_kv_heads == 0) hp.enc_n_kv_heads = hp.enc_n_heads;
    if (hp.dec_n_kv_heads == 0) hp.dec_n_kv_heads = hp.dec_n_heads;
    if (hp.encoder_hidden_size == 0) hp.encoder_hidden_size = hp.enc_d_model;
    return AURALIS_STATUS_OK;
}

// The encoder's heads may fill less than its width, while the decoder's must fill it exactly. With
// a width of 320 and 8 heads, a head of 36 (288 in all) passes for the encoder and fails for the
// decoder; a head of 48 (384) fails for both.
auralis_status check_sizes(const MoonshineStreamingHparams& hp) {
    // The head count is widened before the multiplication, since the product of two 32-bit values
    // may not fit in 32 bits.
    if (int64_t(hp.enc_d_model) < int64_t(hp.enc_n_heads) * hp.enc_head_dim) {
        return moonshine_refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                                hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    }
    if (int64_t(hp.dec_d_model) != int64_t(hp.dec_n_heads) * hp.dec_head_dim) {
        return moonshine_refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                                hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    }
    return AURALIS_STATUS_OK;
}

// Refuses settings the architecture does not support, so that a file fails at load with a message
// instead of running with the wrong arithmetic. The names are compared exactly, upper and lower
// case included.
auralis_status check_kinds(const MoonshineStreamingHparams& hp) {
    if (hp.enc_activation != "gelu") {
        return moonshine_refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                                hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return moonshine_refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                                hp.dec_activation.c_str());
    }
    if (hp.tie_word_embeddings) {
        return moonshine_refuse(
            "moonshine_streaming: tie_word_embeddings=true is not supported (the model carries its own output head "
            "dec.lm_head.weight)");
    }
    if (hp.attention_bias) return moonshine_refuse("moonshine_streaming: attention_bias=true is not supported");
    if (hp.frontend_type != "raw") {
        return moonshine_refuse("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                                hp.frontend_type.c_str());
    }
    // moonshine_streaming_max_audio_ms has the same 16000 built in, so another rate cannot be
    // admitted here alone.
    if (hp.sample_rate != 16000) {
        return moonshine_refuse("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    return AURALIS_STATUS_OK;
}

// Checks the windows layer by layer, then whether the encoder's width fits what follows it.
auralis_status check_frames(const MoonshineStreamingHparams& hp) {
    // This comes before the loop because left_window and right_window index the vector without a
    // bounds check. Two layers need four values, in the order left 0, right 0, left 1, right 1.
    if (hp.sliding_windows.size() != size_t(2) * size_t(hp.enc_n_layers)) {
        return moonshine_refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                                hp.sliding_windows.size(), hp.enc_n_layers);
    }
    // A frame must at least see itself: with nothing to attend to, the
    // softmax of its row is NaN.
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        // The left window counts the frame itself, so 1 means no earlier frame and 0 would mask
        // out even the frame's own position. The right window does not admit the frame itself: 0
        // and 1 both mean no later frame.
        if (hp.left_window(i) < 1 || hp.right_window(i) < 0) {
            return moonshine_refuse(
                "moonshine_streaming: encoder layer %d has sliding windows (%d, %d); the left window must be at "
                "least 1 and the right one at least 0",
                i, hp.left_window(i), hp.right_window(i));
        }
    }
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return moonshine_refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                                hp.encoder_hidden_size, hp.enc_d_model);
    }
    // Only a projection in the adapter can bridge two different widths; without one they have to
    // be equal.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        return moonshine_refuse(
            "moonshine_streaming: encoder.d_model (%d) != decoder.d_model (%d) and the file has no adapter projection "
            "(stt.moonshine_streaming.adapter_has_proj=false); the encoder's frames cannot reach the decoder",
            hp.enc_d_model, hp.dec_d_model);
    }
    return AURALIS_STATUS_OK;
}

// The rotary part of each decoder head.
auralis_status check_rotary(const MoonshineStreamingHparams& hp) {
    return moonshine_check_rotary(kTag, "stt.moonshine_streaming.partial_rotary_factor", hp.partial_rotary_factor,
                                  hp.dec_head_dim);
}

auralis_status check_special_ids(const MoonshineStreamingHparams& hp) {
    const int32_t ids[4] = {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id};
    return moonshine_check_special_ids(ids, hp.dec_vocab_size, kTag, "stt.moonshine_streaming.decoder.vocab_size");
}

// Adds up how far the stacked layers reach on one side: side 0 starts at the left windows, side 1
// at the right ones, and the step of 2 stays on that side. A window of w reaches w - 1 frames past
// the current one, so windows {16, 4, 16, 4} give 30 on the left and 6 on the right.
int32_t context_sum(const MoonshineStreamingHparams& hp, int32_t side) {
    int64_t total = 0;
    for (size_t i = size_t(side); i < hp.sliding_windows.size(); i += 2) {
        // A right window of 0 reaches no further than one of 1; without the max it would take a
        // frame off the other layers' sum.
        total += std::max(0, hp.sliding_windows[i] - 1);
    }
    // The sum is kept in 64 bits and capped here, so a very large total cannot wrap to a negative
    // context.
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace

// The values are written straight into hp, so after a refusal it may be partly or wholly filled
// and must not be used.
auralis_status moonshine_streaming_hparams(const gguf_context* meta, MoonshineStreamingHparams& hp) {
    if (meta == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = read_keys(meta, hp); s) return s;
    if (auto s = check_sizes(hp); s) return s;
    if (auto s = check_kinds(hp); s) return s;
    if (auto s = check_rotary(hp); s) return s;
    if (auto s = check_frames(hp); s) return s;
    return check_special_ids(hp);
}

int32_t moonshine_streaming_encoder_frames(const MoonshineStreamingHparams& hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.frame_len <= 0) return 0;
    // Samples short of a whole frame are dropped by the division, so callers pad first if the tail
    // matters.
    const int64_t frames = n_samples / hp.frame_len;
    if (frames == 0) return 0;
    // Each stride-2 convolution rounds up: 5 frames become 3 and then 2, and 12 become 6 and then
    // 3.
    const int64_t half = (frames + 1) / 2;
    return int32_t(std::min<int64_t>((half + 1) / 2, INT32_MAX));
}

int32_t moonshine_streaming_left_context(const MoonshineStreamingHparams& hp) { return context_sum(hp, 0); }

int32_t moonshine_streaming_right_context(const MoonshineStreamingHparams& hp) { return context_sum(hp, 1); }

// One position covers 4 fl samples, which is 4000 fl / 16000 ms. With L = 4096 and fl = 80 that is
// 20 ms a position and 81920 ms in all; the 250 ms limit takes over once fl exceeds 1000.
// Multiplying before dividing keeps the fraction of a millisecond that a single position may have.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHparams& hp) {
    const int64_t L = hp.dec_max_position_embeddings, fl = hp.frame_len;
    if (L <= 0 || fl <= 0) return 0;
    return std::min(L * fl * 4000 / 16000, 250 * L);
}

}  // namespace auralis
