// The Sortformer diarization model of a standalone file: the network, its
// tensor descriptions and weight storage, the devices, the folded batch-norm
// vectors and the front end.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <memory>

#include "blocks/frontend/mel_frontend.h"
#include "blocks/sortformer/sortformer_net.h"
#include "runtime/arch_ops.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/weights.h"

namespace auralis {

extern const arch_ops sortformer_ops;

struct SortformerModel : auralis_model {
    SortformerModel() = default;
    ~SortformerModel() noexcept(false) override;

    SortformerNet net;
    ggml_context* weight_ctx = nullptr;  // tensor descriptions of the file
    DeviceSelection devices;
    WeightStorage storage;
    ggml_context* fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

inline constexpr const char* kSortformerDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

auralis_status sortformer_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);

// True only for a model, the diarization kind and the tag SFDR.
bool sortformer_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag);

}  // namespace auralis
