#include <string>

#include "medasr_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny MedASR model with F16 matrices and kernels, and its forced-output
// form whose head makes one piece win every frame.
void write_medasr_seeds(const std::string& folder) {
    medasr_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    medasr_fixture::make_file(half).write(folder + "/medasr_tiny_f16.gguf");
    medasr_fixture::Options forced = half;
    forced.forced_class = medasr_fixture::piece_id(medasr_fixture::kWordStart + "hello");
    medasr_fixture::make_file(forced).write(folder + "/medasr_forced.gguf");
}

const SeedWriter kWriter("medasr", &write_medasr_seeds);

}  // namespace
