// The audio encoder: the mel frames of a clip cut into chunks of
// 2 * encoder.n_window frames, each chunk subsampled eightfold in time by
// three stride-2 convolutions and projected to the encoder width (a pass of
// its own, subsample.h), then one transformer graph that adds per-chunk
// sinusoidal positions, attends over every token of the clip and projects
// the result to the decoder width: one audio embedding per audio token.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_hparams.h"
#include "arch/qwen3_asr/qwen3_asr_weights.h"

namespace auralis::qwen3_asr {

// How one clip's frames fall into chunks; all zero past chunk_frames when
// there are no frames or no window.
struct ChunkLayout {
    int32_t frames = 0;
    int32_t chunk_frames = 0;   // 2 * encoder.n_window
    int32_t n_chunks = 0;       // ceil(frames / chunk_frames)
    int32_t last_frames = 0;    // frames of the last chunk, 1 .. chunk_frames
    int32_t chunk_tokens = 0;   // conv_out_len(chunk_frames)
    int32_t last_tokens = 0;    // conv_out_len(last_frames)
    int32_t padded_tokens = 0;  // n_chunks * chunk_tokens
    int32_t valid_tokens = 0;   // the clip's audio tokens
    int32_t frame_tokens = 0;   // conv_out_len(frames)
};

ChunkLayout chunk_layout(int32_t frames, const Hparams& hp);

// Cuts band-major features (n_mels rows of n_frames) into chunk blocks
// [chunk][band][chunk_frames], the short last chunk padded with zeros.
// Returns the chunk count.
int32_t chunk_mel(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkLayout& layout,
                  std::vector<float>& out);

// The sinusoid table [positions][channels]: sines in the first half of a
// row, cosines in the second, at rates timescale^(-j / (half - 1)) (rate 1
// when half is 1); all zero for an odd channel count or no positions.
std::vector<float> encoder_positions(int32_t channels, int32_t positions, double timescale);

struct SubsampleGraph {
    ggml_tensor* mel_in = nullptr;  // F32 [chunk_frames, mels, 1, G]: "enc.mel_in"
    ggml_tensor* out = nullptr;     // F32 [d_model, chunk_tokens, G]: "enc.subsample.pass"
    ggml_cgraph* graph = nullptr;
};

// The subsampling of G chunks; a record without a graph after one line.
SubsampleGraph subsample_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t group);

// The three convolutions and the projection of mel [chunk_frames, mels, 1,
// n] → [d_model, chunk_tokens, n]; null after one line when the width left
// is not chunk_tokens.
ggml_tensor* conv_downsample(ggml_context* ctx, const Weights& w, int32_t channels, int32_t chunk_tokens,
                             ggml_tensor* mel);

// One pre-norm transformer layer on x [d_model, T, B] with an optional
// additive key mask; the result has x's extents.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayerWeights& w,
                           int32_t d_model, int32_t n_heads, bool flash);

struct EncoderGraph {
    ggml_tensor* subsample_out = nullptr;  // F32 [d_model, chunk_tokens, n_chunks]: "enc.subsample.out"
    ggml_tensor* pos_emb = nullptr;        // F32 [d_model, chunk_tokens]: "enc.pos_emb.in"
    ggml_tensor* out = nullptr;            // [output_dim, valid_tokens]: "enc.proj.out"
    ggml_tensor* pos_add = nullptr;        // taps for the debug dumps
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_cgraph* graph = nullptr;
    ChunkLayout layout;
};

// The transformer graph of one clip; a record without a graph after one line.
EncoderGraph encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkLayout& layout,
                           bool flash);

// The transformer graph of B clips padded to C chunks each: E = C *
// chunk_tokens rows per clip, each clip's padding hidden by its key mask.
struct EncoderBatchedGraph {
    ggml_tensor* subsample_out = nullptr;  // F32 [d_model, chunk_tokens, B * C]: "enc.subsample.out"
    ggml_tensor* pos_emb = nullptr;        // F32 [d_model, chunk_tokens]: "enc.pos_emb.in"
    ggml_tensor* mask = nullptr;           // [E, E, 1, B], F16 with flash, else F32: "enc.attn_mask.in"
    ggml_tensor* out = nullptr;            // [output_dim, E, B]: "enc.proj.out"
    ggml_cgraph* graph = nullptr;
    int32_t B = 0;
    int32_t C = 0;
    int32_t chunk_tokens = 0;
    int32_t E = 0;
};

// A record without a graph after one line.
EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_chunks_max,
                                          int32_t n_batch, bool flash);

}  // namespace auralis::qwen3_asr
