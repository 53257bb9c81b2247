// Loading a Granite 5 CTC file: every key and check in order, the
// catalogue's types and shapes, the front end's tables, the batch-norm fold;
// what a loaded model states (variant, capabilities, the sorted halving
// blocks, the front end) and the files that load at the edges of the checks.
#include "arch/granite5_ctc/granite5_ctc_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "granite5_ctc_fixture.h"
#include "log_capture.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;
// Every refusal row expects this same status, so the logged line is what tells one check from
// another.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
const std::string kEncoder = "stt.granite5_ctc.encoder.", kFrontend = "stt.frontend.";

// The lambda holds its own copies of key and value, since the row is run long after the caller's
// temporaries are gone.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

// For rows that one key cannot express, such as a key and a tensor that must change together.
Refusal change(const std::string& what, std::function<void(fixture::ModelSpec&)> mutate, const std::string& line) {
    return {what, std::move(mutate), kRefused, line};
}

std::string required(const std::string& key) {
    return "granite5_ctc: required KV \"" + key + "\" missing or wrong type";
}

// Removing a key is a refusal just for the required ones. The optional keys pad_mode, mel_norm and
// deltas are given a wrong type instead, as their absence alone is not an error.
std::vector<Refusal> key_rows() {
    std::vector<Refusal> rows;
    for (const char* key : {"n_layers", "hidden", "n_heads", "head_dim", "intermediate", "input_dim", "output_dim",
                            "conv_kernel_size", "conv_expansion", "context_size", "max_pos_emb", "self_cond_layer"}) {
        rows.push_back(fixture::key_removed(kEncoder + key, kRefused, required(kEncoder + key)));
    }
    rows.push_back(fixture::key_removed("stt.granite5_ctc.blank_id", kRefused, required("stt.granite5_ctc.blank_id")));
    for (const char* key : {"type", "num_mels", "sample_rate", "n_fft", "win_length", "hop_length", "delta_win_length",
                            "stack_factor", "window", "normalize", "dither", "logmel_floor_db"}) {
        rows.push_back(fixture::key_removed(kFrontend + key, kRefused, required(kFrontend + key)));
    }
    for (const char* key : {"pad_mode", "mel_norm", "deltas"}) {
        // The file stores the first two as strings and deltas as a bool; an unsigned 1 is refused
        // even for the bool, so the loader does not convert between types.
        rows.push_back(set_key(std::string("retyped ") + key, kFrontend + key, uint32_t(1),
                               "optional KV \"" + kFrontend + key + "\" has wrong type"));
    }
    // 2^31 does not fit a signed 32-bit integer. The message must show 2147483648 and not a
    // negative number, which pins the range check to the value before it is narrowed.
    rows.push_back(
        set_key("hidden past 2^31", kEncoder + "hidden", uint32_t(1u << 31),
                "granite5_ctc: stt.granite5_ctc.encoder.hidden is 2147483648; a size must be within [1, 16777216]"));
    return rows;
}

// Each row changes one key of the default file and leaves its tensors alone. A row such as width 0
// or input width 20 also disagrees with the stored tensors, so its expected line holds only if the
// key checks run before the tensor shapes are compared.
std::vector<Refusal> check_rows() {
    const std::string e = kEncoder, f = kFrontend;
    // Halving entries pass two checks: -1 fails the general block index range, while 4 passes that
    // and fails against the 4 blocks of this file. Several values sit one past their limit:
    // context 9 against 8 positions, blank 276 against classes 0 to 275, self-conditioning 5
    // against 4 blocks.
    return {
        set_key("halving blocks retyped", e + "subsample_layers", std::vector<uint32_t>{1},
                "granite5_ctc: optional KV \"stt.granite5_ctc.encoder.subsample_layers\" has wrong type"),
        set_key("halving after the last block", e + "subsample_layers", std::vector<int32_t>{3, 4},
                "granite5_ctc: subsample_layers entry 4 out of range [0, 4)"),
        set_key("negative halving block", e + "subsample_layers", std::vector<int32_t>{-1},
                "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers[0] is -1; a block index must be within [0, "
                "65536]"),
        set_key("per-feature normalisation", f + "normalize", std::string("per_feature"),
                "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"),
        set_key("symmetric window", f + "window", std::string("hann_symmetric"),
                "granite5_ctc: unsupported frontend window \"hann_symmetric\" (only \"hann_periodic\")"),
        set_key("slaney bands", f + "mel_norm", std::string("slaney"),
                "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"),
        set_key("stack of three", f + "stack_factor", uint32_t(3),
                "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"),
        set_key("delta window 5", f + "delta_win_length", uint32_t(5),
                "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the "
                "win_length=3 special case)"),
        set_key("input width 20", e + "input_dim", uint32_t(20),
                "granite5_ctc: frontend produces 16 features (4 mel x 2 delta x 2 stack) but encoder.input_dim is 20"),
        set_key("even kernel", e + "conv_kernel_size", uint32_t(4),
                "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"),
        set_key("context 0", e + "context_size", uint32_t(0), "granite5_ctc: context_size must be positive, got 0"),
        set_key("self-conditioning past the blocks", e + "self_cond_layer", uint32_t(5),
                "granite5_ctc: self_cond_layer 5 out of range [0, 4]"),
        set_key("width 0", e + "hidden", uint32_t(0),
                "granite5_ctc: stt.granite5_ctc.encoder.hidden is 0; a size must be within [1, 16777216]"),
        set_key("no classes", e + "output_dim", uint32_t(0),
                "granite5_ctc: stt.granite5_ctc.encoder.output_dim is 0; a size must be within [1, 16777216]"),
        set_key("context past the table", e + "context_size", uint32_t(9),
                "granite5_ctc: context_size (9) > max_pos_emb (8)"),
        set_key("blank past the classes", "stt.granite5_ctc.blank_id", uint32_t(276),
                "granite5_ctc: blank_id 276 out of range [0, 276)"),
        set_key("blocks past the file", e + "n_layers", uint32_t(40),
                "granite5_ctc: stt.granite5_ctc.encoder.n_layers (40) exceeds the 4 encoder layers in the file"),
    };
}

std::vector<Refusal> tensor_rows() {
    // Wrong shapes are mostly off by one: the position table needs 2 x 8 + 1 = 17 rows and gets
    // 16, the head gets 275 classes for 276. The pointwise shape {1, 16, 64} has as many values as
    // the right {16, 64}, so comparing element counts would miss it. The depthwise kernel may be
    // F32 or F16, but not BF16.
    return {
        fixture::tensor_removed("frontend.window", kRefused,
                                "granite5_ctc: required tensor \"frontend.window\" is missing"),
        fixture::tensor_removed("frontend.mel_filterbank", kRefused,
                                "granite5_ctc: required tensor \"frontend.mel_filterbank\" is missing"),
        fixture::tensor_reshaped("frontend.mel_filterbank", {129, 5}, kRefused, "\"frontend.mel_filterbank\" has 645"),
        fixture::tensor_retyped("frontend.window", GGML_TYPE_F16, kRefused, "\"frontend.window\" has type"),
        change(
            "window longer than the transform",
            [](fixture::ModelSpec& s) {
                // The key and the tensor move to 300 together; with one alone, the row would test
                // their disagreement and not the limit of 256.
                s.set(kFrontend + "win_length", uint32_t(300)).replace_tensor("frontend.window", GGML_TYPE_F32, {300});
            },
            "granite5_ctc: frontend win_length (300) > n_fft (256)"),
        fixture::tensor_reshaped("enc.input_linear.weight", {16, 15}, kRefused,
                                 "\"enc.input_linear.weight\" shape mismatch"),
        fixture::tensor_removed("enc.ctc_bypass.bias", kRefused, "missing tensor \"enc.ctc_bypass.bias\""),
        fixture::tensor_reshaped("enc.ctc_proj.weight", {16, 275}, kRefused, "\"enc.ctc_proj.weight\" shape mismatch"),
        fixture::tensor_removed("enc.blocks.2.attn.kv.weight", kRefused,
                                "missing tensor \"enc.blocks.2.attn.kv.weight\""),
        fixture::tensor_reshaped("enc.blocks.0.attn.rel_pos_emb.weight", {8, 16}, kRefused,
                                 "\"enc.blocks.0.attn.rel_pos_emb.weight\" shape mismatch"),
        fixture::tensor_reshaped("enc.blocks.1.conv.pointwise1.weight", {1, 16, 64}, kRefused,
                                 "\"enc.blocks.1.conv.pointwise1.weight\" shape mismatch"),
        fixture::tensor_retyped("enc.blocks.3.conv.depthwise.weight", GGML_TYPE_BF16, kRefused,
                                "\"enc.blocks.3.conv.depthwise.weight\" type mismatch"),
        fixture::tensor_retyped("enc.blocks.0.conv.bn.running_var", GGML_TYPE_F16, kRefused,
                                "\"enc.blocks.0.conv.bn.running_var\" type mismatch"),
        change(
            "variance that cancels the epsilon",
            [](fixture::ModelSpec& s) {
                // One variance per channel of the inner width, 2 x 16 = 32. Batch norm divides by
                // the square root of the variance plus a small epsilon, which has no real value at
                // -1.
                std::vector<float> var(32, 1.0f);
                var[5] = -1.0f;
                // Replacing the fill keeps the tensor's type and shape, so loading gets past those
                // checks and reaches the values.
                s.tensor("enc.blocks.1.conv.bn.running_var")->fill = fixture::Fill::given(var);
            },
            "granite5_ctc: batch-norm tensor \"enc.blocks.1.conv.bn.running_var\" holds the variance -1 at channel 5"),
    };
}

// All rows start from the default file, which must itself load for a refusal to mean anything.
// Comparing with an empty list makes a failure print the rows that went wrong.
TEST(Granite5CtcModel, RefusesEveryKeyCheckAndTensor) {
    std::vector<Refusal> rows = key_rows();
    for (std::vector<Refusal> more : {check_rows(), tensor_rows()}) rows.insert(rows.end(), more.begin(), more.end());
    EXPECT_EQ(fixture::run_refusals(granite5_fixture::make_file(), rows), std::vector<std::string>{});
}

// Holds one model at a time, in one file that each load overwrites. A reference returned by load()
// dies with the next load or try_load.
class Granite5CtcLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("granite5_ctc_model"); }
    void TearDown() override {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    auralis_status try_load(const fixture::ModelSpec& description) {
        auralis_model_free(model_);
        // Cleared before the load, so that a refused file cannot leave the freed pointer behind
        // for TearDown to free again.
        model_ = nullptr;
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        return auralis_model_load_file(path.c_str(), &mp, &model_);
    }
    const auralis::granite5_ctc::Granite5CtcModel& load(const fixture::ModelSpec& description) {
        EXPECT_EQ(try_load(description), AURALIS_STATUS_OK);
        return *static_cast<const auralis::granite5_ctc::Granite5CtcModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

TEST_F(Granite5CtcLoaded, StatesVariantCapabilitiesAndFrontEnd) {
    fixture::ModelSpec description = granite5_fixture::make_file();
    const auralis::granite5_ctc::Granite5CtcModel& m = load(description);
    ASSERT_NE(model_, nullptr);
    EXPECT_EQ(m.variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.features, uint64_t(0x8));
    EXPECT_FALSE(m.context_budget.present);
    EXPECT_EQ(m.weights.blocks.size(), 4u);
    EXPECT_NE(m.weights.blocks[3].bn_scale, nullptr);
    ASSERT_NE(m.frontend, nullptr);
    // The tables must arrive exactly as stored, so they are compared without a tolerance.
    EXPECT_EQ(m.frontend->config.window_values, description.stored_values("frontend.window"));
    EXPECT_EQ(m.frontend->config.mel_filterbank, description.stored_values("frontend.mel_filterbank"));
    EXPECT_EQ(m.frontend->config.pre_emphasis, 0.0f);
    // No key of the file gives an upper band edge; the expected value is half the 16000 Hz sample
    // rate.
    EXPECT_EQ(m.frontend->config.f_max, 8000.0f);
    EXPECT_EQ(m.frontend->config.normalize, "per_utterance");
    // The next load frees the model that `m` refers to, so every check through `m` has to come
    // before it.
    description.set("stt.variant", std::string("granite-5-tiny"));
    EXPECT_EQ(load(description).variant, "granite-5-tiny");
}

TEST_F(Granite5CtcLoaded, FilesAtTheEdgesOfTheChecksLoad) {
    granite5_fixture::Options o;
    o.g.n_layers = 6;
    // Block 5 is the last valid index of 6 blocks. The entries are written out of order and must
    // come back sorted.
    o.g.subsample = {5, 2};
    EXPECT_EQ(load(granite5_fixture::make_file(o)).hparams.subsample_layers, (std::vector<int32_t>{2, 5}));
    // Both ends of the range are valid: 0 turns self-conditioning off, and 6 places it after the
    // last of the 6 blocks.
    for (int64_t self_cond : {0, 6}) {
        o.g.self_cond = self_cond;
        EXPECT_EQ(load(granite5_fixture::make_file(o)).hparams.self_cond_layer, self_cond);
    }
    granite5_fixture::Options plain;
    plain.g.mels = 80;
    // 80 bands x 1 x 2 stacked frames make rows of 160; with deltas they would be 320.
    plain.g.deltas = false;
    fixture::ModelSpec eighty = granite5_fixture::make_file(plain);
    EXPECT_EQ(load(eighty).hparams.input_dim, 160);
    // Changing the flag after the file is built leaves input_dim and the input matrix at 160, so
    // the front end's width no longer agrees with them.
    eighty.set(kFrontend + "deltas", true);
    {
        log_capture::LogCapture log;
        EXPECT_EQ(try_load(eighty), kRefused);
        EXPECT_TRUE(log.has("frontend produces 320 features (80 mel x 2 delta x 2 stack) but encoder.input_dim is 160"))
            << log.all();
    }
    granite5_fixture::Options none;
    // Self-conditioning and the halving list go to zero with the blocks, since their defaults
    // would fail the range checks.
    none.g.n_layers = 0;
    none.g.self_cond = 0;
    none.g.subsample = {};
    const auralis::granite5_ctc::Granite5CtcModel& empty = load(granite5_fixture::make_file(none));
    EXPECT_TRUE(empty.weights.blocks.empty());
    // With no batch norm to fold, neither the context nor the buffer is created, so code that uses
    // them must expect null.
    EXPECT_EQ(empty.fold_ctx, nullptr);
    EXPECT_EQ(empty.fold_buffer, nullptr);
}

}  // namespace
