// Gives every decoder block one gate/up matrix [hidden, 2 * intermediate]
// (gate rows first, then up rows) from the separate gate and up tensors of
// the model file. When a block's up tensor lies directly behind its gate
// tensor in one backend buffer, the packed matrix is a second tensor header
// over those bytes; otherwise it gets storage of its own and both halves are
// copied in. One info line tells how many blocks were aliased and why the
// others were copied.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "runtime/tensor_store.h"

namespace auralis {

// One block: its gate and up tensors, each [hidden, intermediate] of one
// type, and the slot (inside the architecture's block record) that receives
// the packed tensor.
struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** slot = nullptr;
};

// Why a block was copied instead of aliased, in the order the reasons are
// tried; the info line counts them in this order.
enum GateUpCopyReason : int {
    kGateUpAliasDisabled = 0,  // the switch AURALIS_NO_GATE_UP_ALIAS is on
    kGateUpDifferentBuffers,   // up lies in another buffer than gate
    kGateUpView,               // gate or up is a view of another tensor
    kGateUpNotContiguous,      // gate or up is not contiguous
    kGateUpNotAdjacent,        // up does not start right after gate
    kGateUpSplitMapping,       // the buffer is near its type's largest allocation
    kGateUpPaddedStorage,      // the buffer would pad the packed tensor
    kGateUpReasonCount
};

using GateUpReasonCounts = std::array<size_t, kGateUpReasonCount>;

// Fills every entry's slot with its packed tensor, whose header lives in
// store.context; copies go to one new buffer store.buffer on `backend`,
// marked as holding weights. `name` begins every message. Returns 0,
// AURALIS_STATUS_GGUF_LOAD_ERROR for bad arguments or tensors,
// AURALIS_STATUS_OUT_OF_MEMORY when storage cannot be had, or
// AURALIS_STATUS_BACKEND_ERROR when an alias cannot be placed. On failure
// the slots this call filled are cleared again; the owner releases the
// store (ctx_buffer_free).
auralis_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                            const std::vector<GateUpEntry>& entries, TensorStore& store, const char* name);

// Logs the info line of a packing: `aliased` of `blocks` aliased, saving
// `bytes_saved` bytes, the others copied for the reasons counted.
void describe_gate_up_packing(const char* name, size_t aliased, size_t blocks, size_t bytes_saved,
                              const GateUpReasonCounts& reasons);

}  // namespace auralis
