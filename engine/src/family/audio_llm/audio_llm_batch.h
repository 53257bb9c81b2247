// The kit every batched audio-LLM run shares around its own graphs: the
// log-mel features of all clips computed side by side, the prompts of a
// batch padded to the longest with the audio rows put in by a mask, a
// batched key-value cache kept from call to call while the batch keeps its
// shape, and the per-clip records a batch leaves in the session.
//
// A clip is "live" while the batch still decodes it; a clip that lost its
// place (no samples, features failed, too long) keeps its own status and
// gets an empty record.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/frontend/mel_frontend.h"
#include "runtime/result.h"
#include "runtime/session.h"

namespace auralis {

// The features of a batch, one element per clip in input order.
struct ClipFeatures {
    std::vector<std::vector<float>> mel;  // band-major, as MelFrontend::compute gives it
    std::vector<int32_t> frames;
    std::vector<uint8_t> live;  // 1 when the clip had samples and its features were computed
    int64_t elapsed_us = 0;     // wall time of the whole step
};

// The log-mel features of every clip, one clip per task and one front-end
// thread per task, on `n_threads` workers (cpu_thread_budget(8) when 0 or
// less). A null clip or one without samples stays not live.
ClipFeatures clip_features(const MelFrontend& frontend, const float* const* samples, const int32_t* counts,
                           int32_t n_clips, int32_t n_threads);

// One clip of a batched prompt: its ids, where its audio rows start and its
// audio embeddings (hidden floats per row, as many rows as placeholders).
// A prompt whose placeholders are not one run names each row's position
// instead.
struct BatchedPromptClip {
    bool live = false;
    const std::vector<int32_t>* ids = nullptr;
    int32_t audio_offset = 0;
    const std::vector<float>* audio = nullptr;
    const std::vector<int32_t>* audio_positions = nullptr;  // when set: audio row k at position [k]
};

// The host inputs of a batched prefill over B clips padded to T tokens.
// Clip b owns the T rows from b * T on; padding rows and the rows of clips
// that are not live hold id 0 and are kept as embedded.
struct BatchedPrompts {
    int32_t T = 0;                   // the longest live prompt; 0 when no clip is live
    int32_t B = 0;                   // the clip count
    std::vector<int32_t> ids;        // [T, B]: each prompt right-padded with 0
    std::vector<float> keep;         // [T * B]: 0 at audio rows, 1 elsewhere
    std::vector<float> dense;        // [hidden, T * B]: the audio rows, 0 elsewhere
    std::vector<int32_t> positions;  // [T]: 0 .. T - 1, shared by every clip
    std::vector<ggml_fp16_t> mask;   // [T, T]: causal, shared by every clip
    std::vector<int64_t> kv_idx;     // [T, B]: the cache row of each position, its index
    std::vector<int32_t> last_idx;   // [B]: prompt length - 1 of a live clip, else 0
};

// Pads and lays out the prompts; every live clip's audio must fit its prompt
// from its offset on (checked by the caller, which built the prompt).
BatchedPrompts batched_prompts(const std::vector<BatchedPromptClip>& clips, int32_t hidden);

// The decoder input of a batched prompt: embedded [hidden, T * B] × keep
// [1, T * B] + dense [hidden, T * B], so the audio rows replace their
// placeholders' embeddings.
ggml_tensor* inject_audio_dense(ggml_context* ctx, ggml_tensor* embedded, ggml_tensor* keep, ggml_tensor* dense);

// A batched cache with the shape it was made for.
struct LmBatchedKv {
    LmKvCache cache;
    int32_t sequences = 0;
    int32_t positions = 0;
};

// Gives `kv` `sequences` sequences of `positions` positions: a cache made
// for exactly that shape is kept with its buffer cleared and its counters
// reset; otherwise it is freed and made anew by kv_init_batched, and a debug
// line "<who>: batched KV cache made for <n> sequences of <p> positions"
// tells so. False, with the cache freed, when it cannot be had; the caller
// logs its own line.
bool ensure_lm_kv_batched(LmBatchedKv& kv, ggml_backend_t backend, int32_t positions, int32_t sequences,
                          int32_t n_head_kv, int32_t head_dim, int32_t n_layer, int32_t kv_type, const char* who);

// The batch's timings, summed over the clips, in microseconds.
struct BatchedClipTimings {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Writes a live clip's result (text, raw text, language, segments) into its
// record.
using FillClipResult = std::function<void(int32_t clip, auralis_batch_result& record)>;

// Replaces the session's batch results by one record per clip in input
// order. A live clip's record is filled by `fill`; its status is 0 for a
// clip that reached end-of-stream, 19 for one the repetition guard stopped
// and 18 for one that stopped without end-of-stream (both set the session's
// truncated flag); its timings are the batch's divided by the live count.
// Any other clip gets an empty record with its status.
void finish_batched_clips(auralis_session& session, const std::vector<uint8_t>& live,
                          const std::vector<int32_t>& statuses, const std::vector<uint8_t>& stop_reasons,
                          const BatchedClipTimings& timings, const FillClipResult& fill);

}  // namespace auralis
