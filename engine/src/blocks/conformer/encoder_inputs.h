// The values of the FastConformer encoder graph's inputs besides the mel
// features: the relative-position table, the attention masks of the chunked
// and limited forms, and the padding masks of length masking and of padded
// batches.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

#include "blocks/conformer/fastconformer_config.h"
#include "blocks/conformer/fastconformer_encoder.h"

namespace auralis {

// The centre position of the table: P + O - 1 with chunking; L for limited
// attention without chunking; (n - 1) / 2 otherwise.
int64_t position_centre(const EncoderGraph& g, const FastConformerConfig& config, int64_t n);

// n rows of d values: row i holds sin and cos of (centre - i) * inv_freq[j]
// at 2j and 2j + 1, inv_freq[j] = exp(2j * -ln(10000) / d).
void fill_position_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t d, int64_t n, int64_t centre);

// ceil(T / P) chunks of P rows of P * (c + 1) columns (chunked_limited).
void fill_chunk_limited_mask(std::vector<float>& mask, int64_t valid, int64_t t, int64_t p, int64_t c);
// ceil(T / P) chunks of P rows of P + L + R columns (limited attention).
void fill_local_window_mask(std::vector<float>& mask, int64_t valid, int64_t t, int64_t p, int64_t l, int64_t r);
// One [T, T] mask of the chunked_limited form without chunking.
void fill_square_chunk_mask(std::vector<float>& mask, int64_t t, int64_t l, int64_t r);

// The encoder frame count after each stride-2 stage of n_samples / hop
// mel frames: {L0, L1, L2, L3}.
std::vector<int64_t> stage_lengths(int64_t n_samples, int64_t hop, bool chunked_limited);
// The same for a given L0.
std::vector<int64_t> stage_lengths_from(int64_t l0, bool chunked_limited);

// One clip's lengths in an encoder pass: its stage lengths, its mel frame
// count and its valid length among the pass's T encoder frames, min(T, L3).
struct ClipLengths {
    std::vector<int64_t> stages;
    int64_t mel_frames = 0;
    int64_t valid = 0;
};

ClipLengths clip_lengths(int64_t l0, bool chunked_limited, int64_t mel_frames, int64_t t);

// Writes float values to a graph input; a null tensor is left alone.
void upload_values(ggml_tensor* tensor, const std::vector<float>& values);

// Uploads the padding masks, one row per clip of the pass: the attention
// and convolution masks from the valid lengths, the pre-encode valid masks
// from the stage lengths and the extent masks from the mel frame counts.
void upload_padding_masks(const EncoderGraph& g, std::span<const ClipLengths> clips);

// Fills the position table and the chunked attention mask of a graph over T
// encoder frames, one mask block per clip with its valid length when the
// attention is chunked; `table` and `inv_freq` are the caller's storage.
// With `dump` both are written to the debug dumps.
void upload_attention_inputs(const EncoderGraph& g, const FastConformerConfig& config, int64_t t,
                             std::span<const int64_t> valid, bool dump, std::vector<float>& table,
                             std::vector<float>& inv_freq);

}  // namespace auralis
