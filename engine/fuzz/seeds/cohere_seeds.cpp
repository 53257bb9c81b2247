/*
 * Writes three seed models, each cut to one encoder and one decoder layer: two with forced tokens
 * and one with reduced-precision tensors.
 */
#include <string>

#include "cohere_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_cohere_seeds(const std::string& folder) {
    // Takes the options by value, so it can shrink defaults and forced chains alike.
    auto small = [](cohere_fixture::Options o) {
        o.enc_layers = 1;
        o.dec_layers = 1;
        return o;
    };
    cohere_fixture::Options quantised = small({});
    // Combines Q8_0 matrices, F16 kernels and another activation in one file.
    quantised.matrix_type = GGML_TYPE_Q8_0;
    quantised.kernel_type = GGML_TYPE_F16;
    quantised.activation = "swish";
    const std::string hello = "\xE2\x96\x81hello";
    cohere_fixture::make_cohere_file(small(cohere_fixture::forced({hello, "."}))).write(folder + "/cohere_forced.gguf");
    cohere_fixture::make_cohere_file(small(cohere_fixture::forced({hello}, true)))
        .write(folder + "/cohere_cycling.gguf");
    cohere_fixture::make_cohere_file(quantised).write(folder + "/cohere_q8_0.gguf");
}

const SeedWriter kWriter("cohere", &write_cohere_seeds);

}  // namespace
