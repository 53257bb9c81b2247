#include <string>

#include "granite_speech_fixture.h"
#include "granite_speech_forced.h"
#include "seeds/seed_writers.h"

namespace {

// The tiny Granite speech model, its tied head, a vocabulary without the
// role pieces, an encoder whose output joins no earlier block, Q8_0
// matrices and F16 kernels; forced outputs that end and that repeat.
void write_granite_speech_seeds(const std::string& folder) {
    using granite_speech_fixture::make_file;
    using granite_speech_fixture::Options;
    make_file(Options{}).write(folder + "/granite_speech_tiny.gguf");
    Options tied;
    tied.tied_head = true;
    make_file(tied).write(folder + "/granite_speech_tied.gguf");
    Options no_roles;
    no_roles.role_pieces = false;
    make_file(no_roles).write(folder + "/granite_speech_no_roles.gguf");
    Options no_cat;
    no_cat.g.cat = {};
    make_file(no_cat).write(folder + "/granite_speech_no_cat.gguf");
    Options quantised;
    quantised.matrix_type = GGML_TYPE_Q8_0;
    make_file(quantised).write(folder + "/granite_speech_q8_0.gguf");
    Options half_kernels;
    half_kernels.kernel_type = GGML_TYPE_F16;
    make_file(half_kernels).write(folder + "/granite_speech_f16_kernels.gguf");
    using granite_speech_fixture::forced_file;
    forced_file(granite_speech_fixture::hello_chain).write(folder + "/granite_speech_forced.gguf");
    forced_file(granite_speech_fixture::cycling_chain).write(folder + "/granite_speech_cycling.gguf");
}

const SeedWriter kWriter("granite_speech", &write_granite_speech_seeds);

}  // namespace
