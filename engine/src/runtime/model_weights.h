// The base of every model that holds weights: the descriptions of the
// file's tensors, where their data lives (mapped or copied) and the devices
// they were placed on, released in one place.
//
// A model keeps the tensors it makes beside its weights in TensorStore
// members of its own class. C++ destroys those members before this base's
// destructor runs, so every store is freed while the backends that made its
// buffer still exist; the devices go last.
#pragma once

#include <ggml.h>

#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/weights.h"

namespace auralis {

struct WeightedModel : auralis_model {
    WeightedModel() = default;
    // Releases the weight storage, then the weight context, then the
    // devices. May throw, as auralis_model's may.
    ~WeightedModel() noexcept(false) override;

    ggml_context* weight_ctx = nullptr;  // the weight tensors' descriptions
    DeviceSelection devices;
    WeightStorage storage;
};

}  // namespace auralis
