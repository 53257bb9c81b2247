#include <string>
#include <vector>

#include "seeds/seed_writers.h"
#include "whisper_fixture.h"

namespace {

// The thinnest Whisper models that load (width 1, one block each side, a
// short vocabulary), as a legacy file and as GGUF, and a legacy file cut
// after a few tensor records for the reader's record checks.
void write_whisper_seeds(const std::string& folder) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 1;
    o.heads = 1;
    o.ffn = 4;
    o.enc_positions = 2;
    o.dec_positions = 4;
    o.vocab = 51864;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = GGML_TYPE_F16;
    o.compact_vocabulary = true;
    o.languages = {"en"};
    const whisper_fixture::Description d = whisper_fixture::describe(o);
    fixture::LegacyWhisperFile legacy = whisper_fixture::legacy_file(d);
    legacy.vocab.resize(300);
    legacy.write(folder + "/whisper_legacy.bin");
    legacy.tensors.resize(3);
    legacy.write(folder + "/whisper_legacy_partial.bin");
    whisper_fixture::gguf_spec(d).write(folder + "/whisper.gguf");
}

const SeedWriter kWriter("whisper", &write_whisper_seeds);

}  // namespace
