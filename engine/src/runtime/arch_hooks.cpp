/*
 * Ties device selection to weight loading: the devices chosen in the first step are the ones the
 * second step loads onto.
 */
#include "runtime/arch_hooks.h"

namespace auralis {

auralis_status place_model_weights(auralis_model& model, const ModelFile& file, gguf_context* tensors,
                                   ggml_context* weight_ctx, const auralis_model_params& params, const char* tag,
                                   DeviceSelection& devices, WeightStorage& storage) {
    if (auto s = select_devices(params.backend, params.device, tag, &devices); s) return s;
    // Recorded before the weights load, so both fields are set even when load_weights fails.
    model.primary_backend = devices.primary;
    model.backend_name = ggml_backend_name(devices.primary);
    return load_weights(file, tensors, weight_ctx, devices, params, tag, &storage);
}

}  // namespace auralis
