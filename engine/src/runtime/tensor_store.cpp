/*
 * Moves the context and its buffer between stores by exchanging the source's pointers for null, so
 * the destructor of a moved-from store finds nothing left to release.
 */
#include "runtime/tensor_store.h"

#include <utility>

#include "runtime/devices.h"

namespace auralis {

TensorStore::TensorStore(TensorStore&& other) noexcept
    : context(std::exchange(other.context, nullptr)), buffer(std::exchange(other.buffer, nullptr)) {}

TensorStore& TensorStore::operator=(TensorStore&& other) noexcept {
    // Without this test a self-move would free the very pair it is about to take over.
    if (this != &other) {
        ctx_buffer_free(*this);
        context = std::exchange(other.context, nullptr);
        buffer = std::exchange(other.buffer, nullptr);
    }
    return *this;
}

TensorStore::~TensorStore() { ctx_buffer_free(*this); }

void ctx_buffer_free(TensorStore& store) {
    guarded_buffer_free(store.buffer);
    if (store.context != nullptr) ggml_free(store.context);
    store.buffer = nullptr;
    store.context = nullptr;
}

}  // namespace auralis
