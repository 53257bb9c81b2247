// The Silero VAD network geometry: the sizes a model file gives, the sizes
// derived from them, and the reader that takes them from GGUF metadata and
// refuses any combination the inference cannot run.
#pragma once

#include <gguf.h>

#include <cstddef>
#include <cstdint>

#include "auralis.h"
#include "runtime/metadata_values.h"

namespace auralis::silero_vad {

inline constexpr const char* kArchName = "silero_vad";

struct SileroHparams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    int32_t encoder_channels[5] = {};  // into layer 0, then out of layers 0..3
    int32_t encoder_strides[4] = {};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_bins = 0;         // n_fft / 2 + 1
    int32_t n_bins_padded = 0;  // n_bins rounded up to a multiple of 8
    int32_t window_len = 0;     // context + frame
    int32_t padded_len = 0;     // window + reflection padding
    int32_t steps[5] = {};      // STFT frames per VAD frame, then time steps after each layer
};

// The shipped network (both released versions share it): what a legacy
// file, whose header admits no other geometry, describes.
SileroHparams shipped_hparams();

// An int32 array of exactly `count` elements, each within `range`, into
// `destination`; 4 after "silero_vad: KV "<key>" missing or not an int32
// array of <count>" or check_elements' line.
auralis_status silero_vad_read_i32_array(const gguf_context* ctx, const char* key, int32_t* destination, size_t count,
                                         const ValueRange& range);

// Reads every key, derives the sizes and validates them; 4 with the first
// rule that fails.
auralis_status silero_vad_hparams(const gguf_context* ctx, SileroHparams* hparams);

}  // namespace auralis::silero_vad
