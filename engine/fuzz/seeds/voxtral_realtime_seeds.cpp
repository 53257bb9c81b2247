#include <string>

#include "seeds/seed_writers.h"
#include "voxtral_realtime_fixture.h"

namespace {

void write_voxtral_realtime_seeds(const std::string& folder) {
    namespace vf = voxtral_realtime_fixture;
    vf::forced_description(vf::hi_chain()).write(folder + "/voxtral_realtime_forced.gguf");
    vf::forced_description(vf::pad_chain()).write(folder + "/voxtral_realtime_pads.gguf");
    vf::Geometry swish;
    swish.hidden_act = "swish";
    swish.matrix_type = GGML_TYPE_Q8_0;
    swish.kernel_type = GGML_TYPE_F16;
    vf::model_description(swish).write(folder + "/voxtral_realtime_swish_q8_f16.gguf");
    vf::Geometry capped;
    capped.positions = 100;
    vf::model_description(capped).write(folder + "/voxtral_realtime_100_positions.gguf");
    vf::Geometry narrow;
    narrow.dec_window = 48;
    vf::model_description(narrow).write(folder + "/voxtral_realtime_decoder_window_48.gguf");
    vf::Geometry unstreamable;
    unstreamable.enc_window = 1100;
    vf::model_description(unstreamable).write(folder + "/voxtral_realtime_encoder_window_1100.gguf");

    // A pad id past the vocabulary would make the tensor library stop the
    // process at the prompt's embedding; a layer count past the tensors would
    // size the layer lists from the file.
    fixture::ModelSpec far_pad = vf::forced_description(vf::hi_chain());
    far_pad.set("stt.voxtral_realtime.streaming_pad_token_id", uint32_t{4000});
    far_pad.write(folder + "/crash_voxtral_realtime_pad_past_vocabulary.gguf");
    fixture::ModelSpec many_layers = vf::forced_description(vf::hi_chain());
    many_layers.set("stt.voxtral_realtime.decoder.n_layers", uint32_t{33554433});
    many_layers.write(folder + "/crash_voxtral_realtime_layer_count.gguf");
}

const SeedWriter kWriter("voxtral_realtime", &write_voxtral_realtime_seeds);

}  // namespace
