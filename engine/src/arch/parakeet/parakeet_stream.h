// The streaming hooks of the Parakeet architecture. The model's attention
// style decides the mode: chunked_limited models stream cache-aware
// (extension record PKST picks the right context from the training menu),
// chunked_limited_with_rc models stream buffered windows (PKBS picks left
// context, chunk and right context from the three menus); regular models do
// not stream. Chunks are decoded by the RNN-T head only.
#pragma once

#include <cstdint>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"
#include "runtime/arch_ops.h"

namespace auralis {

bool parakeet_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

auralis_status parakeet_stream_validate(auralis_session* session, const auralis_run_params* params,
                                        const auralis_stream_params* stream);
auralis_status parakeet_stream_begin(auralis_session* session, const auralis_run_params* params,
                                     const auralis_stream_params* stream);
auralis_status parakeet_stream_feed(auralis_session* session, const float* pcm, int32_t n,
                                    auralis_stream_progress* progress);
auralis_status parakeet_stream_finish(auralis_session* session, auralis_stream_progress* progress);
void parakeet_stream_reset(auralis_session* session);

// The attention contexts (encoder frames) a cache-aware stream runs with.
auralis_status parakeet_cache_aware_geometry(const ParakeetModel& model, const auralis_stream_params* stream,
                                             int32_t& left, int32_t& right);
// The left context, chunk and right context (encoder frames) of a buffered
// stream.
auralis_status parakeet_buffered_geometry(const ParakeetModel& model, const auralis_stream_params* stream,
                                          int32_t& left, int32_t& chunk, int32_t& right);

// Rebuilds the session's result from the running hypothesis: tokens with
// times, the text and the raw text; no words or segments.
void parakeet_stream_assembly(ParakeetSession& session, const ParakeetModel& model);

}  // namespace auralis
