/*
 * Writes forced, quantized and long-context models from the fixture, then two forced models with
 * one metadata key pushed out of range. The writer is registered under "qwen3_asr" when kWriter is
 * constructed.
 */
#include <string>

#include "qwen3_asr_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_qwen3_asr_seeds(const std::string& folder) {
    namespace qf = qwen3_asr_fixture;
    qf::forced_description(qf::hi_chain()).write(folder + "/qwen3_asr_forced.gguf");
    qf::forced_description(qf::cycling_chain()).write(folder + "/qwen3_asr_cycling.gguf");
    qf::Geometry swish;
    swish.hidden_act = "swish";
    swish.matrix_type = GGML_TYPE_Q8_0;
    swish.kernel_type = GGML_TYPE_F16;
    qf::model_description(swish).write(folder + "/qwen3_asr_swish_q8_f16.gguf");
    qf::model_description(qf::long_context()).write(folder + "/qwen3_asr_8192_positions.gguf");

    // A window of 2^31 frames overflows the chunk size; a placeholder past
    // the embedding makes the tensor library stop the process.
    fixture::ModelSpec wide_window = qf::forced_description(qf::hi_chain());
    // The value is 2^30; doubled, it gives the 2^31 frames, one more than a signed 32-bit integer
    // holds.
    wide_window.set("stt.qwen3_asr.encoder.n_window", uint32_t{1073741824});
    wide_window.write(folder + "/crash_qwen3_asr_wide_window.gguf");
    // Starts again from a fresh forced description, so the huge window does not hide the effect of
    // the placeholder.
    fixture::ModelSpec far_placeholder = qf::forced_description(qf::hi_chain());
    far_placeholder.set("stt.qwen3_asr.audio_token_id", uint32_t{400});
    far_placeholder.write(folder + "/crash_qwen3_asr_placeholder_past_vocabulary.gguf");
}

const SeedWriter kWriter("qwen3_asr", &write_qwen3_asr_seeds);

}  // namespace
