// Loading a MedASR file: every key and check in order, the catalogue's
// types and shapes, and what a loaded model states and holds (variant,
// capabilities, the longest audio inside the rotary range, the folded batch
// norms, and a front end built from the file's tables, checked against a
// plain log-mel reference).
#include "arch/medasr/medasr_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "medasr_fixture.h"
#include "mel_frontend_reference.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;
// Changes one thing at a time in a tiny valid model description and checks that loading fails with
// the expected status and message, then loads good descriptions and inspects the model in memory.
// The refusal rows are data: each pairs a change to the ModelSpec with the text the log must show,
// and one call runs the whole table. The loaded-model tests recompute the expected values from the
// same description the file was written from, so a mistake in reading, ordering or folding a table
// shows as a difference. The limit on audio length is tested on hand-filled parameters, without a
// file.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Builds a row that overwrites one key. The lambda captures key and value by copy because it runs
// later, when the arguments are gone. Two rows for the same key share a name, as with n_heads 3
// and n_heads 0, and differ in the expected line.
Refusal set_key(const std::string& key, fixture::Value value, const std::string& line) {
    const std::string what = key + " changed";
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

// One wording covers an absent key and a key stored under another type, so the removal and the
// retyping rows share it.
std::string missing(const std::string& key) { return "required KV \"" + key + "\" missing or wrong type"; }

// Collects the rows in groups: keys removed, keys of the wrong type, values that break a rule,
// then tensors that are missing or have the wrong type or shape. Each change has to get past the
// checks that come before the one it aims at, or another message would appear.
TEST(MedAsrModel, RefusesEveryKeyAndCheck) {
    const std::string e = "stt.medasr.encoder.", f = "stt.frontend.";
    std::vector<Refusal> rows;
    // None of these keys has a silent default: taking out one is enough to refuse the file, with
    // the full key in the message.
    for (const char* key :
         {"n_layers",       "hidden",         "n_heads",        "n_kv_heads",       "head_dim",
          "intermediate",   "hidden_act",     "conv_kernel",    "conv_residual_w0", "conv_residual_w1",
          "ff_residual_w0", "ff_residual_w1", "layer_norm_eps", "max_pos_emb",      "batch_norm_momentum",
          "rope_theta",     "rope_type",      "num_mel_bins",   "sub_kernel",       "sub_stride",
          "sub_channels",   "sub_n_layers"}) {
        rows.push_back(fixture::key_removed(e + key, kRefused, missing(e + key)));
    }
    // These two lie outside the encoder prefix, so they are written out in full.
    for (const std::string key : {"stt.medasr.ctc.vocab_size", "stt.medasr.ctc.blank_id"}) {
        rows.push_back(fixture::key_removed(key, kRefused, missing(key)));
    }
    for (const char* key : {"type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "window",
                            "normalize", "pad_mode", "mel_norm", "log_clamp_min", "mel_lower_hz", "mel_upper_hz"}) {
        rows.push_back(fixture::key_removed(f + key, kRefused, missing(f + key)));
    }
    const std::string subsampling = "medasr: unsupported subsampling shape";
    const std::string kernels = "must be at least 1";
    // The zero rows guard the arithmetic. With n_heads 0 the remainder cannot be computed, so zero
    // has to be caught first; with hidden 0 the remainder 0 % 2 is 0, so a bare divisibility test
    // would let it through. The plain case is 16 % 3 = 1. Setting n_layers to 3 fails because the
    // file holds two encoder blocks, and intermediate 48 passes the key checks but no longer fits
    // the first feed-forward tensor. Reshaping the filterbank to {257, 8} keeps its element count,
    // so the order of the dimensions is checked as well.
    rows.insert(
        rows.end(),
        {
            fixture::key_retyped(e + "layer_norm_eps", uint32_t(1), kRefused, missing(e + "layer_norm_eps")),
            fixture::key_retyped(e + "rope_type", uint32_t(1), kRefused, missing(e + "rope_type")),
            fixture::key_retyped(e + "hidden", std::string("16"), kRefused, missing(e + "hidden")),
            set_key(e + "sub_stride", uint32_t(3), subsampling + " (n_layers=2, stride=3)"),
            set_key(e + "sub_n_layers", uint32_t(3), subsampling + " (n_layers=3, stride=2)"),
            set_key(e + "rope_type", std::string("linear"), "medasr: unsupported rope_type=linear (expected default)"),
            set_key(e + "n_heads", uint32_t(3), "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"),
            set_key(e + "n_heads", uint32_t(0), "invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"),
            set_key(e + "hidden", uint32_t(0), "invariant hidden % n_heads != 0 (hidden=0, n_heads=2)"),
            set_key(e + "n_layers", uint32_t(0), "n_layers is 0; the encoder needs at least one block"),
            set_key(e + "n_layers", uint32_t(3),
                    "medasr: stt.medasr.encoder.n_layers (3) exceeds the 2 encoder layers in the file"),
            set_key(e + "sub_kernel", uint32_t(0), kernels),
            set_key(e + "conv_kernel", uint32_t(0), kernels),
            set_key(f + "num_mels", uint32_t(10),
                    "stt.frontend.num_mels (10) must equal stt.medasr.encoder.num_mel_bins (8)"),
            set_key(e + "intermediate", uint32_t(48), "\"enc.blocks.0.ff1_up.weight\" shape mismatch"),
            fixture::tensor_removed("enc.blocks.1.conv_bn.running_var", kRefused,
                                    "missing tensor \"enc.blocks.1.conv_bn.running_var\""),
            fixture::tensor_removed("frontend.window", kRefused, "missing tensor \"frontend.window\""),
            fixture::tensor_reshaped("frontend.mel_filterbank", {257, 8}, kRefused,
                                     "\"frontend.mel_filterbank\" shape mismatch"),
            fixture::tensor_retyped("frontend.window", GGML_TYPE_F16, kRefused, "\"frontend.window\" type mismatch"),
            fixture::tensor_retyped("enc.subsampling.conv_0.weight", GGML_TYPE_BF16, kRefused,
                                    "\"enc.subsampling.conv_0.weight\" type mismatch"),
            fixture::tensor_reshaped("enc.subsampling.conv_1.weight", {3, 16, 16}, kRefused,
                                     "\"enc.subsampling.conv_1.weight\" shape mismatch"),
            fixture::tensor_reshaped("enc.blocks.0.conv_depthwise.weight", {3, 1, 16}, kRefused,
                                     "\"enc.blocks.0.conv_depthwise.weight\" shape mismatch"),
            fixture::tensor_retyped("enc.blocks.0.conv_bn.weight", GGML_TYPE_F16, kRefused,
                                    "\"enc.blocks.0.conv_bn.weight\" type mismatch"),
            fixture::tensor_removed("enc.out_norm.weight", kRefused, "missing tensor \"enc.out_norm.weight\""),
            fixture::tensor_reshaped("ctc.proj.weight", {1, 16, 300}, kRefused, "\"ctc.proj.weight\" shape mismatch"),
            fixture::tensor_reshaped("ctc.proj.bias", {300}, kRefused, "\"ctc.proj.bias\" shape mismatch"),
            {"negative variance",
             [](fixture::ModelSpec& s) {
                 // Replaces every variance of the second block with -1, and -1 + 1e-05 is still
                 // negative. Folding the batch norm takes the square root of this sum, so the load
                 // must stop before that; using block 1 shows that the check goes beyond the first
                 // block.
                 s.tensor("enc.blocks.1.conv_bn.running_var")->fill = fixture::Fill::constant(-1.0f);
             },
             kRefused, "variance + 1e-05 must be positive"},
            {"transform past four windows",
             [f](fixture::ModelSpec& s) {
                 // The limit is 4 * 400 = 1600, and 2048 is above it. The filterbank must grow
                 // along with n_fft, to 2048 / 2 + 1 = 1025 bins, or the load would stop at a
                 // shape mismatch and not reach this check.
                 s.set(f + "n_fft", uint32_t(2048));
                 s.replace_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {8, 1025});
             },
             kRefused, "medasr: frontend n_fft (2048) is more than 4 times win_length (400)"},
        });
    // The runner returns a list of strings, and comparing it with an empty list makes a failing
    // test print what went wrong in the whole table at once.
    EXPECT_EQ(fixture::run_refusals(medasr_fixture::make_file(), rows), std::vector<std::string>{});
}

// One encoder frame lasts the hop in milliseconds times the stride of each subsampling stage: 160
// samples at 16000 Hz are 10 ms, times 2 * 2 gives 40. The limit is that figure times the rotary
// range, 4096 * 40 = 163840. The last case doubles the hop: 20 * 4 = 80 ms, and 16 * 80 = 1280.
TEST(MedAsrModel, LongestAudioFollowsTheRotaryRange) {
    struct Case {
        int32_t hop, sample_rate, range;
        int64_t ms_per_frame, max_audio_ms;
    };
    // A zero hop or sample rate must give 0 for both results, without a division by zero. A zero
    // range leaves the frame length at 40 and clears only the limit.
    const Case cases[] = {
        {160, 16000, 4096, 40, 163840},  // the public geometry: 10 ms hop, two stride-2 stages
        {160, 16000, 0, 40, 0},          // no range, no limit stated
        {0, 16000, 4096, 0, 0},         {160, 0, 4096, 0, 0}, {320, 16000, 16, 80, 1280},
    };
    for (const Case& c : cases) {
        auralis::medasr::MedAsrHparams hp;
        hp.hop_length = c.hop;
        hp.sample_rate = c.sample_rate;
        hp.max_pos_emb = c.range;
        hp.sub_stride = 2;
        hp.sub_n_layers = 2;
        EXPECT_EQ(auralis::medasr::medasr_ms_per_frame(hp), c.ms_per_frame) << c.hop << " " << c.range;
        EXPECT_EQ(auralis::medasr::medasr_max_audio_ms(hp), c.max_audio_ms) << c.hop << " " << c.range;
    }
}

class MedAsrLoaded : public fixture::ApiSessionTest {
protected:
    // Opens the description through the fixture and returns the model it now holds. The cast
    // relies on the description being a MedASR one. Take the returned reference anew after each
    // load, since model_ then stands for the newly opened file.
    const auralis::medasr::MedAsrModel& load(const fixture::ModelSpec& description) {
        open(description);
        return *static_cast<const auralis::medasr::MedAsrModel*>(model_);
    }
};

TEST_F(MedAsrLoaded, StatesVariantAndCapabilities) {
    fixture::ModelSpec description = medasr_fixture::make_file();
    const auralis::medasr::MedAsrModel& m = load(description);
    ASSERT_NE(model_, nullptr);
    EXPECT_EQ(m.variant, "medasr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_FALSE(m.caps.streaming);
    // The tiny model has a range of 16 encoder frames of 40 ms, so 640 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 16 * 40);
    EXPECT_EQ(m.features, uint64_t(0x8));
    EXPECT_NE(m.backend_name.find("CPU"), std::string::npos) << m.backend_name;
    // Changes the same description and loads it again, to show that the variant and the limit come
    // from the file and are not constants. With n_kv_heads at 1 beside two attention heads the
    // file must still load.
    description.set("stt.variant", std::string("medasr-v2"))
        .set("stt.medasr.encoder.max_pos_emb", uint32_t(4096))
        .set("stt.medasr.encoder.n_kv_heads", uint32_t(1));
    const auralis::medasr::MedAsrModel& other = load(description);
    EXPECT_EQ(other.variant, "medasr-v2");
    EXPECT_EQ(other.caps.max_audio_ms, 163840);
}

// Batch norm at inference is gamma * (x - mean) / sqrt(var + eps) + beta, which is linear in x and
// so reduces to x * scale + shift. With gamma 2, variance 4, mean 3 and beta 1, scale is about 1
// and shift about 1 - 3 * 1 = -2.
TEST_F(MedAsrLoaded, FoldsEveryBatchNormIntoScaleAndShift) {
    const fixture::ModelSpec description = medasr_fixture::make_file();
    const auralis::medasr::MedAsrModel& m = load(description);
    ASSERT_NE(model_, nullptr);
    const size_t width = 16;
    // Both arrays are flat, block after block with 16 channels each, so channel c of block 1 is at
    // 16 + c.
    ASSERT_EQ(m.batch_norm_scale.size(), 2 * width);
    ASSERT_EQ(m.batch_norm_shift.size(), 2 * width);
    for (size_t block = 0; block < 2; ++block) {
        const std::string p = "enc.blocks." + std::to_string(block) + ".conv_bn.";
        const std::vector<float> gamma = description.stored_values(p + "weight");
        const std::vector<float> beta = description.stored_values(p + "bias");
        const std::vector<float> mean = description.stored_values(p + "running_mean");
        const std::vector<float> var = description.stored_values(p + "running_var");
        for (size_t c = 0; c < width; ++c) {
            // Computed in double from the values as stored in the file. The epsilon goes inside
            // the square root, and the shift below uses this unrounded scale.
            const double scale = double(gamma[c]) / std::sqrt(double(var[c]) + 1e-5);
            const double shift = double(beta[c]) - double(mean[c]) * scale;
            EXPECT_NEAR(m.batch_norm_scale[block * width + c], scale, 1e-6 * std::fabs(scale)) << block << " " << c;
            // The shift is a difference and can come close to zero, where a purely relative bound
            // would be too strict; the added 1.0 keeps an absolute floor of 1e-6. The scale above
            // needs no such floor.
            EXPECT_NEAR(m.batch_norm_shift[block * width + c], shift, 1e-6 * (1.0 + std::fabs(shift)))
                << block << " " << c;
        }
    }
}

// The front end as the file describes it, set up here from the file itself:
// its filterbank, stored with the band index innermost, turned into rows of
// bins per band; its window at the first sample of each frame; no padding,
// pre-emphasis or normalisation; the log floor.
auralis::MelFrontendConfig described_front_end(const fixture::ModelSpec& description) {
    const medasr_fixture::Geometry g;
    auralis::MelFrontendConfig c;
    c.num_mels = int32_t(g.mels);
    c.n_fft = int32_t(g.n_fft);
    c.win_length = int32_t(g.win);
    c.hop_length = int32_t(g.hop);
    // These three switch off steps a front end could otherwise apply, so the reference does no
    // more than window, transform, filterbank and clamped log.
    c.pre_emphasis = 0.0f;
    c.pad_mode = "none";
    c.normalize = "none";
    c.log_clamp_min = g.log_floor;
    c.window_values = description.stored_values("frontend.window");
    const std::vector<float> stored = description.stored_values("frontend.mel_filterbank");
    const size_t bins = size_t(g.n_fft / 2 + 1), mels = size_t(g.mels);
    c.mel_filterbank.resize(stored.size());
    for (size_t band = 0; band < mels; ++band) {
        // Swaps the two indices. With 8 bands and 257 bins, band 2 of bin 3 is read from 3 * 8 + 2
        // = 26 and written to 2 * 257 + 3 = 517.
        for (size_t bin = 0; bin < bins; ++bin) c.mel_filterbank[band * bins + bin] = stored[bin * mels + band];
    }
    return c;
}

TEST_F(MedAsrLoaded, FrontEndUsesTheFilesTables) {
    const fixture::ModelSpec description = medasr_fixture::make_file();
    const auralis::medasr::MedAsrModel& m = load(description);
    ASSERT_NE(model_, nullptr);
    ASSERT_NE(m.frontend, nullptr);
    // The two band edges reach the configuration, although the filterbank that is applied is the
    // table from the file.
    EXPECT_EQ(m.frontend->config.f_min, 125.0f);
    EXPECT_EQ(m.frontend->config.f_max, 7500.0f);
    // Noise, then silence whose energies fall below the floor.
    std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(5, 0.3f), 4000);
    // The first half of the 8000 samples is noise and the second half zeros, so both ordinary
    // energies and clamped ones are compared.
    pcm.resize(8000, 0.0f);
    const auto want = mel_reference::log_mel(described_front_end(description), pcm);
    ASSERT_TRUE(want.has_value());
    std::vector<float> got;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m.frontend->compute(pcm.data(), pcm.size(), got, mels, frames, 2, 0), AURALIS_STATUS_OK);
    EXPECT_EQ(mels, 8);
    // Stops on a different frame count, since the values below are compared index by index and
    // would no longer line up.
    ASSERT_EQ(frames, want->frames);
    // Without padding only whole windows count: 7600 / 160 rounds down to 47, plus the first frame
    // makes 48.
    EXPECT_EQ(frames, (8000 - 400) / 160 + 1);
    ASSERT_EQ(got.size(), want->values.size());
    double worst = 0.0;
    // Takes the largest single difference rather than an average, so one wrong band or frame
    // cannot hide among many good values.
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want->values[i]));
    EXPECT_LT(worst, 1e-3);
    // The output holds one band after another, so index 47 is the last frame of band 0. That frame
    // starts at sample 47 * 160 = 7520, well inside the silence, and must equal the log of the
    // floor exactly enough to pass a bound a hundred times tighter than the one above.
    EXPECT_NEAR(got[size_t(frames - 1)], std::log(1e-5), 1e-5);  // band 0 of the last, silent frame
}

}  // namespace
