// Loading a SenseVoice file: every key and check in order, the catalogue's
// types and shapes, the special ids against the prefix table, and what a
// loaded model states (variant, capabilities, the filterbank with the file's
// CMVN vectors).
#include "arch/sensevoice/sensevoice_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "refusal_runner.h"
#include "sensevoice_fixture.h"

namespace {

using fixture::Refusal;
// All the rows expect this one status, so the text at the end of each row is what tells one check
// from another.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Builds a row that overwrites one key in the description. The lambda captures key and value by
// copy because it runs later, inside run_refusals, when the arguments of this call are gone.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

TEST(SenseVoiceModel, RefusesEveryKeyAndCheck) {
    const std::string e = "stt.sensevoice.encoder.", f = "stt.frontend.";
    std::vector<Refusal> rows;
    // The expected text is built from the same key that is removed, so a refusal that names some
    // other key does not count. Removing d_ff, for instance, must give the line for
    // stt.sensevoice.encoder.d_ff.
    for (const char* key : {"n_blocks", "tp_blocks", "d_model", "d_input", "n_heads", "d_ff", "kernel_size",
                            "sanm_shift", "attention_type"}) {
        rows.push_back(
            fixture::key_removed(e + key, kRefused, "required KV \"" + e + key + "\" missing or wrong type"));
    }
    // For the special ids only the key's own name is expected, not the whole sentence around it.
    for (const char* key : sensevoice_fixture::kSpecialKeys) {
        rows.push_back(fixture::key_removed(std::string("stt.sensevoice.special.") + key, kRefused, key));
    }
    for (const char* key : {"type", "num_mels", "sample_rate", "n_fft", "win_length", "hop_length", "window",
                            "normalize", "fbank_style", "dither", "lfr_m", "lfr_n"}) {
        rows.push_back(
            fixture::key_removed(f + key, kRefused, "required KV \"" + f + key + "\" missing or wrong type"));
    }
    // Used by the row with a single block, where the message names no key.
    const std::string invalid = "sensevoice: encoder hparams invalid";
    // Each row makes one change, so the expected line belongs to that change alone. The numbers in
    // the lines follow from it: 48 is refused because 8 mels times 7 stacked frames is 56, and 3
    // heads because 16 is not divisible by 3. With n_blocks set to 40 the message reports 39, one
    // less than the key, against the 1 layer the file holds in that group, while tp_blocks is
    // reported as given: 1 shifted left by 30 is 1073741824.
    rows.insert(
        rows.end(),
        {
            set_key("bool retyped", e + "normalize_before", uint32_t(1),
                    "optional KV \"" + e + "normalize_before\" has wrong type"),
            set_key("upscale retyped", f + "upscale_samples", std::string("yes"),
                    "optional KV \"" + f + "upscale_samples\" has wrong type"),
            set_key("one block", e + "n_blocks", uint32_t(1), invalid),
            set_key("even kernel", e + "kernel_size", uint32_t(4), "kernel=4 — kernel must be positive and odd"),
            set_key("d_ff 0", e + "d_ff", uint32_t(0),
                    "sensevoice: stt.sensevoice.encoder.d_ff is 0; a size must be within [1, 16777216]"),
            set_key("heads 3", e + "n_heads", uint32_t(3), "encoder d_model (16) not divisible by n_heads (3)"),
            set_key("n_fft 0", f + "n_fft", uint32_t(0),
                    "sensevoice: stt.frontend.n_fft is 0; a window or transform length must be within [1, 65536]"),
            set_key("lfr_n 0", f + "lfr_n", uint32_t(0),
                    "sensevoice: stt.frontend.lfr_n is 0; a stacking factor must be within [1, 64]"),
            set_key("d_input 48", e + "d_input", uint32_t(48),
                    "encoder d_input (48) must equal num_mels (8) × lfr_m (7) = 56"),
            set_key("attention", e + "attention_type", std::string("mha"),
                    "unsupported attention type \"mha\" (only \"sanm\" is implemented)"),
            set_key("front end", f + "type", std::string("mel"),
                    "unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"),
            set_key("window", f + "window", std::string("hann"),
                    "unsupported frontend window \"hann\" (only \"hamming\" is implemented)"),
            set_key("normalize none", f + "normalize", std::string("none"),
                    "unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"),
            set_key("fbank style", f + "fbank_style", std::string("kaldi"),
                    "unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"),
            set_key("special id 16", "stt.sensevoice.special.woitn", uint32_t(16),
                    "sensevoice: stt.sensevoice.special.woitn is 16; a row of the prefix table must be within [0, 15]"),
            set_key("window too long", f + "win_length", uint32_t(70000), "65536"),
            set_key("blocks past the file", e + "n_blocks", uint32_t(40),
                    "stt.sensevoice.encoder.n_blocks (39) exceeds the 1 encoder layers in the file"),
            set_key("tp blocks past the file", e + "tp_blocks", uint32_t(1u << 30),
                    "stt.sensevoice.encoder.tp_blocks (1073741824) exceeds the 1 encoder layers in the file"),
            fixture::tensor_reshaped("enc.embed.weight", {56, 15}, kRefused, "\"enc.embed.weight\" shape mismatch"),
            fixture::tensor_removed("frontend.cmvn.scale", kRefused, "frontend.cmvn.scale"),
            fixture::tensor_retyped("frontend.cmvn.shift", GGML_TYPE_F16, kRefused,
                                    "\"frontend.cmvn.shift\" type mismatch"),
            fixture::tensor_removed("enc.encoders0.0.attn.fsmn.weight", kRefused, "enc.encoders0.0.attn.fsmn.weight"),
            fixture::tensor_retyped("enc.encoders.0.attn.fsmn.weight", GGML_TYPE_BF16, kRefused,
                                    "\"enc.encoders.0.attn.fsmn.weight\" type mismatch"),
            fixture::tensor_reshaped("enc.tp_encoders.0.ffn.fc1.weight", {16, 16}, kRefused,
                                     "\"enc.tp_encoders.0.ffn.fc1.weight\" shape mismatch"),
            fixture::tensor_removed("enc.tp_norm.bias", kRefused, "enc.tp_norm.bias"),
            fixture::tensor_reshaped("ctc.head.weight", {16, 41}, kRefused, "\"ctc.head.weight\" shape mismatch"),
            fixture::tensor_reshaped("ctc.head.bias", {41}, kRefused, "\"ctc.head.bias\" shape mismatch"),
        });
    // An empty list means that every row was refused as expected. Comparing with an empty vector,
    // rather than testing the size, makes a failure print the entries.
    EXPECT_EQ(fixture::run_refusals(sensevoice_fixture::make_file(), rows), std::vector<std::string>{});
}

// Holds one temporary folder and at most one loaded model. A test that loads again must free
// model_ and set it to null first, since load() overwrites the handle without releasing it.
class SenseVoiceLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("sensevoice_model"); }
    // The model goes before the folder, so its file is deleted only when nothing loaded from it is
    // left. model_ may still be null here if a load failed.
    void TearDown() override {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    // Writes the description to the same path each time and loads it on the CPU. The returned
    // reference points into model_ and ends when that handle is freed. The status is checked with
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    const auralis::SenseVoiceModel& load(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        // The init call fills the whole struct, so the backend has to be set after it.
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        // The cast has no runtime check; it holds because the descriptions loaded here are
        // SenseVoice files.
        return *static_cast<const auralis::SenseVoiceModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

TEST_F(SenseVoiceLoaded, StatesVariantCapabilitiesAndFrontEnd) {
    fixture::ModelSpec description = sensevoice_fixture::make_file();
    sensevoice_fixture::Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    // The list holds copies, so description itself stays unchanged for the edit after the loop.
    // The second file stores matrices and kernels as F16 and must state exactly the same things as
    // the first.
    for (const fixture::ModelSpec& s : {description, sensevoice_fixture::make_file(half)}) {
        // Clearing the handle also gives the null check below its meaning: a failed load cannot
        // pass with the pointer of the previous round.
        auralis_model_free(model_);
        model_ = nullptr;
        const auralis::SenseVoiceModel& m = load(s);
        ASSERT_NE(model_, nullptr);
        EXPECT_EQ(m.variant, "sensevoice-small");
        EXPECT_EQ(m.caps.max_audio_ms, 30000);
        EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
        EXPECT_EQ(m.caps.sample_rate, 16000);
        // The whole mask is compared, so an additional feature bit fails as well as a missing one.
        EXPECT_EQ(m.features, uint64_t(0x28));
        EXPECT_EQ(m.hparams.vocab_size, sensevoice_fixture::vocabulary_size());
        // 15 is the last row the prefix table allows; the refusal rows above show 16 being turned
        // away.
        EXPECT_EQ(m.hparams.woitn, 15);
        ASSERT_NE(m.fbank, nullptr);
        // 8 mels times 7 stacked frames.
        EXPECT_EQ(m.fbank->feature_dim, 56);
        EXPECT_EQ(m.fbank->fft_size, 512);
        EXPECT_TRUE(m.fbank->apply_cmvn);
        EXPECT_TRUE(m.fbank->upscale_samples);
        // The expected vectors come from the description, not from the loaded model. They are
        // compared without a tolerance, so the loader has to hand them on unchanged for both
        // weight types.
        const ref::Values shift = sensevoice_fixture::values(s, "frontend.cmvn.shift");
        const ref::Values scale = sensevoice_fixture::values(s, "frontend.cmvn.scale");
        EXPECT_EQ(m.fbank->cmvn_shift, std::vector<float>(shift.begin(), shift.end()));
        EXPECT_EQ(m.fbank->cmvn_scale, std::vector<float>(scale.begin(), scale.end()));
    }
    // A different name from the one checked in the loop shows that the variant is read from the
    // file and is not a constant.
    description.set("stt.variant", std::string("sensevoice-large"));
    auralis_model_free(model_);
    model_ = nullptr;
    EXPECT_EQ(load(description).variant, "sensevoice-large");
}

}  // namespace
