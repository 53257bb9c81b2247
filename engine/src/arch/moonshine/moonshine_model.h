// The Moonshine model and session objects, the load hook that turns a GGUF
// file into a MoonshineModel and the session hook. A loaded model is
// read-only and may back several sessions; a session serves one run at a
// time and keeps its encoder output and decoder caches from run to run.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/moonshine_hparams.h"
#include "arch/moonshine/moonshine_weights.h"
#include "family/moonshine/moonshine_kv_cache.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralis {

extern const arch_ops moonshine_ops;

struct MoonshineModel : auralis_model {
    MoonshineModel() = default;
    ~MoonshineModel() noexcept(false) override;
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    MoonshineHparams hparams;
    MoonshineWeights weights;
    ggml_context* weight_ctx = nullptr;
    DeviceSelection devices;
    WeightStorage storage;
};

struct MoonshineSession : auralis_session {
    ~MoonshineSession() noexcept(false) override;

    std::vector<float> enc_out;  // the last clip's encoder frames, d_model values each
    int32_t n_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
};

// The decoder runs token by token on the host-built graph (CPU-like devices
// and dumps) or on one step graph built once (graphics devices).
bool moonshine_host_stepped(const MoonshineModel& model);

auralis_status moonshine_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out);
auralis_status moonshine_init_context(auralis_model* model, const auralis_session_params* params,
                                      auralis_session** out);

}  // namespace auralis
