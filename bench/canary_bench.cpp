// Canary transcription at the geometry of the public multilingual model: a
// 32-block FastConformer encoder of width 1024 (8 heads, feed-forward 4096,
// kernel 9, 256 subsampling channels, 128 mel bins) and an 8-layer decoder
// of width 1024 (8 heads, inner 4096, 1024 positions) over 16384 tokens,
// Q8_0 matrices and F16 convolution kernels, random weights, generated once
// into the cache folder. The figures and targets are the encoder-decoder
// family's (encdec_figures.h).
#include <string>

#include "../engine/tests/canary_fixture.h"
#include "bench_common.h"
#include "encdec_figures.h"

namespace {

canary_fixture::Options public_geometry() {
    canary_fixture::Options o = encdec_bench::public_geometry<canary_fixture::Options>(32);
    o.vocabulary_rows = 16384;
    return o;
}

}  // namespace

int main() {
    const std::string path = bench::cached_file("canary-geometry-q8_0.gguf", [](const std::string& partial) {
        canary_fixture::make_canary_file(public_geometry()).write(partial);
    });
    // The canary prompt (start of transcript, languages, task, punctuation)
    // fits in 12 positions with the first token.
    return encdec_bench::run({"canary", 32, 16384, 12}, path);
}
