// The batched run of the attention encoder-decoder family. On a graphics
// primary with fused decoder attention, a batch of clips is decoded
// together: the log-mel features of all clips in parallel (one thread each),
// the encoder clip by clip, the cross keys and values of all clips in one
// graph, and the shared batched greedy loop stepping every clip at once over
// one batched cache. Everywhere else the clips run one by one through the
// architecture's single run. Each clip leaves one batch result with its own
// status.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "family/encdec/encdec_model.h"
#include "family/encdec/encdec_run.h"
#include "runtime/arch_ops.h"

namespace auralis {

// What a run_batch hook checks before anything else: a session with a model
// that has backends and a front end, sample and count arrays, n of 1 or more.
bool batch_arguments_ok(const auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n);

// Whether n clips decode together on this session: more than one clip, fused
// decoder attention, a graphics primary and no tensor dumps (the dump
// settings are read first).
bool batch_decodes_together(const EncDecSession& session, const EncDecModel& model, int32_t n);

// The cache span of the first batched step graph: the largest of 64, 32, 16,
// ... not above kv_cap (kv_cap itself when it is below 1).
int32_t first_step_window(int32_t kv_cap);

// The clips through the batched road with the prompt every clip shares. The
// batch results start afresh. Per-clip problems (no samples, a failing front
// end or encoder: 1; too long: 17; truncated: 18; repeating: 19) go into the
// clip's result and the call returns 0; failures shared by all clips (the
// cache, the cross keys and values, the decode, an abort before it) return
// their status without results.
auralis_status encdec_run_batch(EncDecSession& session, const EncDecModel& model, const float* const* samples,
                                const int32_t* counts, int32_t n, const std::vector<int32_t>& prompt,
                                const TranscriptForm& form);

// The serial road: each clip through the architecture's single run with the
// batch's run parameters, one result per clip (runtime/batch_runners.h).
auralis_status run_batch_serial(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params, RunHook run);

}  // namespace auralis
