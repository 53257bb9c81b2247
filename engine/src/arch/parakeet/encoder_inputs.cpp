/*
 * Computes on the host the numbers that the encoder graph takes as inputs and copies them into its
 * tensors: relative positions, attention masks, padding masks and stage lengths, plus the choice
 * of prompt id. The fill functions write plain float vectors and know nothing of the graph.
 * position_centre and upload_padding_masks read the built graph, and the lengths from
 * stage_lengths have the layout upload_padding_masks expects. Tensors must be allocated before
 * anything is uploaded.
 */
#include "arch/parakeet/encoder_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace auralis {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

void upload(ggml_tensor* tensor, const std::vector<float>& values) {
    if (tensor != nullptr) ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

// 1 on the first min(E, length) positions of a tensor of E values, else 0.
void upload_prefix_mask(ggml_tensor* tensor, int64_t length) {
    if (tensor == nullptr) return;
    std::vector<float> values(size_t(ggml_nelements(tensor)), 0.0f);
    const int64_t e = std::min<int64_t>(tensor->ne[1], length);
    for (int64_t i = 0; i < e; ++i) values[size_t(i)] = 1.0f;
    upload(tensor, values);
}

}  // namespace

// Row of the position table that stands for distance 0. With P = 4 and O = 2 it is row 5. Without
// chunking it is the left context for limited attention, else the middle row: 9 rows give row 4,
// so distances run from 4 down to -4.
int64_t position_centre(const EncoderGraph& g, const ParakeetHparams& hp, int64_t n) {
    if (g.chunk_size >= 1) return int64_t(g.chunk_size) + g.chunk_left - 1;
    const bool limited = !g.full_context && hp.att_context_style != kAttChunkedLimited && hp.att_context_left >= 0 &&
                         hp.att_context_right >= 0;
    return limited ? hp.att_context_left : (n - 1) / 2;
}

// Row i encodes the distance centre - i, with sines in even columns and cosines in odd ones. For d
// = 4 the two frequencies are 1 and 0.01. The row at the centre reads 0, 1, 0, 1. Both vectors are
// resized here, so a caller can reuse them between passes.
void fill_position_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t d, int64_t n,
                         int64_t centre) {
    inv_freq.resize(size_t(d / 2));
    const float step = -std::log(10000.0f) / float(d);
    for (int64_t j = 0; j < d / 2; ++j) inv_freq[size_t(j)] = std::exp(float(2 * j) * step);
    table.assign(size_t(d * n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < d / 2; ++j) {
            const float angle = float(centre - i) * inv_freq[size_t(j)];
            table[size_t(i * d + 2 * j)] = std::sin(angle);
            table[size_t(i * d + 2 * j + 1)] = std::cos(angle);
        }
    }
}

// Queries are grouped in chunks of p, and each chunk sees itself and the c chunks before it. With
// p = 2, c = 1 and t = 5 there are 3 chunks of 2 rows and 4 columns. Chunk 1 sees keys 0 to 3,
// while chunk 0 starts at key -2, so its first two columns stay masked.
void fill_chunk_limited_mask(std::vector<float>& mask, int64_t valid, int64_t t, int64_t p, int64_t c) {
    const int64_t chunks = (t + p - 1) / p, columns = p * (c + 1);
    mask.assign(size_t(chunks * p * columns), kMinusInfinity);
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        for (int64_t row = 0; row < p; ++row) {
            float* out = mask.data() + size_t((chunk * p + row) * columns);
            const int64_t q = chunk * p + row;
            // Padding rows keep one open column, since a softmax over a row of only minus infinity
            // gives NaN.
            if (q >= valid) {
                out[0] = 0.0f;
                continue;
            }
            for (int64_t l = 0; l < columns; ++l) {
                const int64_t key = l + (chunk - c) * p;
                if (key >= 0 && key < valid) out[l] = 0.0f;
            }
        }
    }
}

// Each query q sees the keys q - l to q + r, stored in a window that is shared by its chunk and
// starts l keys before it. With p = 4 and l = r = 2, query 5 is row 1 of chunk 1: columns 1 to 5
// map to keys 3 to 7.
void fill_local_window_mask(std::vector<float>& mask, int64_t valid, int64_t t, int64_t p, int64_t l, int64_t r) {
    const int64_t chunks = (t + p - 1) / p, columns = p + l + r;
    mask.assign(size_t(chunks * p * columns), kMinusInfinity);
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        for (int64_t row = 0; row < p; ++row) {
            float* out = mask.data() + size_t((chunk * p + row) * columns);
            if (chunk * p + row >= valid) {
                out[0] = 0.0f;
                continue;
            }
            for (int64_t col = row; col <= std::min(row + l + r, columns - 1); ++col) {
                const int64_t key = chunk * p - l + col;
                if (key >= 0 && key < valid) out[col] = 0.0f;
            }
        }
    }
}

// For r >= 0, frames form chunks of r + 1, and a frame sees its whole chunk plus the l / (r + 1)
// chunks before it. With l = 2 and r = 1, frame 5 lies in chunk 2 and sees frames 2 to 5.
void fill_square_chunk_mask(std::vector<float>& mask, int64_t t, int64_t l, int64_t r) {
    mask.assign(size_t(t * t), kMinusInfinity);
    const int64_t size = r < 0 ? 1 : r + 1;
    const int64_t left_chunks = r < 0 ? 0 : l / size;
    for (int64_t i = 0; i < t; ++i) {
        const int64_t g = r < 0 ? 0 : i / size;
        const int64_t first = std::max<int64_t>(0, g - left_chunks) * size;
        const int64_t end = std::min(t, size * (g + 1));
        for (int64_t j = first; j < end; ++j) mask[size_t(i * t + j)] = 0.0f;
    }
}

// Returns four lengths: the mel frames, then the length after each halving. 16000 samples at hop
// 160 give 100, 50, 25, 13, or 100, 51, 26, 14 for chunked_limited. A clip shorter than one hop
// still gets length 1 at each later stage.
std::vector<int64_t> stage_lengths(int64_t n_samples, int64_t hop, bool chunked_limited) {
    std::vector<int64_t> lengths{n_samples / hop};
    for (int s = 1; s <= 3; ++s) {
        const int64_t previous = lengths.back();
        lengths.push_back(chunked_limited ? previous / 2 + 1 : (lengths[0] - 1) / (int64_t(1) << s) + 1);
    }
    return lengths;
}

// A named language must match a locale exactly, and an unknown one gives -1 rather than the
// default. A null or empty name takes the automatic id, or the first listed id when there is none.
int32_t prompt_id_of(const ParakeetHparams& hp, const char* language) {
    if (!hp.has_prompt) return -1;
    if (language != nullptr && language[0] != '\0') {
        for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
            if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
        }
        return -1;
    }
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

// `stages` needs the four entries of stage_lengths. Masks the graph did not create are null and
// skipped.
void upload_padding_masks(const EncoderGraph& g, int64_t valid, const std::vector<int64_t>& stages,
                          int64_t mel_frames) {
    if (g.attn_pad_mask != nullptr) {
        std::vector<float> additive(size_t(ggml_nelements(g.attn_pad_mask)), 0.0f);
        for (size_t i = size_t(valid); i < additive.size(); ++i) additive[i] = -1e30f;
        upload(g.attn_pad_mask, additive);
    }
    if (g.conv_pad_mask != nullptr) {
        std::vector<float> binary(size_t(ggml_nelements(g.conv_pad_mask)), 0.0f);
        for (int64_t i = 0; i < std::min<int64_t>(valid, int64_t(binary.size())); ++i) binary[size_t(i)] = 1.0f;
        upload(g.conv_pad_mask, binary);
    }
    const PreEncodeMasks& m = g.pre_encode_masks;
    upload_prefix_mask(m.valid_s1, stages[1]);
    upload_prefix_mask(m.valid_s2, stages[2]);
    upload_prefix_mask(m.valid_s3, stages[3]);
    // The extents follow the padded mel length instead of the clip's own, rounding up at each
    // halving: 101 frames become 51, 26 and 13.
    int64_t extent = mel_frames;
    for (int k = 1; k <= 3; ++k) {
        extent = (extent - 1) / 2 + 1;
        if (k == 2) upload_prefix_mask(m.extent_s2, extent);
        if (k == 3) upload_prefix_mask(m.extent_s3, extent);
    }
}

}  // namespace auralis
