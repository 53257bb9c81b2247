#include <string>
#include <vector>

#include "seeds/seed_writers.h"
#include "silero_vad_fixture.h"

namespace {

// The tiny voice-activity model, and the head of a legacy file: its header
// and two small records (a whole legacy file is a megabyte).
void write_silero_seeds(const std::string& folder) {
    silero_fixture::tiny_spec().write(folder + "/silero_vad_tiny.gguf");
    std::vector<silero_fixture::LegacyRecord> records =
        silero_fixture::legacy_records(silero_fixture::random_weights(silero_fixture::kShipped));
    silero_fixture::legacy_file({records[1], records[3]}).write(folder + "/silero_legacy_head.bin");
}

const SeedWriter kWriter("silero", &write_silero_seeds);

}  // namespace
