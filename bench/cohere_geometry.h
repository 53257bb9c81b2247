// The Cohere model at the geometry of the public one, for the benchmarks: a
// 24-block FastConformer encoder of width 1024 (8 heads, feed-forward 4096,
// kernel 9, 256 subsampling channels, 128 mel bins) and an 8-layer decoder of
// width 1024 (8 heads, inner 4096, 1024 positions) over 16384 token rows,
// Q8_0 matrices and F16 convolution kernels, random weights. The file is
// generated once into the cache folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "../engine/tests/cohere_fixture.h"
#include "bench_common.h"

namespace cohere_geometry {

inline cohere_fixture::Options public_geometry() {
    cohere_fixture::Options o;
    o.enc_layers = 24;
    o.d_model = 1024;
    o.heads = 8;
    o.d_ff = 4096;
    o.kernel = 9;
    o.channels = 256;
    o.pos_emb_max_len = 5000;
    o.dec_layers = 8;
    o.hidden = 1024;
    o.dec_heads = 8;
    o.inner = 4096;
    o.positions = 1024;
    o.embedding_rows = 16384;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

inline std::string model_path() {
    const std::string path = bench::cache_folder() + "/cohere-geometry-q8_0.gguf";
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        cohere_fixture::make_cohere_file(public_geometry()).write(partial);
        std::filesystem::rename(partial, path);
    }
    return path;
}

// One decode step's matrix products over `columns` tokens: per layer four
// self-attention and two cross-attention projections and the feed-forward,
// then the head.
inline double step_products(int32_t threads, int64_t columns) {
    const double layer = 6 * bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 1024, columns, threads) +
                         bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 4096, columns, threads) +
                         bench::matmul_seconds(GGML_TYPE_Q8_0, 4096, 1024, columns, threads);
    return 8 * layer + bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 16384, columns, threads);
}

}  // namespace cohere_geometry
