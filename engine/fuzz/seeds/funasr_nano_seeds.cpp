/*
 * Builds small models through the fixture and writes each one as a GGUF file into the given
 * folder. Each variant starts from a default Geometry or a forced chain and changes only the
 * fields it is about.
 */
#include <string>

#include "funasr_nano_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_funasr_nano_seeds(const std::string& folder) {
    namespace ff = funasr_nano_fixture;
    ff::forced_description(ff::hello_chain()).write(folder + "/funasr_nano_forced.gguf");
    ff::forced_description(ff::cycling_chain()).write(folder + "/funasr_nano_cycling.gguf");
    ff::Geometry bare;
    // Both block counts go to zero in one file, so a reader meets two empty block lists at once.
    bare.encoder.tp_blocks = 0;
    bare.adaptor_blocks = 0;
    ff::model_description(bare).write(folder + "/funasr_nano_no_tp_no_adaptor_blocks.gguf");
    ff::Geometry quantized;
    quantized.types.matrix = GGML_TYPE_Q8_0;
    quantized.types.kernel = GGML_TYPE_F16;
    ff::model_description(quantized).write(folder + "/funasr_nano_q8_f16.gguf");
    ff::Geometry multilingual;
    multilingual.variant = "fun-asr-mlt-nano-2512";
    ff::model_description(multilingual).write(folder + "/funasr_nano_mlt.gguf");

    // An adaptor input wider than the encoder's rows makes the tensor
    // library stop the process at the adaptor product.
    fixture::ModelSpec wide_adaptor = ff::forced_description(ff::hello_chain());
    // Set on the finished description, not through a Geometry, so this key alone departs from the
    // forced model.
    wide_adaptor.set("stt.funasr_nano.adaptor.encoder_dim", uint32_t{32});
    wide_adaptor.write(folder + "/crash_funasr_nano_adaptor_wider_than_encoder.gguf");
}

const SeedWriter kWriter("funasr_nano", &write_funasr_nano_seeds);

}  // namespace
