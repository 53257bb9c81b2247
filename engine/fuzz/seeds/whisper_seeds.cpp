#include <string>
#include <vector>

#include "seeds/seed_writers.h"
#include "whisper_fixture.h"

namespace {

// The thinnest Whisper models that load (width 1, one block each side, a
// short vocabulary), as a legacy file and as GGUF, and a legacy file cut
// after a few tensor records for the reader's record checks.
void write_whisper_seeds(const std::string& folder) {
    const whisper_fixture::Description d = whisper_fixture::describe(whisper_fixture::thinnest_options());
    fixture::LegacyWhisperFile legacy = whisper_fixture::legacy_file(d);
    legacy.vocab.resize(300);
    legacy.write(folder + "/whisper_legacy.bin");
    legacy.tensors.resize(3);
    legacy.write(folder + "/whisper_legacy_partial.bin");
    whisper_fixture::gguf_spec(d).write(folder + "/whisper.gguf");
}

const SeedWriter kWriter("whisper", &write_whisper_seeds);

}  // namespace
