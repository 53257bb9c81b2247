/*
 * Writes two one-layer seed models that share a forced token chain and differ in format and
 * projection.
 */
#include <string>

#include "canary_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_canary_seeds(const std::string& folder) {
    // The three bytes are U+2581, the SentencePiece word-start mark.
    const std::string hello = "\xE2\x96\x81hello";
    canary_fixture::Options first = canary_fixture::forced({{"<|pnc|>", hello}, {hello, "</s>"}});
    first.enc_layers = 1;
    first.dec_layers = 1;
    canary_fixture::make_canary_file(first).write(folder + "/canary_forced.gguf");
    // Copied after the layer counts are set, so both files stay small.
    canary_fixture::Options second = first;
    second.format = "canary2";
    second.projection = true;
    second.hidden = 24;
    canary_fixture::make_canary_file(second).write(folder + "/canary2_projected.gguf");
}

const SeedWriter kWriter("canary", &write_canary_seeds);

}  // namespace
