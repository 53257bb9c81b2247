// The geometry of the public 0.6B TDT v3 Parakeet model as a fixture
// description, and its file generated once into the cache folder: shared by
// the Parakeet benchmarks.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "../engine/tests/parakeet_fixture.h"
#include "bench_common.h"

namespace parakeet_geometry {

// 24 conformer layers of width 1024 (8 heads, feed-forward 4096, kernel 9),
// 8x subsampling with 256 channels, 128 mel bins, predictor and joint width
// 640, 8192 tokens plus blank, durations 0 to 4; Q4_K matrices and F16
// convolution kernels; the decoder emits 30 tokens.
inline parakeet_fixture::Options v3_geometry() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kTdt;
    o.layers = 24;
    o.d_model = 1024;
    o.heads = 8;
    o.d_ff = 4096;
    o.kernel = 9;
    o.mels = 128;
    o.channels = 256;
    o.pred_hidden = 640;
    o.pred_layers = 2;
    o.joint_hidden = 640;
    o.use_bias = true;
    o.matrix_type = GGML_TYPE_Q4_K;
    o.kernel_type = GGML_TYPE_F16;
    o.extra_pieces = 8193 - parakeet_fixture::vocabulary_size();
    std::string text;
    for (int i = 0; i < 15; ++i) text += "hello world ";
    o.forced_text = text;
    o.forced_durations.assign(30, 4);
    return o;
}

// The cache file `name` of the described model, written once.
inline std::string cached_model(const parakeet_fixture::ParakeetFile& file, const std::string& name) {
    const std::string path = bench::cache_folder() + "/" + name;
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        file.write(partial);
        std::filesystem::rename(partial, path);
    }
    return path;
}

inline std::string v3_model_path(const parakeet_fixture::Options& o, const std::string& name) {
    return cached_model(parakeet_fixture::make_parakeet_file(o), name);
}

}  // namespace parakeet_geometry
