// The language-model half of a batched audio-LLM run, once every clip's
// prompt and audio embeddings are in place: one batched prefill of the live
// clips into a batched cache, then batched greedy steps until each clip
// stops. Only the graph builders and the sizes are the architecture's own.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "family/audio_llm/lm_session_kv.h"

namespace auralis {

struct SessionCore;

// What a batched run keeps of each clip, in input order.
struct LmBatchedClips {
    explicit LmBatchedClips(int32_t n)
        : live(size_t(n), 0),
          status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
          audio(size_t(n)),
          n_audio(size_t(n), 0),
          prompts(size_t(n)),
          audio_positions(size_t(n)),
          tokens(size_t(n)) {}
    int32_t size() const { return int32_t(live.size()); }

    std::vector<uint8_t> live;                  // still in the batch
    std::vector<int32_t> status;                // the record's status of a clip out of the batch
    std::vector<std::vector<float>> audio;      // the audio embeddings, hidden floats a row
    std::vector<int32_t> n_audio;               // the rows of audio
    std::vector<std::vector<int32_t>> prompts;  // the ids, a placeholder per audio row
    // Each audio row's position in its prompt when the placeholders are not
    // one run; empty: from the setup's audio offset on.
    std::vector<std::vector<int32_t>> audio_positions;
    std::vector<std::vector<int32_t>> tokens;  // the decoded tokens, a final end token included
    std::vector<uint8_t> stop_reasons;         // LmStopReason per clip, after the decode
};

// The longest prompt and audio span among the live clips; T 0 when none is
// live, A at least 1.
struct LmBatchExtent {
    int32_t T = 0;
    int32_t A = 1;
};

LmBatchExtent lm_batch_extent(const LmBatchedClips& clips);

// What a batch may generate and the cache rows it needs, within a context
// of `limit` tokens.
struct LmBatchedSizes {
    int32_t budget = 0;  // max(256, generation_budget(A)), within limit - T, at least 0
    int32_t n_kv = 0;    // the smallest power of two >= 1024 holding T + budget, at most limit
};

LmBatchedSizes lm_batched_sizes(const LmBatchExtent& extent, double ms_per_frame, int32_t limit);

// ensure_lm_kv_batched for `sequences` clips of `positions` rows; 7 after
// "<op>: batched KV cache allocation failed (n_ctx=<positions> x
// <sequences> utterances) — out of memory. Lower
// auralis_session_params.n_ctx or the batch size."
auralis_status lm_prepare_batched_cache(LmBatchedKv& kv, ggml_backend_t backend, int32_t positions, int32_t sequences,
                                        const LmKvShape& shape, int32_t session_kv_type, const char* op);

using BuildBatchedPrefill =
    std::function<LmBatchedPrefillGraph(ggml_context*, const LmKvCache&, int32_t T, int32_t T_audio, int32_t S)>;
using BuildBatchedStep = std::function<LmBatchedStepGraph(ggml_context*, const LmKvCache&, int32_t n_kv, int32_t S)>;

// The two batched graphs of an architecture.
struct LmBatchedBuilders {
    BuildBatchedPrefill prefill;
    BuildBatchedStep step;
};

// The builders of an architecture's batched graph pair, bound to its
// weights, hyper-parameters and attention choice.
template <class Weights, class Hparams>
LmBatchedBuilders lm_batched_builders(const Weights& w, const Hparams& hp, bool flash,
                                      LmBatchedPrefillGraph (*prefill)(ggml_context*, const Weights&, const Hparams&,
                                                                       const LmKvCache&, int32_t, int32_t, int32_t,
                                                                       bool),
                                      LmBatchedStepGraph (*step)(ggml_context*, const Weights&, const Hparams&,
                                                                 const LmKvCache&, int32_t, int32_t, bool)) {
    return {[&w, &hp, flash, prefill](ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S) {
                return prefill(ctx, w, hp, kv, T, T_audio, S, flash);
            },
            [&w, &hp, flash, step](ggml_context* ctx, const LmKvCache& kv, int32_t n_kv, int32_t S) {
                return step(ctx, w, hp, kv, n_kv, S, flash);
            }};
}

// How an architecture decodes its batch.
struct LmBatchedDecodeSetup {
    const char* op = "";        // leads every message
    const char* log_site = "";  // names the scheduler's buffer lines
    const std::vector<ggml_backend_t>* backends = nullptr;
    int32_t graph_nodes = 0;
    int32_t hidden = 0;
    int32_t audio_offset = 0;  // where every prompt's audio rows start
    int32_t eos_id = -1;
    int32_t n_kv = 0;    // the cache rows a sequence attends to
    int32_t budget = 0;  // the tokens a clip may generate
    size_t prefill_bytes = 0;
    size_t step_bytes = 0;
    LmBatchedBuilders build;
};

// Wall times of the two phases, in microseconds.
struct LmBatchedDecodeTimes {
    int64_t prefill_us = 0;
    int64_t steps_us = 0;
    int32_t steps = 0;
};

// Prefills the live clips' prompts into `kv` (one sequence per clip, made
// for clips.size() sequences of at least setup.n_kv rows) and decodes them
// into clips.tokens and clips.stop_reasons. 7 when a compute context or a
// graph cannot be allocated, 4 for a graph that cannot be built, 8 for a
// failed computation, 13 when aborted. An allocation failure says "<op>:
// batched prefill graph allocation failed — out of memory." (or "batched
// step").
auralis_status lm_decode_batched_clips(SessionCore& session, const LmKvCache& kv, const LmBatchedDecodeSetup& setup,
                                       LmBatchedClips& clips, LmBatchedDecodeTimes& times);

// Where a batch's cache lives and how it is shaped.
struct LmBatchedCacheSpec {
    LmBatchedKv* kv = nullptr;
    ggml_backend_t backend = nullptr;
    LmKvShape shape;
    int32_t session_kv_type = 0;
};

// The language-model half of a batch sized by lm_batched_sizes within
// `limit` tokens: the cache prepared for the clips (lm_prepare_batched_cache
// under setup.op), then lm_decode_batched_clips with `setup`, whose n_kv and
// budget this sets. The sizes go to `sizes` when given.
auralis_status lm_decode_sized_batch(SessionCore& session, const LmBatchedCacheSpec& cache, double ms_per_frame,
                                     int32_t limit, LmBatchedDecodeSetup setup, LmBatchedClips& clips,
                                     LmBatchedDecodeTimes& times, LmBatchedSizes* sizes = nullptr);

}  // namespace auralis
