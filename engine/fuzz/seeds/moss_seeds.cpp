#include <string>

#include "moss_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_moss_seeds(const std::string& folder) {
    namespace mf = moss_fixture;
    mf::forced_description(mf::tagged_chain()).write(folder + "/moss_forced_tagged.gguf");
    mf::forced_description(mf::cycling_chain()).write(folder + "/moss_cycling.gguf");
    mf::model_description().write(folder + "/moss_random.gguf");
    mf::Geometry quantized;
    quantized.matrix_type = GGML_TYPE_Q8_0;
    mf::model_description(quantized).write(folder + "/moss_q8.gguf");

    // An instruction that does not re-encode to the suffix: no hotwords.
    fixture::ModelSpec off_by_one = mf::forced_description(mf::tagged_chain());
    off_by_one.set("stt.moss.prompt_instruction", std::string(" hello the world"));
    off_by_one.write(folder + "/moss_instruction_off_by_one.gguf");

    // A chunk whose frame count is odd: refused at load.
    fixture::ModelSpec odd_chunk = mf::model_description();
    odd_chunk.set("stt.frontend.n_samples", uint32_t{3300});
    odd_chunk.write(folder + "/moss_odd_chunk.gguf");

    // An encoder wider than the decoder makes the tensor library stop the
    // process at the adaptor product unless the load refuses it.
    fixture::ModelSpec wide = mf::forced_description(mf::tagged_chain());
    wide.set("stt.moss.encoder.d_model", uint32_t{32});
    wide.write(folder + "/crash_moss_encoder_wider_than_decoder.gguf");

    // A token id past the vocabulary makes the embedding lookup read past
    // its table unless the load refuses it.
    fixture::ModelSpec far_id = mf::forced_description(mf::tagged_chain());
    far_id.set("stt.moss.digit_tokens", std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 100000});
    far_id.write(folder + "/crash_moss_digit_token_past_vocabulary.gguf");
}

const SeedWriter kWriter("moss", &write_moss_seeds);

}  // namespace
