#include <string>

#include "granite5_ctc_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny Granite 5 CTC model with F16 matrices and kernels, with Q8_0
// matrices, without deltas, without blocks, and its forced-output form whose
// head makes one class win every frame.
void write_granite5_ctc_seeds(const std::string& folder) {
    granite5_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    granite5_fixture::make_file(half).write(folder + "/granite5_ctc_tiny_f16.gguf");
    granite5_fixture::Options quantised;
    quantised.matrix_type = GGML_TYPE_Q8_0;
    granite5_fixture::make_file(quantised).write(folder + "/granite5_ctc_q8_0.gguf");
    granite5_fixture::Options no_deltas = half;
    no_deltas.g.deltas = false;
    granite5_fixture::make_file(no_deltas).write(folder + "/granite5_ctc_no_deltas.gguf");
    granite5_fixture::Options no_blocks = half;
    no_blocks.g.n_layers = 0;
    no_blocks.g.self_cond = 0;
    no_blocks.g.subsample = {};
    granite5_fixture::make_file(no_blocks).write(folder + "/granite5_ctc_no_blocks.gguf");
    granite5_fixture::Options forced = half;
    forced.forced_class = granite5_fixture::kHello;
    granite5_fixture::make_file(forced).write(folder + "/granite5_ctc_forced.gguf");
}

const SeedWriter kWriter("granite5_ctc", &write_granite5_ctc_seeds);

}  // namespace
