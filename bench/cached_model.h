// A generated model file in the cache folder, loaded on the CPU with the
// peak-memory figure reset just before, as the model benchmarks start.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "auralis.h"
#include "bench_common.h"

namespace bench {

// Null, after a line led by `program`, when the file does not load;
// `file_mb` receives the file's size.
inline auralis_model* load_cached_model(const char* program, const std::string& name,
                                        const std::function<void(const std::string&)>& write, double& file_mb) {
    const std::string path = cached_file(name, write);
    file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    reset_peak_memory();
    auralis_model* model = load_on_cpu(path);
    if (model == nullptr) std::fprintf(stderr, "%s: the model does not load\n", program);
    return model;
}

}  // namespace bench
