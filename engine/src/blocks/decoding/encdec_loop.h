// The shared greedy decode loop of the encoder-decoder architectures. One
// decoder step graph advances every utterance of a batch by one token: the
// loop feeds the shared decoder prompt to all utterances, then each its own
// last token, until every utterance has emitted end-of-stream or the budget
// or position cap is reached. It grows the key-value capacity on demand
// (the architecture's step builder rebuilds the graph for it), runs the
// repetition guard per utterance and reports why each utterance stopped.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "auralis.h"

namespace auralis {

struct SessionCore;

// The handles of one built step graph over B utterances, filled by the
// step builder. The four inputs and the output are tensors the builder has
// allocated on the session's scheduler.
struct EncDecStepIO {
    ggml_tensor* token_ids = nullptr;  // B i32: the token fed to each utterance
    ggml_tensor* pos_ids = nullptr;    // B i32: each utterance's decoder position
    ggml_tensor* kv_idx = nullptr;     // B i64: the cache slot each utterance writes
    ggml_tensor* mask = nullptr;       // B rows x capacity f16: 0 visible, -inf hidden
    ggml_tensor* argmax = nullptr;     // B i32 output: the id of each utterance's largest logit
    ggml_cgraph* graph = nullptr;
};

// Makes the decoder's key-value cache hold `capacity` positions for every
// utterance, builds and allocates the one-token step graph on the session's
// scheduler, uploads its own constant inputs and fills `io`. Returns 0,
// AURALIS_STATUS_OUT_OF_MEMORY when the graph or cache cannot be had, or
// another status.
using EncDecStepBuilder = std::function<auralis_status(int32_t capacity, EncDecStepIO& io)>;

// Why an utterance stopped, one byte per utterance.
enum EncDecStopReason : uint8_t {
    kStopEndOfStream = 0,  // also every inactive utterance
    kStopBudget = 1,       // the generation budget or the position cap
    kStopRepetition = 2,   // the repetition guard
};

// The self-attention mask of all utterances: row i, cell p at
// i * capacity + p.
struct F16Mask {
    int32_t rows = 0;
    int32_t capacity = 0;
    std::vector<ggml_fp16_t> cells;
};

// Before the step at `position`: when the capacity does not cover it,
// doubles it (from at least 1) up to what the position needs, never beyond
// max_pos, rebuilds the mask with positions 0 .. position-1 visible and
// calls the step builder with the new capacity, returning its status.
auralis_status grow_f16_mask(F16Mask& mask, int32_t position, int32_t max_pos, const EncDecStepBuilder& build_step,
                             EncDecStepIO& io);

// Greedy decoding of `n_batch` utterances in lock step. The first n_prompt
// ids of `prompt` are fed to every utterance; the last prompt step yields
// each utterance's first token, and up to max_steps - 1 generation steps
// follow, at positions below max_pos. Emitted tokens (never `eos`) are
// appended to outputs[i]; inactive utterances are computed but never
// decoded. The number of graph computations and the stop reasons are stored
// when asked, once the loop completes. The repetition warnings lead with
// `label` ("batched decode" when none is given).
//
// Returns AURALIS_STATUS_INVALID_ARGUMENT for a bad call (no scheduler or
// builder, n_batch below 1, active or outputs not sized to the batch,
// n_prompt outside 1 .. min(max_pos, prompt size), a negative capacity, or
// a step graph whose tensors do not fit the batch), the builder's status,
// AURALIS_STATUS_BACKEND_ERROR when a computation fails, or
// AURALIS_STATUS_ABORTED when the session's abort callback answers true.
auralis_status batched_decode(SessionCore& session, ggml_backend_sched_t sched, const EncDecStepBuilder& build_step,
                              std::span<const int32_t> prompt, int32_t n_prompt, int32_t capacity, int32_t max_steps,
                              int32_t max_pos, int32_t eos, int32_t n_batch, const std::vector<bool>& active,
                              std::vector<std::vector<int32_t>>& outputs, int32_t* n_computations = nullptr,
                              std::vector<uint8_t>* stop_reasons = nullptr, const char* label = nullptr);

}  // namespace auralis
