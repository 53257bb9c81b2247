// The encoder chunk by chunk: the conv front over whole groups of new mel
// frames, continued from its two caches, then encoder chunks of at most
// kEncoderChunkMax positions against a key-value cache of the earlier
// positions, which slides when a chunk would run past its end. A live
// stream encodes its audio this way step after step; the offline and
// batched runs encode a clip this way when it is longer than the whole-clip
// encoder takes. Either way the embeddings are the whole-clip encoder's.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_hparams.h"
#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::voxtral_realtime {

struct Session;
struct Model;

// Slots per layer of the encoder cache.
inline constexpr int32_t kEncoderCacheSlots = 1536;
// The most encoder positions one chunk graph takes.
inline constexpr int32_t kEncoderChunkMax = 512;

struct StreamTimes {
    int64_t mel_us = 0;
    int64_t conv_us = 0;
    int64_t encoder_us = 0;
    int64_t encoder_compute_us = 0;
    int64_t decoder_us = 0;
};

// What the chunked encoder keeps from one chunk to the next. Positions and
// frames count from the start of the left-padded signal.
struct ChunkedEncoderState {
    LmKvCache encoder_kv;  // F32, kEncoderCacheSlots positions per layer
    int32_t encoder_write_slot = 0;
    int32_t encoder_evicted = 0;
    int32_t encoder_produced = 0;

    std::vector<float> conv0_cache;  // the two mel frames before the next chunk
    std::vector<float> conv1_cache;  // the first convolution's last output frame
    // Conv-front rows (encoder width each) that no encoder chunk has taken yet.
    std::vector<float> conv_rows;
    int32_t mel_consumed = 0;

    std::vector<float> embeddings;  // decoder-width rows given (a stream drops those its decoder took)
    int32_t embeddings_produced = 0;

    StreamTimes times;
};

// Band-major features (band b of frame j at b * frames + j) whose frame j is
// absolute frame first + j; the encoder takes frames below `usable`.
struct MelFrames {
    const float* values = nullptr;
    int32_t first = 0;
    int32_t frames = 0;
    int32_t usable = 0;
};

// What a graph's failures log: "<op>: <what> graph allocation failed — out
// of memory." and "<op>: <what> graph compute failed (<ggml status>)".
struct GraphLabel {
    const char* op = nullptr;
    const char* what = nullptr;
};

// Whether the model's encoder fits the chunks: its sliding window beside one
// chunk in the cache, and chunks of whole audio tokens.
bool chunked_encoder_fits(const Hparams& hp);

// Allocates `graph` on the session's scheduler (made on first use), runs
// `upload` to fill its inputs and computes it with the session's threads;
// `compute_us` (may be null) receives the compute time. 8 when the
// scheduler cannot be made or the compute fails, 7 when the allocation fails.
auralis_status compute_graph(Session& session, const Model& model, const GraphLabel& label, ggml_cgraph* graph,
                             const std::function<void()>& upload, int64_t* compute_us);

// A fresh encoder cache and zero conv caches: the state of a signal's start.
// 7 after "<op>: encoder KV cache allocation failed — out of memory."
auralis_status start_chunked_encoder(ChunkedEncoderState& st, const Model& model, const char* op);

// The conv front over the whole groups of 2 x downsample_factor frames from
// the state's consumed frames to mel.usable; its rows wait in the state.
// 13 when the session's abort callback asks.
auralis_status conv_front(Session& session, const Model& model, ChunkedEncoderState& st, const MelFrames& mel,
                          const GraphLabel& label);

// Encoder chunks over the waiting conv-front rows, their embeddings appended
// to the state's. 13 when the session's abort callback asks before a chunk.
auralis_status encode_waiting_rows(Session& session, const Model& model, ChunkedEncoderState& st,
                                   const GraphLabel& label);

// Moves the `keep` encoder-cache slots that end at `write_slot` to the
// front of every layer, keys and values.
void slide_encoder_cache(LmKvCache& cache, const Model& model, int32_t keep, int32_t write_slot);

// All whole audio tokens of a clip's features, chunk by chunk, into `rows`
// (decoder width each); the conv front takes a slice of frames at a time.
auralis_status encode_clip_chunked(Session& session, const Model& model, const MelFrames& mel, const GraphLabel& label,
                                   std::vector<float>& rows);

}  // namespace auralis::voxtral_realtime
