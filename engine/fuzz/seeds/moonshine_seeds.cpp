#include <string>

#include "moonshine_fixture.h"
#include "seeds/seed_writers.h"

namespace {

void write_moonshine_seeds(const std::string& folder) {
    namespace mf = moonshine_fixture;
    const mf::Geometry g;
    fixture::ModelSpec forced = mf::model_description(g);
    mf::force(forced, g, mf::chain({10, 11, 12}));
    forced.write(folder + "/moonshine_forced.gguf");
    const mf::Geometry padded = mf::padded_geometry();
    fixture::ModelSpec padded_forced = mf::model_description(padded);
    mf::force(padded_forced, padded, mf::chain({20}));
    padded_forced.write(folder + "/moonshine_padded_heads.gguf");

    // A stride of 0 divides by zero when frames are counted; a start id past
    // the embedding makes the tensor library stop the process.
    fixture::ModelSpec zero_stride = forced;
    zero_stride.set("stt.moonshine.conv_stem.strides", std::vector<uint32_t>{32, 0, 2});
    zero_stride.write(folder + "/crash_moonshine_zero_stride.gguf");
    fixture::ModelSpec far_start = forced;
    far_start.set("stt.moonshine.decoder_start_token_id", uint32_t{40});
    far_start.write(folder + "/crash_moonshine_start_past_vocabulary.gguf");
}

const SeedWriter kWriter("moonshine", &write_moonshine_seeds);

}  // namespace
