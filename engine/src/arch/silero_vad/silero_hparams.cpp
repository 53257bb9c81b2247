/*
 * Fills SileroHparams from GGUF metadata, or from constants for the shipped network, and puts both
 * through the same rules. The reader stores the raw sizes first and calls first_broken_rule last,
 * since that function also computes the derived sizes the weight shapes are built from. A failed
 * read can leave the struct partly filled, so its contents count only after an OK status.
 */
#include "arch/silero_vad/silero_hparams.h"

#include <vector>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "blocks/frontend/frontend_keys.h"
#include "runtime/metadata_values.h"

namespace auralis::silero_vad {

namespace {

// The first rule the sizes break, or null when they are all usable. Stores
// the derived sizes on the way, as far as the rules have looked.
const char* first_broken_rule(SileroHparams& h) {
    // The order of the rules matters: each one bounds values that later lines divide by or
    // subtract, so a new rule belongs after the checks on its inputs.
    if (h.sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (h.n_fft <= 0 || h.n_fft % 2 != 0 || h.n_fft > 4096 || h.hop_length <= 0 || h.hop_length > h.n_fft) {
        return "n_fft must be even and positive, 0 < hop_length <= n_fft";
    }
    if (h.frame_samples <= 0 || h.frame_samples > 16000 || h.context_samples < 0 ||
        h.context_samples > h.frame_samples) {
        return "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    }
    h.n_bins = h.n_fft / 2 + 1;
    // n_fft / 2 + 8 equals n_bins + 7, so the division rounds up: n_fft = 256 gives 129 bins and
    // 136 padded ones.
    h.n_bins_padded = (h.n_fft / 2 + 8) / 8 * 8;
    h.window_len = h.context_samples + h.frame_samples;
    // Reflection does not repeat the edge sample, so it needs at least reflect_pad + 1 samples to
    // mirror.
    if (h.reflect_pad < 0 || h.reflect_pad >= h.window_len) return "reflect_pad must be in [0, context + frame)";
    // The padding is counted once, for one end: 64 + 512 + 64 = 640.
    h.padded_len = h.window_len + h.reflect_pad;
    if (h.padded_len < h.n_fft) return "padded frame shorter than n_fft";
    // A multiple of 8 makes 4 * lstm_hidden a multiple of 32, the whole number of gate tiles
    // lstm_decode insists on.
    if (h.lstm_hidden <= 0 || h.lstm_hidden > 4096 || h.lstm_hidden % 8 != 0) {
        return "lstm_hidden must be a positive multiple of 8";
    }
    if (h.encoder_channels[0] != h.n_bins) return "encoder_channels[0] must equal n_fft / 2 + 1";
    // The check on padded_len keeps the numerator from going negative; the shipped sizes give (640
    // - 256) / 128 + 1 = 4.
    h.steps[0] = (h.padded_len - h.n_fft) / h.hop_length + 1;
    for (int d = 0; d < 4; ++d) {
        if (h.encoder_channels[d + 1] < 1 || h.encoder_channels[d + 1] > 4096 || h.encoder_strides[d] <= 0) {
            return "encoder channels and strides must be positive";
        }
        // Output length of a kernel-3 convolution with one zero step at each end. Strides 1, 2, 2,
        // 1 take 4 steps to 4, 2, 1 and 1.
        h.steps[d + 1] = (h.steps[d] - 1) / h.encoder_strides[d] + 1;
        if (h.steps[d + 1] <= 0) return "encoder strides leave no time steps";
    }
    // The LSTM input weight is encoder_channels[4] wide, with no room for a second time step.
    if (h.steps[4] != 1) return "the encoder must end on a single time step";
    return nullptr;
}

}  // namespace

SileroHparams shipped_hparams() {
    // Sizes not assigned here come from the member defaults, so changing a default in the struct
    // changes this network too.
    SileroHparams h;
    const int32_t channels[5] = {129, 128, 64, 64, 128};
    const int32_t strides[4] = {1, 2, 2, 1};
    for (int i = 0; i < 5; ++i) h.encoder_channels[i] = channels[i];
    for (int i = 0; i < 4; ++i) h.encoder_strides[i] = strides[i];
    const char* broken = first_broken_rule(h);  // fills the derived sizes; the shipped ones pass every rule
    (void)broken;
    return h;
}

auralis_status silero_vad_read_i32_array(const gguf_context* ctx, const char* key, int32_t* destination, size_t count,
                                         const ValueRange& range) {
    std::vector<int32_t> values;
    if (gguf_get_i32_array(ctx, key, values) != kGgufRead || values.size() != count) {
        engine_log(kLogError, "%s: KV \"%s\" missing or not an int32 array of %zu", kArchName, key, count);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Elements are checked before the copy, so a refused array leaves destination untouched.
    if (auto s = check_elements(kArchName, key, values, range); s) return s;
    for (size_t i = 0; i < count; ++i) destination[i] = values[i];
    return AURALIS_STATUS_OK;
}

auralis_status silero_vad_hparams(const gguf_context* ctx, SileroHparams* hparams) {
    SileroHparams& h = *hparams;
    // The sizes' own bounds are the rules below, whose lines tell more.
    using enum FrontendKey;
    FrontendKeys frontend;
    if (auto s = read_frontend_keys(
            ctx, kArchName,
            {required_key(kSampleRate), required_key(kNFft, kOptionalSize), required_key(kHopLength, kOptionalSize)},
            frontend);
        s) {
        return s;
    }
    h.sample_rate = frontend.sample_rate;
    h.n_fft = frontend.n_fft;
    h.hop_length = frontend.hop_length;
    if (auto s = read_ranged_keys(ctx, kArchName,
                                  {{"stt.vad.frame_samples", &h.frame_samples, kOptionalSize},
                                   {"stt.silero_vad.context_samples", &h.context_samples, kOptionalSize},
                                   {"stt.silero_vad.reflect_pad", &h.reflect_pad, kOptionalSize},
                                   {"stt.silero_vad.lstm_hidden", &h.lstm_hidden, kOptionalSize}});
        s) {
        return s;
    }
    if (auto s =
            silero_vad_read_i32_array(ctx, "stt.silero_vad.encoder_channels", h.encoder_channels, 5, kOptionalSize);
        s) {
        return s;
    }
    if (auto s = silero_vad_read_i32_array(ctx, "stt.silero_vad.encoder_strides", h.encoder_strides, 4, kCount); s) {
        return s;
    }
    if (const char* broken = first_broken_rule(h); broken != nullptr) {
        engine_log(kLogError, "%s: invalid hparams: %s", kArchName, broken);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::silero_vad
