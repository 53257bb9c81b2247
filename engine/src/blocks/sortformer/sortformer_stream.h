// Streaming diarization of a whole clip's features, chunk by chunk: each
// chunk's window of mel frames is subsampled on its own, then one step graph
// runs over [speaker cache | FIFO | chunk] and the memories are updated.
// The predictions of every chunk's own frames form the output.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "auralis.h"
#include "blocks/sortformer/sortformer_net.h"
#include "blocks/sortformer/sortformer_stream_state.h"
#include "runtime/session.h"

namespace auralis {

// The mel frames one chunk reads, and how much of its subsampled output is
// context: lc encoder frames on the left, rc on the right. A later chunk
// starts at `end` of this one.
struct ChunkWindow {
    int32_t begin = 0;  // first mel frame of the window
    int32_t end = 0;    // end of the chunk's own frames
    int32_t stop = 0;   // end of the window (the right context included)
    int32_t lc = 0, rc = 0;
    int32_t drop = 0;  // encoder frames dropped from the front (aligned mode)
};

// The window of the chunk that starts at mel frame `start` of n, with
// f mel frames per encoder frame.
ChunkWindow sortformer_chunk_window(const SortformerStreamConfig& config, int32_t f, int32_t n, int32_t start);

// Runs the stream over n_frames frames of n_mels features (mel bin after mel
// bin); on success state->out_preds holds out_frames rows of S
// probabilities. 1 for bad arguments, 13 when the session's abort callback
// answers true before a chunk, 7 when a context or graph allocation fails, 4
// when a graph cannot be built, 8 when a computation fails.
auralis_status sortformer_stream_infer(SortformerStreamState* state, const SortformerHparams& hparams,
                                       const FastConformerConfig& encoder_hparams, const FastConformerWeights& encoder,
                                       const SortformerHeadWeights& head, const char* backend_name,
                                       ggml_backend_sched_t scheduler, int32_t n_threads,
                                       const SortformerStreamConfig& config, const float* features, int32_t n_mels,
                                       int32_t n_frames, SessionCore* session);

}  // namespace auralis
