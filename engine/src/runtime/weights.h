// Weight placement and tensor loading. An architecture's load_model hook
// declares its weight tensors (shapes and types, no data) in a ggml context
// and calls load_weights once. The loader either leaves the weights in a
// read-only mapping of the model file (CPU primary, tensor stored as
// declared, aligned) or copies them into one buffer of the primary backend,
// and logs in one line where they ended up and why.
//
// Every tensor that is not mapped is read with exactly the type and byte
// size it was declared with; a file that stores it in another type or size
// fails the load with AURALIS_STATUS_GGUF_LOAD_ERROR, and so does a file
// that does not hold all of a tensor's bytes, before the copy's buffer is
// allocated. An architecture that wants another form converts after loading.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/devices.h"
#include "runtime/model_file.h"

namespace auralis {

// Where one weight context's tensors live; owned by the model.
struct WeightStorage {
    // The read-only view of the whole model file, or null.
    void* mapping = nullptr;
    uint64_t mapping_size = 0;
    // The buffer that wraps the mapping, or null.
    ggml_backend_buffer_t mapped_buffer = nullptr;
    // The primary backend's buffer for the tensors that are not mapped.
    ggml_backend_buffer_t copy_buffer = nullptr;
};

// place_weights, then read_tensor_data. Statuses: 1 missing primary, GGUF or
// weight context; 4 file problems (missing, mismatched or truncated
// tensors); 7 out of memory; 8 backend errors.
auralis_status load_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                            const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                            WeightStorage* storage);
// Chooses between mapping and copying, maps or allocates, logs the outcome.
auralis_status place_weights(const ModelFile& file, gguf_context* gguf, ggml_context* weights,
                             const DeviceSelection& devices, const auralis_model_params& params, const char* tag,
                             WeightStorage* storage);
// Reads the bytes of every tensor of the context that is not mapped.
auralis_status read_tensor_data(const ModelFile& file, gguf_context* gguf, ggml_context* weights, const char* tag,
                                WeightStorage* storage);

// Maps the whole file read-only (closing an earlier view first). On failure
// returns false with the reason filled.
bool map_model_file(WeightStorage* storage, const std::string& path, std::string* reason);
void unmap_model_file(WeightStorage* storage);
// Frees both buffers (guarded), then unmaps. The model calls it on
// destruction, before it frees its backends.
void release_mapped_weights(WeightStorage* storage);
// True when the tensor lives in the mapped buffer.
bool backend_owns_tensor(const WeightStorage& storage, const ggml_tensor* tensor);

// Allocates every unallocated tensor of the context on the primary backend
// (the legacy formats, which are never mapped). 7 or 8 on failure.
auralis_status alloc_weight_storage(ggml_context* weights, const DeviceSelection& devices, const char* tag,
                                    WeightStorage* storage);

// Results of read_f32_tensor.
enum class F32TensorRead : int32_t {
    kOk = 0,
    kMissing = 1,    // no tensor of that name; nothing is logged
    kWrongType = 2,  // not F32
    kWrongSize = 3,  // 0 bytes, not a multiple of 4, or not the expected count
    kReadError = 4,  // the file does not open, seek fails or the read is short
};
// Reads a small F32 tensor of the file into *values (cleared first).
// expected_count 0 accepts any element count.
F32TensorRead read_f32_tensor(gguf_context* gguf, const ModelFile& file, const char* name, size_t expected_count,
                              const char* tag, std::vector<float>* values);

// The number of tensors of the context named "<prefix><decimal number><suffix>",
// such as "enc.blocks.7.norm_ff1.weight": what a file holds of a numbered
// record, counted without allocating. A loader checks a layer count against
// it before it sizes anything from the count.
int64_t count_numbered_tensors(const ggml_context* context, const char* prefix, const char* suffix);

// The named tensor of the context when its type is one of `types` and its
// dimensions (ggml order, 1 to 4 listed, the rest must be 1) match
// `expected_ne`; otherwise null after logging why.
ggml_tensor* tensor_checked(ggml_context* context, const char* name, const std::vector<ggml_type>& types,
                            const std::vector<int64_t>& expected_ne, const char* tag);

// One half-precision pointwise-convolution weight to promote to F32, and
// the slot (in the model's weights) that then points at the F32 copy.
struct ConvPwPromotion {
    ggml_tensor** slot = nullptr;
    ggml_tensor* f16 = nullptr;
};
// On a CPU primary, replaces each listed F16 weight by an F32 copy in a new
// context and buffer handed to the caller (who frees both). Does nothing
// on other primaries or for an empty list. 7 on allocation failure.
auralis_status promote_conv_pw_f32(const DeviceSelection& devices, const std::vector<ConvPwPromotion>& pairs,
                                   const char* tag, ggml_context** new_context, ggml_backend_buffer_t* new_buffer);

// How promote_to_f32 widens: the source type it replaces, and its two lines
// (whole sentences, logged as they stand).
struct F32Promotion {
    ggml_type from = GGML_TYPE_F16;
    const char* alloc_failed = "";   // error: the new buffer cannot be had
    const char* no_conversion = "";  // warning: ggml has no conversion of `from` to float
};
// Replaces the weight in every slot whose tensor is of type how.from by an
// F32 copy of the same extents and name, in a new context and one buffer on
// `backend` marked as weights, both handed to the caller (who frees them).
// *promoted counts the copies; 0 and nothing made when no slot qualifies or
// ggml cannot convert the type (the sources then stay in use). 7 when the
// context or the buffer cannot be had.
auralis_status promote_to_f32(ggml_backend_t backend, const std::vector<ggml_tensor**>& slots, const F32Promotion& how,
                              ggml_context** new_context, ggml_backend_buffer_t* new_buffer, size_t* promoted);

}  // namespace auralis
