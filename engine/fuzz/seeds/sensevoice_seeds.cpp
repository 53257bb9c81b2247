#include <string>

#include "seeds/seed_writers.h"
#include "sensevoice_fixture.h"

namespace {

// The tiny SenseVoice model with F16 matrices and kernels, and its
// forced-output form whose head makes one piece win every frame.
void write_sensevoice_seeds(const std::string& folder) {
    sensevoice_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    sensevoice_fixture::make_file(half).write(folder + "/sensevoice_tiny_f16.gguf");
    sensevoice_fixture::Options forced = half;
    forced.forced_piece = sensevoice_fixture::kWordStart + "hello";
    sensevoice_fixture::make_file(forced).write(folder + "/sensevoice_forced.gguf");
}

const SeedWriter kWriter("sensevoice", &write_sensevoice_seeds);

}  // namespace
