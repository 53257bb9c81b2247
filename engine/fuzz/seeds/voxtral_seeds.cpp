/*
 * Writes forced, swish and quantized models from the fixture, then two forced models whose
 * metadata no longer fits them. Each starts from its own Geometry or description, so changes do
 * not add up.
 */
#include <string>

#include "seeds/seed_writers.h"
#include "voxtral_fixture.h"

namespace {

void write_voxtral_seeds(const std::string& folder) {
    namespace vf = voxtral_fixture;
    vf::forced_description(vf::greeting_chain()).write(folder + "/voxtral_forced.gguf");
    vf::forced_description(vf::cycling_chain()).write(folder + "/voxtral_cycling.gguf");
    vf::Geometry swish;
    swish.activation = "swish";
    vf::model_description(swish).write(folder + "/voxtral_swish.gguf");
    vf::Geometry quantized;
    quantized.matrix = GGML_TYPE_Q8_0;
    quantized.kernel = GGML_TYPE_F16;
    // Q8_0 packs a row in blocks of 32 values, so row widths must be multiples of 32: a width of
    // 64 makes two whole blocks.
    quantized.d_model = 32;
    quantized.enc_ffn = 64;
    quantized.hidden = 32;
    quantized.ffn = 64;
    quantized.head_dim = 16;
    vf::model_description(quantized).write(folder + "/voxtral_q8_f16.gguf");

    // A window longer than the encoder's positions reads its frames from the
    // wrong places; a placeholder outside the embedding stops the process at
    // the row lookup.
    fixture::ModelSpec long_window = vf::forced_description(vf::greeting_chain());
    // The frame limit is erased too, so the file gives its window by the sample count alone.
    long_window.set("stt.frontend.n_samples", uint32_t{5120}).erase("stt.frontend.nb_max_frames");
    long_window.write(folder + "/crash_voxtral_window_past_the_positions.gguf");
    fixture::ModelSpec placeholder = vf::forced_description(vf::greeting_chain());
    // Valid ids end at vocab_size() - 1, so this id stays outside even if the fixture's vocabulary
    // grows.
    placeholder.set("stt.voxtral.audio_token_id", uint32_t(vf::vocab_size() + 5));
    placeholder.write(folder + "/crash_voxtral_placeholder_outside_the_vocabulary.gguf");
}

const SeedWriter kWriter("voxtral", &write_voxtral_seeds);

}  // namespace
