// The load every audio-LLM architecture runs, step after step: the model's
// record, variant and capability defaults; the file's capability flags and
// language lists; the text side (tokenizer, hyper-parameters, prompt
// pieces); the front end; the tensor catalogue over the file's tensors; the
// weights placed on the devices the parameters ask for; and a last step that
// prepares the placed weights (gate and up packed, types converted).
//
// An architecture names its own steps in one AudioLlmLoadSteps record and
// makes its load hook a call of load_audio_llm.
#pragma once

#include "auralis.h"
#include "runtime/arch_hooks.h"
#include "runtime/arch_ops.h"
#include "runtime/model.h"
#include "runtime/model_file.h"
#include "runtime/model_readers.h"
#include "runtime/tensor_binding.h"

namespace auralis {

// Model has the members weight_ctx (ggml_context*), devices
// (DeviceSelection) and storage (WeightStorage). A record lists its fields
// in this order; every step but build_frontend must be given.
template <class Model>
struct AudioLlmLoadSteps {
    const arch_ops* ops = nullptr;
    const char* default_variant = "";  // when the file names none
    const char* tag = "";              // leads every line: "moss"
    // The capability defaults and feature bits, before the file's flags.
    void (*set_caps)(Model&) = nullptr;
    auralis_status (*load_text_side)(Model&, const ModelFile&) = nullptr;
    // Null when nothing is built from the file before its tensors.
    auralis_status (*build_frontend)(Model&, const ModelFile&) = nullptr;
    // The catalogue: binds the weights to the descriptions in weight_ctx.
    auralis_status (*bind_weights)(Model&) = nullptr;
    // Runs once the weights are placed on the devices.
    auralis_status (*prepare_weights)(Model&) = nullptr;
};

// Sets the record, the variant (the file's stt.variant, else
// `default_variant`) and an empty backend name.
void name_audio_llm_model(auralis_model& model, const ModelFile& file, const arch_ops* ops,
                          const char* default_variant);

// Fills `model` from `file` by the steps, in the order the header lists
// them. The status of the step that failed.
template <class Model>
auralis_status fill_audio_llm_model(Model& model, const ModelFile& file, const auralis_model_params& params,
                                    const AudioLlmLoadSteps<Model>& steps) {
    name_audio_llm_model(model, file, steps.ops, steps.default_variant);
    steps.set_caps(model);
    if (auto s = read_capability_flags(file.gguf, &model.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &model); s) return s;
    if (auto s = steps.load_text_side(model, file); s) return s;
    if (steps.build_frontend != nullptr) {
        if (auto s = steps.build_frontend(model, file); s) return s;
    }
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &model.weight_ctx, steps.tag)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = steps.bind_weights(model); s) return s;
    if (auto s = place_model_weights(model, file, tensors.gguf(), model.weight_ctx, params, steps.tag, model.devices,
                                     model.storage);
        s) {
        return s;
    }
    return steps.prepare_weights(model);
}

// The load hook of an audio-LLM architecture: load_model_object around
// fill_audio_llm_model.
template <class Model>
auralis_status load_audio_llm(const ModelFile* file, const auralis_model_params* params, auralis_model** out,
                              const AudioLlmLoadSteps<Model>& steps) {
    return load_model_object<Model>(file, params, out,
                                    [&steps](Model& model, const ModelFile& f, const auralis_model_params& p) {
                                        return fill_audio_llm_model(model, f, p, steps);
                                    });
}

}  // namespace auralis
