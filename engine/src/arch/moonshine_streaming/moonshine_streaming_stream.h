// Moonshine Streaming on a growing stream. Encoder frames are committed only
// once their look-ahead (the total right context of the sliding windows) has
// arrived, so a committed frame never changes: each new slice is encoded
// with just enough context, adapted at its absolute positions and projected
// into per-layer cross rows. The decoder's output is not final, so the whole
// transcript is decoded again over all committed frames every update
// interval (quietly), and once more when the stream finishes. The prefix of
// tokens the most recent hypotheses agree on is reported as stable.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "runtime/arch_ops.h"

namespace auralis {

// The stream extension record "MSST" (24 bytes, little-endian).
struct auralis_moonshine_streaming_stream_ext {
    uint64_t struct_size;  // at least 24
    uint32_t tag;          // kMoonshineStreamingStreamTag
    uint32_t reserved0;
    int32_t update_interval_ms;  // committed audio between interim decodes; -1: 240 ms; below -1 refused
    uint32_t reserved1;
};

inline constexpr uint32_t kMoonshineStreamingStreamTag = 0x5453534Du;  // "MSST" in memory order
inline constexpr int32_t kMoonshineStreamingDefaultIntervalMs = 240;

// Committed frames between interim decodes: ceil(16 * interval / spf), at least 1.
int32_t moonshine_streaming_interval_frames(int32_t interval_ms, int32_t samples_per_frame);

auralis_status moonshine_streaming_stream_validate(auralis_session* session, const auralis_run_params* params,
                                                   const auralis_stream_params* stream);
auralis_status moonshine_streaming_stream_begin(auralis_session* session, const auralis_run_params* params,
                                                const auralis_stream_params* stream);
auralis_status moonshine_streaming_stream_feed(auralis_session* session, const float* samples, int32_t n,
                                               auralis_stream_progress* progress);
auralis_status moonshine_streaming_stream_finish(auralis_session* session, auralis_stream_progress* progress);
void moonshine_streaming_stream_reset(auralis_session* session);
bool moonshine_streaming_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

// Commits frames [c, d) from an encode of context frames [a, b).
auralis_status moonshine_streaming_flush(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                         int32_t a, int32_t b, int32_t c, int32_t d);

// The length of the prefix the last N_h hypotheses share (3 when the
// session's stable history is 0); `ids` joins them.
int32_t moonshine_streaming_stable_prefix(MoonshineStreamingSession& session, const std::vector<int32_t>& ids);

}  // namespace auralis
