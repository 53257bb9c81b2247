/*
 * Frees weight data before the devices, since backend buffers must not outlive their backend.
 */
#include "runtime/model_weights.h"

namespace auralis {

WeightedModel::~WeightedModel() noexcept(false) {
    release_mapped_weights(&storage);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    free_device_backends(&devices);
    primary_backend = nullptr;
}

}  // namespace auralis
