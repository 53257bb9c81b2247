#include <string>

#include "ecapa_tdnn_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny language-identification model, its matrices in Q8_0 (widened at
// load).
void write_ecapa_seeds(const std::string& folder) {
    ecapa_fixture::Options q8;
    q8.any_matrix = GGML_TYPE_Q8_0;
    ecapa_fixture::make_model(q8).file.write(folder + "/ecapa_tdnn_tiny_q8.gguf");
}

const SeedWriter kWriter("ecapa", &write_ecapa_seeds);

}  // namespace
