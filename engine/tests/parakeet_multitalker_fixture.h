// Parakeet model files for the multitalker tests: speaker kernels at layer
// 0 (with the background kernel) and the tiny Sortformer diarizer embedded
// under a tensor-name prefix. A forced diarizer ignores the audio: its
// speaker head has zero weights and the biases given, so every frame has
// the probabilities sigmoid(bias).
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralis.h"
#include "parakeet_fixture.h"
#include "sortformer_fixture.h"

namespace parakeet_multitalker_fixture {

inline constexpr const char* kDefaultPrefix = "sortformer.";

// Speaker kernels of width d at layer 0, with the background kernel.
inline parakeet_fixture::ParakeetFile with_speaker_kernels(parakeet_fixture::ParakeetFile f, int64_t d) {
    f.keys["stt.parakeet.encoder.spk_kernel_layers"] = std::vector<int32_t>{0};
    f.keys["stt.parakeet.encoder.spk_kernel_type"] = std::string("ff");
    f.keys["stt.parakeet.encoder.add_bg_spk_kernel"] = true;
    uint32_t seed = 300;
    for (const char* stem : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
        for (const char* layer : {"0", "3"}) {
            f.tensors.push_back(
                {std::string(stem) + layer + ".weight", GGML_TYPE_F32, {d, d}, fixture::Fill::random(++seed, 0.3f)});
            f.tensors.push_back(
                {std::string(stem) + layer + ".bias", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.1f)});
        }
    }
    return f;
}

struct Diarizer {
    std::string prefix;         // with write_prefix_key: the prefix key's value
    std::vector<float> biases;  // non-empty: the forced diarizer's speaker-head biases
    bool write_prefix_key = false;
    sortformer_fixture::Geometry geometry;
};

// The tiny Sortformer's keys and tensors (behind the prefix) added to a
// Parakeet file, with the diarizer flag set.
inline parakeet_fixture::ParakeetFile with_embedded_diarizer(parakeet_fixture::ParakeetFile f, const Diarizer& d = {}) {
    fixture::ModelSpec diarizer = sortformer_fixture::make_model(d.geometry);
    if (!d.biases.empty()) {
        fixture::TensorSpec* w = diarizer.tensor("diar.single_spk_head.weight");
        w->fill = fixture::Fill::constant(0.0f);
        diarizer.tensor("diar.single_spk_head.bias")->fill = fixture::Fill::given(d.biases);
    }
    for (auto& [key, value] : diarizer.keys) {
        if (key.rfind("stt.sortformer.", 0) == 0) f.keys[key] = value;
    }
    const std::string prefix = d.write_prefix_key ? d.prefix : kDefaultPrefix;
    for (fixture::TensorSpec t : diarizer.tensors) {
        t.name = prefix + t.name;
        f.tensors.push_back(std::move(t));
    }
    f.keys["stt.parakeet.diarizer.embedded"] = true;
    if (d.write_prefix_key) f.keys["stt.parakeet.diarizer.tensor_prefix"] = d.prefix;
    return f;
}

// auralis_run of the clip with diarize ON.
inline auralis_status run_diarized(auralis_session* session, const std::vector<float>& pcm,
                                   int32_t timestamps = AURALIS_TIMESTAMPS_AUTO) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.diarize = AURALIS_TOGGLE_ON;
    rp.timestamps = timestamps;
    return auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

}  // namespace parakeet_multitalker_fixture
