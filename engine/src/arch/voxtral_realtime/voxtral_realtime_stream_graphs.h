// The encoder of a live stream, chunk by chunk: the two causal convolutions
// over new mel frames, continued from two small caches in place of the
// whole-clip graph's zero padding, and the encoder layers over new positions
// against a key-value cache of the earlier ones, then the final norm and the
// projector. Together they give the audio embeddings the whole-clip encoder
// gives. The builders only build: the caller uploads, computes and keeps
// the caches.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "arch/voxtral_realtime/voxtral_realtime_weights.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::voxtral_realtime {

inline constexpr int kEmbedderChunkNodes = 2048;

struct EmbedderChunkGraph {
    ggml_tensor* mel_in = nullptr;       // F32 [mels, n_new_mel], frame-major: "enc.mel.chunk.in"
    ggml_tensor* conv0_cache = nullptr;  // F32 [mels, 2]: "enc.conv0.cache"
    ggml_tensor* conv1_cache = nullptr;  // F32 [d_model, 1]: "enc.conv1.cache"
    ggml_tensor* out = nullptr;          // F32 [d_model, n_new_mel / 2]: "enc.embedder.chunk.out"
    ggml_tensor* conv1_next = nullptr;   // F32 [d_model, 1]: "enc.conv1.cache.next"
    ggml_cgraph* graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor* embed_in = nullptr;   // F32 [d_model, n_new]: "enc.chunk.embed_in"
    ggml_tensor* positions = nullptr;  // I32 [n_new]: "enc.chunk.positions"
    ggml_tensor* mask = nullptr;       // F16 [read_len, n_new]: "enc.chunk.mask"
    ggml_tensor* proj_out = nullptr;   // F32 [hidden, n_new / ds]: "enc.chunk.proj_out"
    ggml_tensor* enc_out = nullptr;    // F32 [d_model, n_new]: "enc.chunk.enc_out"
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_proj = 0;
};

// Where one chunk sits in the encoder cache: its n_new positions are written
// from write_slot on, and it reads the read_len slots from read_start.
struct EncoderChunkWindow {
    int32_t n_new = 0;
    int32_t write_slot = 0;
    int32_t read_start = 0;
    int32_t read_len = 0;
};

// The conv front of n_new_mel new frames (even, 2 or more); an all-null
// record after one line otherwise.
EmbedderChunkGraph embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel);

// The encoder layers, final norm and projector of one chunk; a record
// without a graph after one line naming the five numbers when the window
// does not fit the cache or n_new is not a multiple of downsample_factor.
EncoderChunkGraph encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& cache,
                                      const EncoderChunkWindow& window, bool flash);

// The attention of `layer` on the normed chunk input a [d_model, n_new]: the
// chunk's keys and values written to the cache (the copies added to the
// graph first), then attention over the window's slots under the mask.
ggml_tensor* encoder_chunk_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* a,
                                     const EncoderLayerWeights& w, ggml_tensor* positions, ggml_tensor* mask,
                                     const LmKvCache& cache, int32_t layer, const EncoderChunkWindow& window,
                                     const Hparams& hp, bool flash);

}  // namespace auralis::voxtral_realtime
