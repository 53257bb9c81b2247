// What a Parakeet session keeps while it streams: the audio received, the
// copy of the run parameters taken at begin, the decoder's carried state,
// and the state of the model's streaming mode (cache-aware or buffered).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/parakeet/transducer_graphs.h"
#include "auralis.h"

namespace auralis {

// The transducer decoder's state carried from chunk to chunk.
struct StreamDecoderState {
    PredictorState predictor;
    int32_t last_token = -1;
    int32_t frame_offset = 0;  // stream frame of the next chunk's first frame
};

// The per-layer caches of a cache-aware stream and the positional memo.
// Created by the first begin of a session and kept until it is destroyed.
struct StreamCaches {
    StreamCaches() = default;
    StreamCaches(const StreamCaches&) = delete;
    StreamCaches& operator=(const StreamCaches&) = delete;
    ~StreamCaches();
    void release_memo();

    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor*> channel;  // "stream.cache.last_channel.%d" [d_model, T_cache]
    std::vector<ggml_tensor*> time;     // "stream.cache.last_time.%d" [k - 1, d_model]
    std::vector<ggml_tensor*> key;      // "stream.cache.last_k.%d" [d_model, T_cache]
    std::vector<ggml_tensor*> value;    // "stream.cache.last_v.%d" [d_model, T_cache]
    bool created = false;
    ggml_context* memo_ctx = nullptr;
    ggml_backend_buffer_t memo_buffer = nullptr;
    std::vector<ggml_tensor*> memo;  // "stream.pos_proj.%d" [d_model / n_heads, memo_length, n_heads]
    int32_t memo_length = -1;
};

// Chunk sizes of a cache-aware stream, in mel frames.
struct CacheAwareGeometry {
    int32_t right = 0;  // attention contexts in encoder frames
    int32_t left = 0;
    int32_t first_chunk = 0;
    int32_t chunk = 0;
    int32_t first_input = 0;  // first chunk plus its pre-encode cache (none)
    int32_t input = 0;        // chunk plus the pre-encode cache
    int32_t first_drop = 0;   // encoder frames dropped after the subsampling
    int32_t drop = 0;
};

// Handles of the last chunk graph, kept while the next chunk may reuse it.
struct CachedChunkGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* prompt = nullptr;
    ggml_tensor* spk_mask = nullptr;  // a multitalker speaker's masks, or null
    ggml_tensor* bg_mask = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> channel_out, time_out, key_out, value_out;
    int32_t input_frames = -1, drop = -1, memo_length = -1, attention_type = -1;
    bool cached = false;

    void forget() { *this = CachedChunkGraph{}; }
};

struct CacheAwareState {
    StreamCaches caches;
    int32_t channel_length = 0;  // cache columns holding real frames
    int64_t consumed = 0;        // mel frames of the stream already encoded
    int64_t dropped = 0;         // samples removed from the front of the audio buffer
    CacheAwareGeometry geometry;
    bool first_chunk = true;
    int32_t chunk_counter = 0;
};

// Exchanges two streams (a multitalker run keeps one per speaker and swaps
// it into the session around each chunk).
void swap(StreamCaches& a, StreamCaches& b) noexcept;
void swap(CacheAwareState& a, CacheAwareState& b) noexcept;

// A buffered stream: windows of left context, chunk and right context slide
// over the whole audio, which is kept.
struct BufferedState {
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int32_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t position = 0;  // samples the windows have moved past
    int64_t last_left = 0, last_chunk = 0, last_right = 0;
    bool started = false;
    int32_t chunk_counter = 0;
};

struct ParakeetStreamState {
    std::vector<float> audio;
    auralis_run_params params{};
    int64_t samples_received = 0;
    CacheAwareState cache_aware;
    StreamDecoderState decoder;
    CachedChunkGraph chunk_graph;
    BufferedState buffered;
    bool buffered_mode = false;
};

}  // namespace auralis
