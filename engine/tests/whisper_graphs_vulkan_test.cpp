// The Whisper graphs on the Vulkan device against the CPU: the encoder, and
// the decoding steps, which the device runs through the fixed step graph
// while the CPU rebuilds one per step; and a run through the public entry
// on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/whisper/whisper_decoder_passes.h"
#include "attention_reference.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;
using whisper_graphs::Loaded;

// The same model description runs on the Vulkan device and on the CPU, and the encoder states and
// logits of the two are compared. decode takes a session through the passes in the order they
// depend on: encode, prepare the cache, fill the cross rows, run the prompt, then step token by
// token. These passes share the session, so none can be left out or moved. The second test goes
// through auralis_run instead and checks the shape of the result, not its numbers.
struct Decoded {
    std::vector<float> enc_out;
    std::vector<std::vector<float>> logits;  // the prompt's last row, then every step's
    // Copied from the step state so the test can prove that the two sides really took different
    // step paths.
    bool fixed = false;
};

Decoded decode(Loaded& loaded, const std::vector<float>& mel, const std::vector<int32_t>& prompt,
               const std::vector<int32_t>& fed) {
    Decoded out;
    aw::WhisperSession& s = loaded.session();
    const int32_t T_enc = whisper_graphs::encode(loaded, mel, 200);
    out.enc_out = whisper_graphs::enc_out_values(s);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed pass is recorded and the rest still runs.
    EXPECT_EQ(aw::whisper_prepare_kv(s, loaded.model(), T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(aw::whisper_cross_pass(s, loaded.model(), T_enc), AURALIS_STATUS_OK);
    aw::DecoderGraph g;
    EXPECT_EQ(aw::whisper_prompt_pass(s, loaded.model(), prompt, T_enc, 1, &g), AURALIS_STATUS_OK);
    std::vector<float> row;
    // Rows count from 0, so a prompt of three tokens is read at row 2, the one that predicts the
    // first token after it.
    aw::read_logit_row(g.logits_raw, int64_t(prompt.size()) - 1, row);
    out.logits.push_back(row);
    aw::WhisperSteps steps;
    EXPECT_EQ(aw::whisper_steps_begin(s, loaded.model(), int32_t(prompt.size()), T_enc, &steps), AURALIS_STATUS_OK);
    out.fixed = steps.fixed;
    // The tokens come from the caller and not from the logits, so device and CPU keep the same
    // history even where their best tokens differ.
    for (const int32_t token : fed) {
        EXPECT_EQ(aw::whisper_step(s, loaded.model(), steps, token, row), AURALIS_STATUS_OK);
        out.logits.push_back(row);
    }
    return out;
}

whisper_fixture::Options tiny() {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 2;
    o.d_model = 32;
    o.ffn = 64;
    o.kernel_type = GGML_TYPE_F16;
    o.compact_vocabulary = true;
    return o;
}

TEST(WhisperGraphsVulkan, EncoderAndFixedStepsMatchTheCpu) {
    const whisper_fixture::Description d = whisper_fixture::describe(tiny());
    Loaded device(d, AURALIS_BACKEND_VULKAN, AURALIS_KV_F16);
    // Without a Vulkan device the test fails here; it is not skipped.
    ASSERT_TRUE(device.ready()) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    // The backend's name is checked as well, or a model that ended up on the CPU would be compared
    // with itself.
    ASSERT_NE(device.model().backend_name.find("Vulkan"), std::string::npos) << device.model().backend_name;
    // Same description and same F16 cache as on the device, which leaves the backend as the
    // difference under test.
    Loaded cpu(d, AURALIS_BACKEND_CPU, AURALIS_KV_F16);
    ASSERT_TRUE(cpu.ready());
    const std::vector<float> mel = whisper_graphs::random_mel(200, d.o.mels, 23);
    const std::vector<int32_t> prompt{d.ids.sot, d.ids.language(2), d.ids.transcribe};
    const std::vector<int32_t> fed{d.ids.timestamp(3), 700, 12000};
    const Decoded on_device = decode(device, mel, prompt, fed);
    const Decoded on_cpu = decode(cpu, mel, prompt, fed);
    EXPECT_TRUE(on_device.fixed);
    EXPECT_FALSE(on_cpu.fixed);
    EXPECT_LE(ref::relative_rms(on_device.enc_out, on_cpu.enc_out), 2e-2);
    ASSERT_EQ(on_device.logits.size(), on_cpu.logits.size());
    // Four rows are compared: the prompt's last one and one for each of the three fed tokens.
    for (size_t k = 0; k < on_cpu.logits.size(); ++k) {
        EXPECT_LE(ref::relative_rms(on_device.logits[k], on_cpu.logits[k]), 2e-2) << k;
    }
}

TEST(WhisperGraphsVulkan, ARunOnTheDeviceGivesTimedSegments) {
    Loaded device(whisper_fixture::describe(tiny()), AURALIS_BACKEND_VULKAN, AURALIS_KV_F16);
    ASSERT_TRUE(device.ready()) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    std::vector<float> pcm(16000);
    // At Whisper's 16 kHz this is one second of a tone of about 433 Hz.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.17f * float(i));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.language = "en";
    params.extension = &ext;
    auralis_session* session = &device.session();
    ASSERT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &params), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_timestamps(session), AURALIS_TIMESTAMPS_SEGMENT);
    // rfind with position 0 can match only at the start, so this is a prefix test: the raw text
    // must open with a special token.
    EXPECT_EQ(std::string(auralis_result_raw_text(session)).rfind("<|", 0), 0u);
    int64_t end = 0;
    for (int32_t i = 0; i < auralis_result_n_segments(session); ++i) {
        auralis_segment_info segment;
        auralis_segment_info_init(&segment);
        ASSERT_EQ(auralis_result_get_segment(session, i, &segment), AURALIS_STATUS_OK);
        // end carries the previous segment's end, so segments may touch but not overlap or run
        // backwards; a segment of zero length passes.
        EXPECT_LE(end, segment.start_ms);
        EXPECT_LE(segment.start_ms, segment.end_ms);
        end = segment.end_ms;
    }
}

}  // namespace
