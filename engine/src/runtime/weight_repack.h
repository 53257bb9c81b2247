// Matrix weights on the processor in the CPU backend's repacking buffer
// ("CPU_REPACK"): ggml stores some quantised types there in tiled layouts
// that its products read faster. A repacked weight can only be the first
// operand of a matrix product with F32 columns (nothing can read it back),
// so an architecture hands over exactly the weights its graphs use that way.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

#include "auralis.h"
#include "runtime/devices.h"

namespace auralis {

// The CPU backend's repacking buffer type, or null when ggml offers none.
ggml_backend_buffer_type_t cpu_repack_buffer_type();

// Whether ggml would repack `weight` (a 2-D tensor of its type and shape)
// for products with F32 columns on this processor.
bool repacks_for_products(const ggml_tensor* weight);

// The types whose repacked products measured faster at the shapes of the
// engine's models (bench/cpu_repack_bench).
bool repacking_pays_off(ggml_type type);

// On a CPU primary, moves each weight of `slots` that ggml repacks and that
// pays off into one repacking buffer: a copy in a new context and buffer
// handed to the caller (who frees both), the slot pointing at it from then
// on. Does nothing on other primaries or when no weight qualifies. 7 on
// allocation failure.
auralis_status repack_matrix_weights(const DeviceSelection& devices, const std::vector<ggml_tensor**>& slots,
                                     const char* tag, ggml_context** new_context, ggml_backend_buffer_t* new_buffer);

}  // namespace auralis
