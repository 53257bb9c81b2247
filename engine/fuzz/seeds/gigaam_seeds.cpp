#include <string>

#include "gigaam_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny GigaAM models of both heads with F16 matrices and kernels, their
// forced-output forms whose head makes one class win every frame, and a
// two-layer predictor.
void write_gigaam_seeds(const std::string& folder) {
    auto write = [&](const gigaam_fixture::Options& o, const char* name) {
        gigaam_fixture::make_file(o).write(folder + "/" + name);
    };
    gigaam_fixture::Options rnnt_half = gigaam_fixture::rnnt();
    rnnt_half.matrix_type = GGML_TYPE_F16;
    rnnt_half.kernel_type = GGML_TYPE_F16;
    gigaam_fixture::Options ctc_half = gigaam_fixture::ctc();
    ctc_half.matrix_type = GGML_TYPE_F16;
    ctc_half.kernel_type = GGML_TYPE_F16;
    gigaam_fixture::Options stacked = gigaam_fixture::rnnt();
    stacked.g.pred_layers = 2;
    write(rnnt_half, "gigaam_rnnt_f16.gguf");
    write(ctc_half, "gigaam_ctc_f16.gguf");
    write(gigaam_fixture::rnnt(gigaam_fixture::kHello), "gigaam_rnnt_forced.gguf");
    write(gigaam_fixture::ctc(gigaam_fixture::kWorld), "gigaam_ctc_forced.gguf");
    write(stacked, "gigaam_rnnt_two_layers.gguf");
}

const SeedWriter kWriter("gigaam", &write_gigaam_seeds);

}  // namespace
