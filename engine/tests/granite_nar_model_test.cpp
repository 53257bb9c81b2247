// Loading a Granite NAR file: every required key, the wrongly typed keys
// and arrays, the cross-checks and the sizes the graphs would trip over,
// the catalogue's tensors; what a loaded model states (variant, audio
// limit, context budget, tokenizer ids, front end) and the files that load
// at the edges of the checks.
#include "arch/granite_nar/granite_nar_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "granite_nar_fixture.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;
using granite_nar_fixture::Options;
// Every row below expects this same status, so only the message tells which check refused the
// file. That is why each row also names its expected text.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
const std::string kEnc = "stt.granite_nar.encoder.", kPrj = "stt.granite_nar.projector.",
                  kText = "stt.granite_nar.text.", kFrontend = "stt.frontend.";

// Makes a row that overwrites a single key in the otherwise valid file. The key and value are
// captured by copy because the edit runs long after this function has returned and its reference
// parameters are gone.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

// Absence and a wrong type share this one message, so removing a key is enough to exercise it.
std::string required(const std::string& key) {
    return "granite_nar: required KV \"" + key + "\" missing or wrong type";
}

// Rows where a single key is absent or has the wrong type. A key newly required by the loader
// belongs in one of the lists here.
std::vector<Refusal> key_rows() {
    std::vector<Refusal> rows;
    // Adds one removal row per short name. The prefix goes into both the edited key and the
    // expected message, so the two cannot drift apart.
    auto each = [&rows](const std::string& prefix, std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            rows.push_back(fixture::key_removed(prefix + key, kRefused, required(prefix + key)));
    };
    each(kEnc,
         {"n_layers", "hidden", "n_heads", "head_dim", "input_dim", "output_dim", "bpe_output_dim", "bpe_pool_window",
          "self_cond_layer", "feedforward_mult", "conv_kernel_size", "conv_expansion", "max_pos_emb", "context_size"});
    each(kPrj, {"n_layers", "hidden", "mlp_ratio", "n_heads", "encoder_dim", "num_encoder_layers", "block_size",
                "downsample_rate", "llm_dim", "layernorm_eps"});
    each(kText, {"n_layers", "hidden", "intermediate", "n_heads", "n_kv_heads", "head_dim", "hidden_act",
                 "rms_norm_eps", "rope_theta", "max_position_embeddings", "vocab_size", "embedding_multiplier",
                 "logits_scaling", "attention_multiplier", "residual_multiplier", "bos_id", "eos_id", "pad_id"});
    each(kFrontend, {"type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "window", "normalize"});
    // These flags may be absent, but a value of another type is refused rather than converted: the
    // integer 1 does not pass for true.
    for (const std::string& key : {kPrj + "attn_bias", kPrj + "mlp_bias", kText + "tie_word_embeddings",
                                   std::string("stt.granite_nar.scale_projected_embeddings")}) {
        rows.push_back(set_key("retyped " + key, key, uint32_t(1), "optional KV \"" + key + "\" has wrong type"));
    }
    // The same rule for optional text keys, here given a number.
    for (const std::string& key : {kFrontend + "pad_mode", kFrontend + "mel_norm"}) {
        rows.push_back(set_key("retyped " + key, key, uint32_t(1), "optional KV \"" + key + "\" has wrong type"));
    }
    // An array is checked by its element type too, so the string "1" is not accepted as the index
    // 1.
    rows.push_back(set_key("layer indices as strings", kEnc + "layer_indices", std::vector<std::string>{"1"},
                           "granite_nar: optional KV \"stt.granite_nar.encoder.layer_indices\" has wrong type"));
    rows.push_back(set_key("characters as numbers", "stt.granite_nar.ctc_chars", std::vector<int32_t>{1},
                           "granite_nar: ctc_chars wrong type"));
    return rows;
}

// Rows whose values have the right type but are out of range, or contradict another key, the
// tokenizer or the number of blocks in the file. Most messages quote the offending numbers, so
// changing the fixture's sizes means changing them here as well.
std::vector<Refusal> check_rows() {
    // Number of tokens in the fixture's tokenizer. The rows that step just past a limit are
    // derived from it, but their expected messages spell the results out and must be kept in step.
    const int64_t vocab = 279;
    // Some rows depend on what the fixture holds elsewhere. Without layer indices the loader falls
    // back to a list of one, which clashes with the two captures the projector expects. An input
    // width of 24 clashes with two stacked frames of 8 mel bands, which make 16. Three key-value
    // heads cannot group two query heads.
    return {
        set_key("one capture for two layers", kPrj + "num_encoder_layers", uint32_t(1),
                "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"),
        {"layer indices absent", [](fixture::ModelSpec& s) { s.erase(kEnc + "layer_indices"); }, kRefused,
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        set_key("text wider than the embeddings", kText + "hidden", uint32_t(32),
                "granite_nar: dec_hidden (32) != prj_llm_dim (16)"),
        set_key("input not two frames wide", kEnc + "input_dim", uint32_t(24),
                "granite_nar: enc_input_dim (24) != 2 x fe_num_mels (8)"),
        set_key("projector reads another width", kPrj + "encoder_dim", uint32_t(8),
                "granite_nar: enc_hidden (16) != prj_encoder_dim (8)"),
        set_key("even kernel", kEnc + "conv_kernel_size", uint32_t(4), "conv_kernel_size 4 is even"),
        set_key("context past the table", kEnc + "context_size", uint32_t(9),
                "granite_nar: context_size (9) > max_pos_emb (8)"),
        set_key("no heads", kEnc + "n_heads", uint32_t(0),
                "granite_nar: stt.granite_nar.encoder.n_heads is 0; a count must be within [1, 65536]"),
        set_key("context 0", kEnc + "context_size", uint32_t(0),
                "granite_nar: stt.granite_nar.encoder.context_size is 0; a size must be within [1, 16777216]"),
        set_key("block 0", kPrj + "block_size", uint32_t(0), "block_size (0) and downsample_rate (2)"),
        set_key("rate 0", kPrj + "downsample_rate", uint32_t(0), "block_size (6) and downsample_rate (0)"),
        set_key("rate above the block", kPrj + "downsample_rate", uint32_t(7),
                "block_size (6) and downsample_rate (7)"),
        set_key("query heads not grouped", kText + "n_kv_heads", uint32_t(3),
                "granite_nar: dec_n_heads (2) is not a multiple of dec_n_kv_heads (3)"),
        set_key("no key-value heads", kText + "n_kv_heads", uint32_t(0),
                "granite_nar: stt.granite_nar.text.n_kv_heads is 0; a count must be within [1, 65536]"),
        set_key("tokenizer one token short", kText + "vocab_size", uint32_t(vocab + 1),
                "granite_nar: tokenizer vocab (279) != dec_vocab_size (280)"),
        set_key("BPE classes past the embedding", kEnc + "bpe_output_dim", uint32_t(vocab + 2),
                "granite_nar: bpe_output_dim (281) exceeds the 280 classes"),
        {"BPE classes past the embedding with a blank of its own",
         [](fixture::ModelSpec& s) {
             // The limit depends on the blank. With blank 0 the classes sit one above the tokens,
             // so 279 tokens allow 280 classes and the row above needs 281 to be refused. With
             // blank 3 classes and tokens share their numbers, only 279 fit, and 280 is already
             // too many.
             s.set(kEnc + "bpe_output_dim", uint32_t(vocab + 1)).set(kEnc + "bpe_blank_id", uint32_t(3));
         },
         kRefused, "granite_nar: bpe_output_dim (280) exceeds the 279 classes"},
        set_key("blank past the classes", kEnc + "bpe_blank_id", uint32_t(12),
                "granite_nar: bpe_blank_id (12) >= bpe_output_dim (12)"),
        {"no end id", [](fixture::ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kRefused,
         "granite_nar: tokenizer has no eos_token_id"},
        set_key("encoder blocks past the file", kEnc + "n_layers", uint32_t(4),
                "stt.granite_nar.encoder.n_layers (4) exceeds the 3 encoder layers in the file"),
        set_key("projector blocks past the file", kPrj + "n_layers", uint32_t(2),
                "stt.granite_nar.projector.n_layers (2) exceeds the 1 projector layers in the file"),
        set_key("text blocks past the file", kText + "n_layers", uint32_t(3),
                "stt.granite_nar.text.n_layers (3) exceeds the 2 text layers in the file"),
    };
}

// Removes, reshapes or retypes one tensor at a time across the encoder, the projector and the text
// model. Several rows pick the last block or norm, which shows that the check runs through to the
// end of each list.
std::vector<Refusal> tensor_rows() {
    return {
        fixture::tensor_removed("enc.ctc_bpe.weight", kRefused, "missing tensor \"enc.ctc_bpe.weight\""),
        fixture::tensor_reshaped("enc.input_linear.weight", {16, 15}, kRefused,
                                 "\"enc.input_linear.weight\" shape mismatch"),
        fixture::tensor_retyped("enc.blocks.1.conv_pointwise1.weight", GGML_TYPE_BF16, kRefused,
                                "\"enc.blocks.1.conv_pointwise1.weight\" type mismatch"),
        fixture::tensor_removed("enc.blocks.2.norm_post.bias", kRefused,
                                "missing tensor \"enc.blocks.2.norm_post.bias\""),
        fixture::tensor_reshaped("prj.query", {16, 2, 1}, kRefused, "\"prj.query\" shape mismatch"),
        fixture::tensor_retyped("prj.window_positions", GGML_TYPE_I32, kRefused,
                                "\"prj.window_positions\" type mismatch"),
        fixture::tensor_removed("prj.layer_norms.1.bias", kRefused, "missing tensor \"prj.layer_norms.1.bias\""),
        fixture::tensor_reshaped("prj.blocks.0.ffn_fc1.weight", {16, 16}, kRefused,
                                 "\"prj.blocks.0.ffn_fc1.weight\" shape mismatch"),
        fixture::tensor_reshaped("dec.blocks.1.attn.k.weight", {16, 16}, kRefused,
                                 "\"dec.blocks.1.attn.k.weight\" shape mismatch"),
        fixture::tensor_retyped("dec.output_norm.weight", GGML_TYPE_F16, kRefused,
                                "\"dec.output_norm.weight\" type mismatch"),
        {"window of another length",
         [](fixture::ModelSpec& s) {
             // The fixture normally has no stored window and still loads, so this tensor is
             // optional; once present, its length has to fit the front end, and 199 does not.
             s.add_tensor("frontend.window", GGML_TYPE_F32, {199}, fixture::Fill::random(3, 0.5f, 0.5f));
         },
         kRefused, "frontend.window"},
    };
}

TEST(GraniteNarModel, RefusesEveryKeyCheckAndTensor) {
    std::vector<Refusal> rows = key_rows();
    // The rows are appended to a single list, so one run covers them all against the same base
    // file.
    for (std::vector<Refusal> more : {check_rows(), tensor_rows()}) rows.insert(rows.end(), more.begin(), more.end());
    // The runner returns its complaints as strings. Comparing with an empty list prints every
    // failing row at once instead of stopping at the first.
    EXPECT_EQ(fixture::run_refusals(granite_nar_fixture::make_file(), rows), std::vector<std::string>{});
}

// Keeps at most one loaded model. The reference that load() returns is valid only until the next
// load() or the end of the test.
class GraniteNarLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("granite_nar_model"); }
    void TearDown() override {
        // The model is freed before its folder is deleted, in case it still holds the file open.
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    const auralis::granite_nar::GraniteNarModel& load(const fixture::ModelSpec& description) {
        // The previous model goes before the file is written, because each load reuses the same
        // path.
        auralis_model_free(model_);
        // Cleared so that a failed load cannot leave the freed pointer behind for TearDown to free
        // again.
        model_ = nullptr;
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        // The function returns a reference, and gtest's ASSERT macros work only in functions
        // returning void, so this has to be an EXPECT.
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        return *static_cast<const auralis::granite_nar::GraniteNarModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

TEST_F(GraniteNarLoaded, StatesVariantLimitsAndTokenizerIds) {
    fixture::ModelSpec description = granite_nar_fixture::make_file();
    const auto& m = load(description);
    ASSERT_NE(model_, nullptr);
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.features, uint64_t(0x8));
    // 160 samples × ((1024 − 256) / 3 queries) × 6 frames × 2000 / 16000.
    EXPECT_EQ(m.caps.max_audio_ms, 30720);
    EXPECT_TRUE(m.context_budget.present);
    EXPECT_EQ(m.context_budget.context_tokens, 1024);
    // The reserve is taken off the context before audio is counted: 1024 − 256 leaves 768
    // positions.
    EXPECT_EQ(m.context_budget.generation_reserve, 256);
    // One audio position covers a hop of 160 samples at 16 kHz, or 10 ms, times 2 stacked frames,
    // times the downsample rate of 2. The 768 free positions at 40 ms each give the 30720 ms limit
    // above.
    EXPECT_DOUBLE_EQ(m.context_budget.ms_per_frame, 40.0);
    // A head width of 8, one key-value head, two text layers, and a factor of two for keys and
    // values: 32 elements per token.
    EXPECT_EQ(m.context_budget.kv_elements_per_token, 8 * 1 * 2 * 2);
    EXPECT_EQ(m.hparams.dec_eos_id, granite_nar_fixture::end_id(description));
    EXPECT_EQ(m.hparams.layer_indices, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(m.weights.encoder_blocks.size(), 3u);
    // The last block is the one checked, so a loop that stops early would show here.
    EXPECT_NE(m.weights.encoder_blocks[2].bn_scale, nullptr);
    ASSERT_NE(m.frontend, nullptr);
    // The fixture stores neither table, so both stay empty in the configuration; the upper mel
    // edge of 8000 Hz is half the sample rate.
    EXPECT_TRUE(m.frontend->config.window_values.empty());
    EXPECT_TRUE(m.frontend->config.mel_filterbank.empty());
    EXPECT_EQ(m.frontend->config.f_max, 8000.0f);
    EXPECT_EQ(m.frontend->config.pad_mode, "reflect");
    // The next load frees the model that m refers to, so m must not be used from here on.
    description.set("stt.variant", std::string("granite-nar-tiny"));
    EXPECT_EQ(load(description).variant, "granite-nar-tiny");
}

TEST_F(GraniteNarLoaded, FilesAtTheEdgesOfTheChecksLoad) {
    Options tables;
    tables.frontend_tables = true;
    fixture::ModelSpec with_tables = granite_nar_fixture::make_file(tables);
    // A window stored in the file must reach the front end's configuration unchanged, value for
    // value.
    EXPECT_EQ(load(with_tables).frontend->config.window_values, with_tables.stored_values("frontend.window"));

    Options no_head;
    // Without BPE classes the head's tensors are not required, and the weight pointer stays null;
    // the encoder graph relies on this to leave its BPE outputs out.
    no_head.g.bpe_classes = 0;
    EXPECT_EQ(load(granite_nar_fixture::make_file(no_head)).weights.ctc_bpe_weight, nullptr);

    fixture::ModelSpec short_context = granite_nar_fixture::make_file();
    // The 256 positions equal the generation reserve, so none are left for audio. The file still
    // loads and has a budget, with an audio limit of 0 ms.
    short_context.set(kText + "max_position_embeddings", uint32_t(256));
    const auto& m = load(short_context);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_TRUE(m.context_budget.present);

    // The file is built for a single capture, so the projector's count of 1 agrees with the
    // fallback list {-1} once the key is erased. The same removal from the default file, which has
    // two captures, is refused.
    Options last_only;
    last_only.g.layer_indices = {-1};
    fixture::ModelSpec absent = granite_nar_fixture::make_file(last_only);
    absent.erase(kEnc + "layer_indices");
    EXPECT_EQ(load(absent).hparams.layer_indices, (std::vector<int32_t>{-1}));

    fixture::ModelSpec any_blank_type = granite_nar_fixture::make_file();
    // Unlike the optional keys that are refused when retyped, a blank id of the wrong type is
    // ignored, and the id falls back to 0.
    any_blank_type.set(kEnc + "bpe_blank_id", std::string("three"));
    EXPECT_EQ(load(any_blank_type).hparams.bpe_blank_id, 0);
}

}  // namespace
