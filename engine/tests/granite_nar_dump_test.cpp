// The debug dumps of Granite NAR runs: dumping makes the text pass hand its
// logits to the host, which must pick the same tokens as the device's best
// tokens per slot; the named stages of the three graphs are written. A
// program of its own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "granite_nar_fixture.h"
#include "granite_nar_loaded.h"
#include "log_capture.h"

namespace {

using granite_nar_fixture::Loaded;

// The text of the session's last clip with the best tokens taken on the
// device: the encoder again over the kept features, its hypothesis, and the
// text pass without logits over the kept embeddings.
std::string text_from_device_argmax(Loaded& loaded) {
    auto& session = loaded.session();
    const auto& hp = loaded.model().hparams;
    const std::vector<float> features = session.features;
    const std::vector<float> audio = session.audio_embeddings;
    const auto g = loaded.encode(features, session.stacked_frames);
    EXPECT_TRUE(g.usable());
    std::vector<int32_t> ids;
    for (const ggml_tensor* chunk : g.bpe_ids) {
        for (int32_t id : granite_nar_fixture::read_back<int32_t>(chunk)) ids.push_back(id);
    }
    std::vector<int32_t> hypothesis, slots, best, tokens;
    EXPECT_TRUE(auralis::granite_nar::granite_nar_bpe_hypothesis(
        ids, granite_nar_fixture::read_back<float>(g.bpe_window_mass), hp.bpe_blank_id, hypothesis));
    EXPECT_FALSE(hypothesis.empty());
    auralis::granite_nar::granite_nar_draft_slots(hypothesis, hp.dec_eos_id, slots);
    for (float id : loaded.text(audio, slots, session.flash, false)) best.push_back(int32_t(id));
    auralis::granite_nar::granite_nar_collapse(best, hp.dec_eos_id, tokens);
    return loaded.model().vocabulary.decode(tokens.data(), int64_t(tokens.size()));
}

TEST(GraniteNarDumps, HostLogitsPickTheDeviceTokensAndStagesAreWritten) {
    const std::string folder = fixture::temp_folder("granite_nar_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    const std::string path = folder + "/model.gguf";
    granite_nar_fixture::make_file().write(path);
    {
        Loaded loaded(path, AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(5, 0.3f), 16000);
        ASSERT_EQ(auralis_run(loaded.session_handle(), pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
        const std::string text = auralis_result_text(loaded.session_handle());
        const auto& session = loaded.session();
        const size_t slots =
            fixture::read_floats(dumps + "/dec.flat_embeds.f32").size() / 16u - size_t(session.n_audio);
        EXPECT_EQ(fixture::read_floats(dumps + "/dec.text_logits.f32").size(), slots * 279u);
        EXPECT_EQ(fixture::read_floats(dumps + "/enc.mel.in.f32").size(), session.features.size());
        for (const char* name : {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                                 "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out",
                                 "enc.block.2.out", "enc.ctc_logits", "proj.qformer.out", "proj.out"}) {
            EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
        }
        EXPECT_EQ(text_from_device_argmax(loaded), text);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
