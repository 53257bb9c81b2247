// Greedy decoding of several utterances of an audio-LLM together. After each
// utterance's prompt was prefilled into its slot of a batched key-value cache
// and its first token chosen, one pre-built step graph advances every
// sequence by one token per computation: the loop feeds each sequence's
// current token at its position, reads back the argmax of each, appends it
// to that sequence's output, and stops each sequence on its own (end token,
// budget, full cache, or the repetition guard). The whole loop ends when all
// sequences have stopped, when the session's abort callback asks, or when a
// computation fails.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "auralis.h"

namespace auralis {

struct SessionCore;

// The tensors of one step graph over B sequences, built with
// block_step_batched and allocated on the scheduler. The graph writes each
// sequence's new key and value at its cache row and attends to the first
// n_kv rows of that sequence under the mask.
struct LmStepGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [B]: "step.input_ids"
    ggml_tensor* position = nullptr;   // I32 [B]: "step.position"
    ggml_tensor* kv_idx = nullptr;     // I64 [1, B]: "step.kv_idx", each sequence's cache row
    ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, B]: "step.mask", 0 visible, -inf hidden
    ggml_tensor* argmax = nullptr;     // I32 [B]: "step.argmax", the largest logit of each sequence
    ggml_cgraph* graph = nullptr;
};

// The state after a batched prefill, one element per sequence in batch order
// (inactive sequences included).
struct BatchedDecodeInputs {
    std::vector<uint8_t> active;      // 1: decode the sequence; 0: leave it untouched
    std::vector<int32_t> last_token;  // the prefill's argmax, already the first token of the output
    std::vector<int32_t> n_past;      // the prompt length: the first step's position and cache row
};

struct LmDecodeStats {
    int32_t steps = 0;       // graph computations
    int64_t elapsed_us = 0;  // time in the loop
};

// Why a sequence stopped, one byte per sequence.
enum LmStopReason : uint8_t {
    kLmStopEndOfSequence = 0,  // also every inactive sequence
    kLmStopBudget = 1,         // the token budget or a full cache
    kLmStopRepetition = 2,     // the repetition guard
};

// Decodes B sequences greedily with `step` on `sched`, attending to n_kv
// cache rows per sequence; appends every new token (an end token too) to
// outputs[i]. A sequence stops at eos_id, when its output holds `budget`
// tokens, when its next position would pass the last of the n_kv rows, or
// when the repetition guard sees its output repeating (the repeats dropped).
// A stopped or inactive sequence is still fed, at row min(position,
// n_kv - 1) (an inactive one its end token at row 0), and its argmax is
// ignored.
//
// The steps run on the thread count the session's first batched steps chose
// (runtime/step_threads.h), never more than the session's own; the passes
// after the decode set their own count again.
//
// Returns 0 when every sequence has stopped, filling `stats` and
// `stop_reasons` when given; AURALIS_STATUS_ABORTED when the session's abort
// callback answers true (the session is marked aborted); or
// AURALIS_STATUS_BACKEND_ERROR when a computation fails. After those two the
// outputs hold what was generated so far and neither stats nor reasons are
// written. AURALIS_STATUS_INVALID_ARGUMENT, before any step, for no
// scheduler, B < 1, n_kv < 1, inputs or outputs not sized to B, step tensors
// missing, unallocated or too small, or an active sequence positioned outside
// 0 .. n_kv - 1.
auralis_status lm_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const LmStepGraph& step, int32_t B,
                                 int32_t n_kv, int32_t eos_id, int32_t budget, const BatchedDecodeInputs& inputs,
                                 std::vector<std::vector<int32_t>>& outputs, LmDecodeStats* stats = nullptr,
                                 std::vector<uint8_t>* stop_reasons = nullptr);

}  // namespace auralis
