// A ggml context and the backend buffer that holds its tensors' data: the
// form in which a model keeps tensors it makes beside its weights (packed,
// folded or converted copies), and their release.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

namespace auralis {

// A ggml context and the backend buffer that holds its tensors' data, owned:
// the store releases both when it dies, the buffer first. Moving hands both
// over and leaves the source empty.
struct TensorStore {
    TensorStore() = default;
    TensorStore(const TensorStore&) = delete;
    TensorStore& operator=(const TensorStore&) = delete;
    TensorStore(TensorStore&& other) noexcept;
    TensorStore& operator=(TensorStore&& other) noexcept;
    ~TensorStore();

    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Releases the buffer, then the context, each when present, and clears both.
void ctx_buffer_free(TensorStore& store);

}  // namespace auralis
