#include <string>

#include "moonshine_streaming_fixture.h"
#include "seeds/seed_writers.h"

namespace {

// A tiny forced Moonshine Streaming model with the adapter's projection,
// and files whose frame length of 0 would divide by zero when frames are
// counted or whose eos id past the embedding would stop the process.
void write_moonshine_streaming_seeds(const std::string& folder) {
    namespace sf = moonshine_streaming_fixture;
    auto small = [](sf::Geometry g) {
        g.enc_layers = g.dec_layers = 1;
        g.windows = {4, 2};
        g.matrix_type = GGML_TYPE_F16;
        return g;
    };
    sf::forced({10, 11, 12}, small(sf::wide_decoder(true))).write(folder + "/moonshine_streaming_forced.gguf");
    fixture::ModelSpec no_frames = sf::forced({10}, small({}));
    no_frames.set("stt.moonshine_streaming.encoder.frame_len", uint32_t{0});
    no_frames.write(folder + "/crash_moonshine_streaming_zero_frame_len.gguf");
    fixture::ModelSpec far_eos = no_frames;
    far_eos.set("stt.moonshine_streaming.encoder.frame_len", uint32_t{8});
    far_eos.set("stt.moonshine_streaming.eos_token_id", uint32_t{40});
    far_eos.write(folder + "/crash_moonshine_streaming_eos_past_vocabulary.gguf");
}

const SeedWriter kWriter("moonshine_streaming", &write_moonshine_streaming_seeds);

}  // namespace
