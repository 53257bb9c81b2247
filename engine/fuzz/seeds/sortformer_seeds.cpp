/*
 * Writes the fixture's default model as the one sortformer seed and registers the writer under
 * that name.
 */
#include <string>

#include "seeds/seed_writers.h"
#include "sortformer_fixture.h"

namespace {

// The tiny diarization model.
void write_sortformer_seeds(const std::string& folder) {
    sortformer_fixture::make_model().write(folder + "/sortformer_tiny.gguf");
}

const SeedWriter kWriter("sortformer", &write_sortformer_seeds);

}  // namespace
