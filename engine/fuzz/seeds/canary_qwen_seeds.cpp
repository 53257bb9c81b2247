/*
 * Writes three seed models: one from the fixture's forced description, and two that each change a
 * single tensor type from the default options.
 */
#include <string>

#include "canary_qwen_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_canary_qwen_seeds(const std::string& folder) {
    namespace cf = canary_qwen_fixture;
    cf::forced_description(cf::hello_chain()).write(folder + "/canary_qwen_forced.gguf");
    cf::Options half;
    half.kernel_type = GGML_TYPE_F16;
    cf::model_description(half).write(folder + "/canary_qwen_f16_kernels.gguf");
    cf::Options bf16;
    bf16.matrix_type = GGML_TYPE_BF16;
    cf::model_description(bf16).write(folder + "/canary_qwen_bf16_matrices.gguf");
}

// Constructed before main, which is how the writer gets into the list.
const SeedWriter kWriter("canary_qwen", &write_canary_qwen_seeds);

}  // namespace
