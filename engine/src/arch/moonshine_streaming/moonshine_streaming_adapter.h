// Between the encoder and the decoder of Moonshine Streaming: the adapter,
// which adds learned absolute positions to encoder frames (a frame's
// position is its index in the whole input or stream) and projects them to
// the decoder width, the session's cache, and the three ways the decoder's
// cross keys and values reach it: all frames at once (an offline run), slice
// by slice into per-layer host rows, and those rows committed together (a
// stream). The projection is linear and frame-wise, so both ways give the
// same cache.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"

namespace auralis {

// The adapter over T encoder frames (T * E values) at positions first ..
// first + T - 1: T * D values into `out`. 17 for frames past the position
// table, 4 for a model whose widths differ without a projection.
auralis_status moonshine_streaming_adapter(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                           const float* frames, int32_t T, int32_t first, bool dump,
                                           std::vector<float>& out);

// A session kv_type as the cache element: AURALIS_KV_F16 gives F16, the rest F32.
int32_t moonshine_streaming_cache_type(int32_t kv_type);

// The session's cache for `frames` cross frames: kept (and rewound) when it
// holds exactly as many and at least the decoder's positions, else made
// anew. 1 for no frames, 7 when it cannot be allocated.
auralis_status moonshine_streaming_ensure_kv(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                             int32_t frames);

// Every layer's cross keys and values of the T adapted frames (T * D
// values) into the cache; marks it ready.
auralis_status moonshine_streaming_cross_fill(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                              const std::vector<float>& adapted, int32_t T);

// The cross keys and values of n adapted frames appended to each layer's
// host rows.
auralis_status cross_kv_proj(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                             const float* adapted, int32_t n, std::vector<std::vector<float>>& k_rows,
                             std::vector<std::vector<float>>& v_rows);

// c committed frames of host rows (c * D values per layer) into the cache;
// marks it ready.
auralis_status cross_kv_commit(MoonshineStreamingSession& session, const MoonshineStreamingModel& model, int32_t c,
                               const std::vector<std::vector<float>>& k_rows,
                               const std::vector<std::vector<float>>& v_rows);

}  // namespace auralis
