// Loading Moonshine model files: the keys with their defaults and checks,
// the readers' refusals, the tensor catalogue and the capabilities. Every
// refusal is status 4 with one line naming what is wrong, and leaves no
// model, open file or mapping behind (the refusal runner checks; ASan
// checks for leaks).
#include "arch/moonshine/moonshine_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "refusal_runner.h"

namespace {

namespace mf = moonshine_fixture;
using fixture::ModelSpec;
using fixture::Refusal;

constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Builds a row that changes one key and expects a load error whose log contains log_part. The rows
// give either the whole line or just a telling piece of it.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, std::string log_part) {
    // Key and value are captured by copy, because the change is applied later, when the arguments
    // of set_key() no longer exist.
    return {what, [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

class MoonshineModelFile : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("moonshine_model"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Loads the description on the CPU; the model (or null) stays until the test ends.
    auralis_status load(const ModelSpec& description) {
        // The new file is written while the previous model is still loaded, so it needs a name of
        // its own and must not overwrite the file that model came from.
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        description.write(path);
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        auralis_model_free(model_);
        // Cleared before the call, so a failed load cannot leave the pointer to the freed model
        // behind.
        model_ = nullptr;
        return auralis_model_load_file(path.c_str(), &params, &model_);
    }
    // Dereferences model_ with an unchecked cast, so it may be called only after load() has
    // returned OK.
    const auralis::MoonshineHparams& hparams() const {
        return static_cast<const auralis::MoonshineModel*>(model_)->hparams;
    }
    // gtest runs TearDown() before the destructor, so the model stays until after the folder is
    // removed and a test body can use it to its end.
    ~MoonshineModelFile() override { auralis_model_free(model_); }

    std::string folder_;
    int count_ = 0;
    auralis_model* model_ = nullptr;
};

TEST_F(MoonshineModelFile, LoadsWithDefaultsAndCapabilities) {
    ModelSpec description = mf::model_description();
    // The cap is set here because the audio limit is checked below: 448 positions go with 112000
    // ms, which is 250 ms per position.
    description.set("stt.moonshine.decoder.max_position_embeddings", uint32_t{448});
    ASSERT_EQ(load(description), AURALIS_STATUS_OK);
    EXPECT_EQ(model_->variant, "moonshine");
    EXPECT_EQ(model_->caps.sample_rate, 16000);
    EXPECT_EQ(model_->caps.max_audio_ms, 112000);
    EXPECT_FALSE(model_->caps.translate);
    // Compares the whole bit set and not one flag, so a feature added to or dropped from the
    // family has to be changed here too.
    EXPECT_EQ(model_->features, 0x8u);
    EXPECT_EQ(model_->roles, uint32_t(AURALIS_ROLE_ASR));
    const auto& hp = hparams();
    // Without a key of their own, the key/value heads take the number of query heads, in the
    // encoder and in the decoder alike.
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
    // This and the checks below cover optional keys. A multiple of 0 means the heads are not
    // padded.
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_TRUE(hp.tie_word_embeddings);
}

TEST_F(MoonshineModelFile, AcceptsTheFormsTheKeysMayTake) {
    // A case passes if its changed description loads. Each one starts from a fresh description, so
    // the changes do not add up.
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> mutate;
    };
    // The "stt.variant" case has to stay last, because the check after the loop reads the variant
    // of the model loaded last.
    const std::vector<Case> cases = {
        {"kernel sizes as an INT32 array",
         [](ModelSpec& s) {
             // Other descriptions here write this list as unsigned values, so the reader has to
             // take both integer array types. A float array is refused, as a row of the refusal
             // table shows.
             s.set("stt.moonshine.conv_stem.kernel_sizes", std::vector<int32_t>{64, 3, 3});
         }},
        {"rotary factor 1.0", [](ModelSpec& s) { s.set("stt.moonshine.partial_rotary_factor", 1.0f); }},
        {"key/value heads unlike the query heads",
         [](ModelSpec& s) { s.set("stt.moonshine.encoder.n_kv_heads", uint32_t{1}); }},
        {"stt.variant", [](ModelSpec& s) { s.set("stt.variant", std::string("tiny-test")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelSpec description = mf::model_description();
        c.mutate(description);
        ASSERT_EQ(load(description), AURALIS_STATUS_OK);
    }
    // The key replaces the default "moonshine" that a file without it gets.
    EXPECT_EQ(model_->variant, "tiny-test");
}

TEST_F(MoonshineModelFile, ReadsInt32ArraysBitForBit) {
    ModelSpec description = mf::model_description();
    // Signed entries have to arrive with their values and order unchanged. A load that merely
    // succeeds would not show a wrong conversion, so the parsed list itself is compared.
    description.set("stt.moonshine.conv_stem.strides", std::vector<int32_t>{32, 2, 2});
    ASSERT_EQ(load(description), AURALIS_STATUS_OK);
    EXPECT_EQ(hparams().conv_strides, (std::vector<int32_t>{32, 2, 2}));
    EXPECT_EQ(hparams().enc_n_kv_heads, 2);
}

// A plain TEST without the fixture above: the runner takes the good description and the rows, and
// does the loading itself.
TEST(MoonshineRefusals, EveryCheckRefusesWithItsLine) {
    // Shared prefix of the stem keys. The expected log lines spell the key out in full, so they
    // also check the name that is printed.
    const std::string stem = "stt.moonshine.conv_stem.";
    // Each row breaks one thing in a description that otherwise loads, often just past a limit.
    // Start id 40 is the first beyond a vocabulary of 40, whose ids end at 39, and an embedding of
    // {16, 39} is one row short. 16 leaves a remainder of 1 for 3 heads as for 5. Rotary factor
    // 1.5 is refused while 1.0 loads in the test above. Front end names are compared exactly,
    // including case and a trailing space. An optional key of the wrong type is refused and does
    // not fall back to its default.
    const std::vector<Refusal> rows = {
        set_key("no encoder layers", "stt.moonshine.encoder.n_layers", uint32_t{0},
                "moonshine: stt.moonshine.encoder.n_layers is 0; a count must be within [1, 65536]"),
        set_key("heads do not divide the width", "stt.moonshine.encoder.n_heads", uint32_t{3},
                "moonshine: enc d_model (16) not divisible by n_heads (3)"),
        set_key("no decoder positions", "stt.moonshine.decoder.max_position_embeddings", uint32_t{0},
                "moonshine: stt.moonshine.decoder.max_position_embeddings is 0; a decoder position cap must be within "
                "[1, 16384]"),
        set_key("decoder heads do not divide", "stt.moonshine.decoder.n_heads", uint32_t{5},
                "moonshine: dec d_model (16) not divisible by n_heads (5)"),
        set_key("widths differ", "stt.moonshine.decoder.d_model", uint32_t{32},
                "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"),
        set_key("relu encoder", "stt.moonshine.encoder.activation", std::string("relu"),
                "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"),
        set_key("gelu decoder", "stt.moonshine.decoder.activation", std::string("gelu"),
                "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"),
        set_key("untied head", "stt.moonshine.decoder.tie_word_embeddings", false,
                "tie_word_embeddings=false is not supported"),
        set_key("attention biases", "stt.moonshine.attention_bias", true, "attention_bias=true is not supported"),
        set_key("rotary factor 0", "stt.moonshine.partial_rotary_factor", 0.0f,
                "moonshine: stt.moonshine.partial_rotary_factor is 0; a fraction must be finite and within [1e-30, 1]"),
        set_key(
            "rotary factor 1.5", "stt.moonshine.partial_rotary_factor", 1.5f,
            "moonshine: stt.moonshine.partial_rotary_factor is 1.5; a fraction must be finite and within [1e-30, 1]"),
        set_key("front end \"Raw\"", "stt.frontend.type", std::string("Raw"),
                "moonshine: unsupported frontend type \"Raw\" (only \"raw\")"),
        set_key("front end \"raw \"", "stt.frontend.type", std::string("raw "), "unsupported frontend type"),
        set_key("8 kHz", "stt.frontend.sample_rate", uint32_t{8000},
                "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"),
        set_key("an empty channel list", stem + "channels", std::vector<uint32_t>{},
                "moonshine: conv stem expected 3 entries each (channels=0, kernel_sizes=3, strides=3)"),
        set_key("channels unlike the width", stem + "channels", std::vector<uint32_t>{16, 32, 8},
                "moonshine: conv stem channels [16, 32, 8] disagree with enc_d_model=16"),
        set_key("a stride of 0", stem + "strides", std::vector<uint32_t>{32, 0, 2},
                "moonshine: stt.moonshine.conv_stem.strides[1] is 0; a factor must be within [1, 65536]"),
        set_key("a kernel of 0", stem + "kernel_sizes", std::vector<uint32_t>{64, 3, 0},
                "moonshine: stt.moonshine.conv_stem.kernel_sizes[2] is 0; a size must be within [1, 16777216]"),
        set_key("no middle channels", stem + "channels", std::vector<uint32_t>{16, 0, 16},
                "moonshine: stt.moonshine.conv_stem.channels[1] is 0; a size must be within [1, 16777216]"),
        set_key("two groups", stem + "groupnorm_num_groups", uint32_t{2},
                "moonshine: only num_groups=1 GroupNorm is supported (got 2)"),
        set_key("eos 4294967295", "stt.moonshine.eos_token_id", uint32_t{4294967295u},
                "moonshine: stt.moonshine.eos_token_id is 4294967295; a token id must be within [0, 16777216]"),
        set_key("start id past the vocabulary", "stt.moonshine.decoder_start_token_id", uint32_t{40},
                "special token ID 40 is not below stt.moonshine.decoder.vocab_size=40"),
        set_key("float kernel sizes", stem + "kernel_sizes", std::vector<float>{64, 3, 3},
                "moonshine: required KV \"stt.moonshine.conv_stem.kernel_sizes\" missing or wrong type"),
        set_key("strides not an array", stem + "strides", uint32_t{2},
                "moonshine: required KV \"stt.moonshine.conv_stem.strides\" missing or wrong type"),
        fixture::key_removed(stem + "channels", kBad,
                             "moonshine: required KV \"stt.moonshine.conv_stem.channels\" missing or wrong type"),
        set_key("optional u32 of another type", "stt.moonshine.pad_head_dim_to_multiple_of", int32_t{16},
                "moonshine: optional KV \"stt.moonshine.pad_head_dim_to_multiple_of\" has wrong type"),
        set_key("rope base as u32", "stt.moonshine.rope_theta", uint32_t{10000},
                "moonshine: optional KV \"stt.moonshine.rope_theta\" has wrong type"),
        set_key("kv heads of another type", "stt.moonshine.decoder.n_kv_heads", std::string("2"),
                "moonshine: optional KV \"stt.moonshine.decoder.n_kv_heads\" has wrong type"),
        set_key("capability flag of another type", "stt.capability.timestamps", uint32_t{1}, "stt.capability"),
        fixture::key_removed("stt.moonshine.decoder.vocab_size", kBad, "stt.moonshine.decoder.vocab_size"),
        fixture::key_removed("stt.frontend.sample_rate", kBad, "stt.frontend.sample_rate"),
        set_key("more layers than the file holds", "stt.moonshine.decoder.n_layers", uint32_t{33554433},
                "stt.moonshine.decoder.n_layers (33554433) exceeds the 2 decoder layers in the file"),
        fixture::tensor_removed("enc.conv.0.weight", kBad, "enc.conv.0.weight"),
        fixture::tensor_removed("dec.blocks.1.ffn.fc2.bias", kBad, "dec.blocks.1.ffn.fc2.bias"),
        fixture::tensor_retyped("enc.conv.norm.weight", GGML_TYPE_F16, kBad, "enc.conv.norm.weight"),
        fixture::tensor_retyped("enc.conv.0.weight", GGML_TYPE_Q8_0, kBad, "enc.conv.0.weight"),
        fixture::tensor_reshaped("dec.blocks.0.ffn.fc1.weight", {16, 16}, kBad, "dec.blocks.0.ffn.fc1.weight"),
        fixture::tensor_reshaped("enc.conv.0.weight", {63, 1, 16}, kBad, "enc.conv.0.weight"),
        fixture::tensor_reshaped("dec.token_embd.weight", {16, 39}, kBad, "dec.token_embd.weight"),
    };
    // The runner returns one text per failure and each is reported by itself, so a single run
    // shows all the rows that went wrong.
    for (const std::string& failure : fixture::run_refusals(mf::model_description(), rows)) ADD_FAILURE() << failure;
}

}  // namespace
