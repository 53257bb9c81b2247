#include "runtime/tensor_store.h"

#include "runtime/devices.h"

namespace auralis {

void ctx_buffer_free(TensorStore& store) {
    guarded_buffer_free(store.buffer);
    if (store.context != nullptr) ggml_free(store.context);
    store.buffer = nullptr;
    store.context = nullptr;
}

}  // namespace auralis
