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
#include "encdec_figures.h"

namespace cohere_geometry {

inline cohere_fixture::Options public_geometry() {
    cohere_fixture::Options o = encdec_bench::public_geometry<cohere_fixture::Options>(24);
    o.embedding_rows = 16384;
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

// What the benchmarks measure of it: 24 encoder blocks, 16384 head rows,
// a session whose n_ctx holds the ten prompt tokens and the first.
inline constexpr encdec_bench::Geometry kBenchGeometry{"cohere", 24, 16384, 11};

}  // namespace cohere_geometry
