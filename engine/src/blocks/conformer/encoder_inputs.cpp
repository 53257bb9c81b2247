/*
 * Fills the input tensors of an already built encoder graph with values that depend on clip
 * lengths: padding masks, relative position encodings and chunked attention masks. Frame counts
 * are first followed through three halvings to get each clip's length at every subsampling stage,
 * and these lengths decide which mask positions are open. Additive masks hold 0 where attention is
 * allowed and minus infinity elsewhere, while binary masks hold 1 and 0. A null tensor in the
 * graph record means the graph does not use that input, and it is skipped. The tensors need
 * allocated backend memory before any upload.
 */
#include "blocks/conformer/encoder_inputs.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/dump.h"
#include "runtime/batch_inputs.h"

namespace auralis {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// A pre-encode mask [1, E, 1, B]: row b holds 1 on its first
// min(E, lengths[b]) positions, else 0.
void upload_prefix_masks(ggml_tensor* tensor, const std::vector<int32_t>& lengths) {
    if (tensor == nullptr) return;
    upload_binary_mask(tensor, lengths, int32_t(tensor->ne[1]), int32_t(tensor->ne[3]));
}

// One value per clip, narrowed for the mask uploaders (lengths of an int32
// sample count always fit).
template <class Pick>
std::vector<int32_t> per_clip(std::span<const ClipLengths> clips, Pick pick) {
    std::vector<int32_t> values;
    values.reserve(clips.size());
    for (const ClipLengths& clip : clips) values.push_back(static_cast<int32_t>(pick(clip)));
    return values;
}

// n replaced k times by (n - 1) / 2 + 1.
int64_t halved(int64_t n, int k) {
    // For example 100 becomes 50, 25, then 13. An input of 0 gives 1, since -1 / 2 truncates to 0.
    for (int i = 0; i < k; ++i) n = (n - 1) / 2 + 1;
    return n;
}

// The chunked attention mask: one [T, T] mask without chunking; with
// chunking one block of ceil(T / P) chunks per clip.
std::vector<float> chunked_mask(const EncoderGraph& g, const FastConformerConfig& config, int64_t t,
                                std::span<const int64_t> valid) {
    std::vector<float> mask, block;
    const int64_t l = config.att_context_left, r = config.att_context_right;
    // This mask depends on T alone, so the clips' valid lengths play no part in it.
    if (g.chunk_size < 1) {
        fill_square_chunk_mask(mask, t, l, r);
        return mask;
    }
    for (const int64_t v : valid) {
        // A clip without valid frames is treated as having one.
        const int64_t clip_valid = std::max<int64_t>(v, 1);
        if (config.att_context_style == AttContextStyle::kChunkedLimited) {
            // The left context is turned into whole chunks, rounding down: with l = 70 and r = 13,
            // chunks hold 14 frames and 5 earlier ones are visible.
            fill_chunk_limited_mask(block, clip_valid, t, r + 1, r < 0 ? 0 : l / (r + 1));
        } else {
            fill_local_window_mask(block, clip_valid, t, g.chunk_size, l, r);
        }
        // The blocks follow one another in the order of `valid`, so that order must match the
        // batch order of the graph.
        mask.insert(mask.end(), block.begin(), block.end());
    }
    return mask;
}

}  // namespace

// Returns the table row that stands for offset 0; rows before it are positive offsets (keys
// earlier than the query), rows after it negative ones.
int64_t position_centre(const EncoderGraph& g, const FastConformerConfig& config, int64_t n) {
    // The largest offset runs from the last query of a chunk to the first key of its left context:
    // chunk 4 with left 8 gives 11.
    if (g.chunk_size >= 1) return int64_t(g.chunk_size) + g.chunk_left - 1;
    const bool limited = !g.full_context && config.att_context_style != AttContextStyle::kChunkedLimited &&
                         config.att_context_left >= 0 && config.att_context_right >= 0;
    // Without limits the table is symmetric: for T = 5 it has n = 9 rows, the centre is 4 and the
    // offsets run from 4 down to -4.
    return limited ? config.att_context_left : (n - 1) / 2;
}

// Row i encodes offset centre - i as sine and cosine pairs, interleaved. Both vectors are resized
// and overwritten, so a caller can pass the same ones again to reuse their memory.
void fill_position_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t d, int64_t n,
                         int64_t centre) {
    inv_freq.resize(size_t(d / 2));
    const float step = -std::log(10000.0f) / float(d);
    // This is 10000^(-2j / d), computed through the exponential; d = 4 gives 1 and 0.01.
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

// Every query of a chunk sees the whole chunk and the c chunks before it. Rows are queries, and
// columns are keys relative to the start of the oldest visible chunk.
void fill_chunk_limited_mask(std::vector<float>& mask, int64_t valid, int64_t t, int64_t p, int64_t c) {
    // Rounded up, so a partial last chunk still gets p rows: t = 10, p = 4 and c = 1 give 3 chunks
    // of 8 columns.
    const int64_t chunks = (t + p - 1) / p, columns = p * (c + 1);
    mask.assign(size_t(chunks * p * columns), kMinusInfinity);
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        for (int64_t row = 0; row < p; ++row) {
            float* out = mask.data() + size_t((chunk * p + row) * columns);
            const int64_t q = chunk * p + row;
            if (q >= valid) {
                // A padded query keeps one open column, because a softmax over nothing but minus
                // infinity yields NaN.
                out[0] = 0.0f;
                continue;
            }
            for (int64_t l = 0; l < columns; ++l) {
                // With p = 4 and c = 1, column 0 of chunk 0 is key -4 and stays closed, while
                // column 0 of chunk 2 is key 4.
                const int64_t key = l + (chunk - c) * p;
                if (key >= 0 && key < valid) out[l] = 0.0f;
            }
        }
    }
}

// Unlike the chunk-limited mask, each query has its own window, from l frames before it to r
// after; chunks only group the rows.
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
            // The window moves one column per row. With p = 4, l = 2 and r = 1, query 4 is row 0
            // of chunk 1 and opens columns 0 to 3, which are keys 2 to 5.
            for (int64_t col = row; col <= std::min(row + l + r, columns - 1); ++col) {
                const int64_t key = chunk * p - l + col;
                if (key >= 0 && key < valid) out[col] = 0.0f;
            }
        }
    }
}

void fill_square_chunk_mask(std::vector<float>& mask, int64_t t, int64_t l, int64_t r) {
    mask.assign(size_t(t * t), kMinusInfinity);
    const int64_t size = r < 0 ? 1 : r + 1;
    const int64_t left_chunks = r < 0 ? 0 : l / size;
    for (int64_t i = 0; i < t; ++i) {
        const int64_t g = r < 0 ? 0 : i / size;
        // For l = 4 and r = 1 chunks hold 2 frames and 2 earlier ones are visible: frame 7 lies in
        // chunk 3 and sees frames 2 to 7.
        const int64_t first = std::max<int64_t>(0, g - left_chunks) * size;
        const int64_t end = std::min(t, size * (g + 1));
        for (int64_t j = first; j < end; ++j) mask[size_t(i * t + j)] = 0.0f;
    }
}

void upload_values(ggml_tensor* tensor, const std::vector<float>& values) {
    // The byte count comes from the vector, so it must not exceed the tensor's size.
    if (tensor != nullptr) ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

std::vector<int64_t> stage_lengths(int64_t n_samples, int64_t hop, bool chunked_limited) {
    // The integer division drops samples that do not fill a whole hop.
    return stage_lengths_from(n_samples / hop, chunked_limited);
}

std::vector<int64_t> stage_lengths_from(int64_t l0, bool chunked_limited) {
    std::vector<int64_t> lengths{l0};
    for (int s = 1; s <= 3; ++s) {
        const int64_t previous = lengths.back();
        // The two rules differ for even lengths: 100 gives 51, 26, 14 by the first and 50, 25, 13
        // by the second.
        lengths.push_back(chunked_limited ? previous / 2 + 1 : (lengths[0] - 1) / (int64_t(1) << s) + 1);
    }
    return lengths;
}

ClipLengths clip_lengths(int64_t l0, bool chunked_limited, int64_t mel_frames, int64_t t) {
    ClipLengths clip;
    clip.stages = stage_lengths_from(l0, chunked_limited);
    clip.mel_frames = mel_frames;
    // The stage rule can exceed the frames the graph has, such as 14 against t = 13, so the count
    // is capped for the masks over the encoder's frames.
    clip.valid = std::min(t, clip.stages[3]);
    return clip;
}

void upload_padding_masks(const EncoderGraph& g, std::span<const ClipLengths> clips) {
    const int32_t rows = static_cast<int32_t>(clips.size());
    const std::vector<int32_t> valid = per_clip(clips, [](const ClipLengths& c) { return c.valid; });
    if (g.attn_pad_mask != nullptr) upload_additive_mask(g.attn_pad_mask, valid, int32_t(g.attn_pad_mask->ne[0]), rows);
    if (g.conv_pad_mask != nullptr) upload_binary_mask(g.conv_pad_mask, valid, int32_t(g.conv_pad_mask->ne[0]), rows);
    const PreEncodeMasks& m = g.pre_encode_masks;
    upload_prefix_masks(m.valid_s1, per_clip(clips, [](const ClipLengths& c) { return c.stages[1]; }));
    upload_prefix_masks(m.valid_s2, per_clip(clips, [](const ClipLengths& c) { return c.stages[2]; }));
    upload_prefix_masks(m.valid_s3, per_clip(clips, [](const ClipLengths& c) { return c.stages[3]; }));
    // The extent masks start from mel_frames and use the plain halving rule, even when the stage
    // lengths came from the chunk-limited one.
    upload_prefix_masks(m.extent_s2, per_clip(clips, [](const ClipLengths& c) { return halved(c.mel_frames, 2); }));
    upload_prefix_masks(m.extent_s3, per_clip(clips, [](const ClipLengths& c) { return halved(c.mel_frames, 3); }));
}

void upload_attention_inputs(const EncoderGraph& g, const FastConformerConfig& config, int64_t t,
                             std::span<const int64_t> valid, bool dump, std::vector<float>& table,
                             std::vector<float>& inv_freq) {
    if (g.pos_emb_in != nullptr) {
        // The row count is read from the graph's own tensor, so the table fits whichever attention
        // form was built.
        const int64_t n = g.pos_emb_in->ne[1];
        fill_position_table(table, inv_freq, config.d_model, n, position_centre(g, config, n));
        upload_values(g.pos_emb_in, table);
        if (dump) {
            const int64_t dims[2] = {n, config.d_model};
            dump_host_f32("enc.pos_emb", table.data(), int64_t(table.size()), dims, 2, "encoder.pos_emb");
        }
    }
    if (g.chunked_mask_in == nullptr) return;
    const std::vector<float> mask = chunked_mask(g, config, t, valid);
    upload_values(g.chunked_mask_in, mask);
    if (dump) {
        // The tensor's first extent is the key count, and the rows of all clips are dumped as one
        // tall matrix.
        const int64_t dims[2] = {int64_t(mask.size()) / g.chunked_mask_in->ne[0], g.chunked_mask_in->ne[0]};
        dump_host_f32("enc.attn.chunked_mask", mask.data(), int64_t(mask.size()), dims, 2, "encoder.attn.chunked_mask");
    }
}

}  // namespace auralis
