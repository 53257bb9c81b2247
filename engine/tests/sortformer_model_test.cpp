// Loading a Sortformer GGUF file: the refusals of the hyper-parameters, the
// encoder binder (biases looked up last) and the head's shape checks; the
// default variant, a pre-LN key set to false, a file without conformer
// blocks; the extension check and the speaker count of the diarization
// table.
#include "arch/sortformer/sortformer_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "refusal_runner.h"
#include "runtime/role_ops.h"
#include "sortformer_fixture.h"

namespace {

using fixture::Refusal;
// Every refusal row in this file expects this one status, so the log line in a row is what tells
// one refusal from another.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Builds a row that changes one key of an otherwise loadable model. The C++ type of the value
// counts as much as its number: uint32_t(16) and int32_t(16) are different values for the same
// key, and the loader tells them apart.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    // Key and value are captured by copy because the edit runs later, when the temporary string
    // behind the reference is gone.
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

// Keys the loader can't do without. The test removes them one at a time, so a newly required key
// belongs in this list. The pre_ln key is absent because a file may leave it out, and so is
// stt.variant, which has a default.
const char* const kKeys[] = {
    "stt.sortformer.max_speakers",
    "stt.sortformer.frame_hop",
    "stt.sortformer.encoder.n_layers",
    "stt.sortformer.encoder.d_model",
    "stt.sortformer.encoder.n_heads",
    "stt.sortformer.encoder.d_ff",
    "stt.sortformer.encoder.conv_kernel",
    "stt.sortformer.encoder.subsampling_factor",
    "stt.sortformer.encoder.subsampling_channels",
    "stt.sortformer.encoder.feat_in",
    "stt.sortformer.encoder.pos_emb_max_len",
    "stt.sortformer.encoder.conv_norm_type",
    "stt.sortformer.transformer.n_layers",
    "stt.sortformer.transformer.d_model",
    "stt.sortformer.transformer.n_heads",
    "stt.sortformer.transformer.d_ff",
    "stt.sortformer.transformer.activation",
    "stt.frontend.num_mels",
    "stt.frontend.sample_rate",
    "stt.frontend.n_fft",
    "stt.frontend.win_length",
    "stt.frontend.hop_length",
    "stt.frontend.window",
    "stt.frontend.normalize",
    "stt.frontend.dither",
    "stt.frontend.pre_emphasis",
    "stt.sortformer.stream.chunk_len",
    "stt.sortformer.stream.spkcache_len",
    "stt.sortformer.stream.fifo_len",
    "stt.sortformer.stream.spkcache_update_period",
};

// Each row pairs one edit of the model with the status and log text the load must give. The rows
// come from three places: the key list, the hand-written table and the loop over encoder biases.
TEST(SortformerModel, RefusesEveryMissingKeyAndBadValue) {
    std::vector<Refusal> rows;
    for (const char* key : kKeys) {
        // A missing key and a key of the wrong type share one message, so the "signed width" row
        // below expects this same text although its key is present.
        rows.push_back(fixture::key_removed(
            key, kRefused, std::string("sortformer: required KV \"") + key + "\" missing or wrong type"));
    }
    // Counts and sizes are range-checked before use. 2^31 is one past the largest int32_t, so the
    // row would show a negative number if the value were narrowed before the check; the message
    // must print 2147483648. A layer count may be 0, but a head count starts at 1 because widths
    // are divided by it: 8 and 16 both leave a remainder with 3 heads. A count of 1000 layers is
    // in range and fails at the first absent block, blocks.1, while 1000000 is over 65536 and
    // fails before the tensors are looked up.
    rows.insert(
        rows.end(),
        {
            set_key("pre_ln true", "stt.sortformer.transformer.pre_ln", true,
                    "sortformer: pre_ln=true transformer not supported (post-LN only)"),
            set_key("pre_ln not a bool", "stt.sortformer.transformer.pre_ln", uint32_t(1),
                    "sortformer: optional KV \"stt.sortformer.transformer.pre_ln\" has wrong type"),
            set_key("tf heads 0", "stt.sortformer.transformer.n_heads", uint32_t(0),
                    "sortformer: stt.sortformer.transformer.n_heads is 0; a count must be within [1, 65536]"),
            set_key("tf heads 3", "stt.sortformer.transformer.n_heads", uint32_t(3),
                    "sortformer: tf_d_model 8 not divisible by tf_n_heads 3"),
            set_key("signed width", "stt.sortformer.encoder.d_model", int32_t(16),
                    "sortformer: required KV \"stt.sortformer.encoder.d_model\" missing or wrong type"),
            set_key("width 2^31", "stt.sortformer.encoder.d_model", uint32_t(0x80000000u),
                    "sortformer: stt.sortformer.encoder.d_model is 2147483648; a size must be within [1, 16777216]"),
            set_key("sample rate 0", "stt.frontend.sample_rate", uint32_t(0),
                    "sortformer: stt.frontend.sample_rate is 0; the front end takes 8000 to 48000 Hz"),
            set_key("frame hop 0", "stt.sortformer.frame_hop", uint32_t(0),
                    "sortformer: stt.sortformer.frame_hop is 0; a size must be within [1, 16777216]"),
            set_key("layers 2^31", "stt.sortformer.encoder.n_layers", uint32_t(0x80000000u),
                    "sortformer: stt.sortformer.encoder.n_layers is 2147483648; a count must be within [0, 65536]"),
            set_key("heads not dividing", "stt.sortformer.encoder.n_heads", uint32_t(3),
                    "sortformer: d_model 16 not divisible by n_heads 3"),
            set_key("a layer the file lacks", "stt.sortformer.encoder.n_layers", uint32_t(3),
                    "sortformer: missing conformer tensor enc.blocks.1.norm_ff1.weight"),
            set_key("a thousand layers", "stt.sortformer.transformer.n_layers", uint32_t(1000),
                    "sortformer: missing tensor tf.blocks.1.norm_1.weight"),
            set_key("a million layers", "stt.sortformer.transformer.n_layers", uint32_t(1000000),
                    "sortformer: stt.sortformer.transformer.n_layers is 1000000; a count must be within [0, 65536]"),
            set_key("window over n_fft", "stt.frontend.win_length", uint32_t(600), "sortformer"),
            fixture::tensor_removed("enc.pre_encode.conv.0.weight", kRefused,
                                    "sortformer: missing conformer tensor enc.pre_encode.conv.0.weight"),
            fixture::tensor_removed("enc.blocks.0.conv.bn.running_var", kRefused,
                                    "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"),
            fixture::tensor_reshaped("enc.blocks.0.attn.linear_q.weight", {16, 8}, kRefused,
                                     "sortformer: tensor enc.blocks.0.attn.linear_q.weight has type f32 and extents"),
            fixture::tensor_retyped("enc.blocks.0.norm_out.weight", GGML_TYPE_F16, kRefused,
                                    "sortformer: tensor enc.blocks.0.norm_out.weight has type f16"),
            fixture::tensor_reshaped(
                "diar.encoder_proj.weight", {16, 4}, kRefused,
                "sortformer: tensor diar.encoder_proj.weight shape mismatch: have [16,4] want [16,8]"),
            fixture::tensor_reshaped(
                "tf.blocks.0.ff.in.weight", {8, 8}, kRefused,
                "sortformer: tensor tf.blocks.0.ff.in.weight shape mismatch: have [8,8] want [8,16]"),
            fixture::tensor_reshaped(
                "tf.blocks.0.ff.in.bias", {8}, kRefused,
                "sortformer: tensor tf.blocks.0.ff.in.bias shape mismatch: have [8,1] want [16,-1]"),
            fixture::tensor_reshaped("diar.single_spk_head.weight", {8, 3}, kRefused,
                                     "shape mismatch: have [8,3] want [8,4]"),
            fixture::tensor_reshaped("diar.spk_head.weight", {8, 4}, kRefused,
                                     "sortformer: tensor diar.spk_head.weight shape mismatch: have [8,4] want [16,4]"),
            fixture::tensor_reshaped("diar.spk_head.bias", {3}, kRefused,
                                     "sortformer: tensor diar.spk_head.bias shape mismatch: have [3,1] want [4,-1]"),
            fixture::tensor_removed("tf.blocks.0.attn.out.bias", kRefused,
                                    "sortformer: missing tensor tf.blocks.0.attn.out.bias"),
            fixture::tensor_removed("diar.fc1.bias", kRefused, "sortformer: missing tensor diar.fc1.bias"),
        });
    // These biases sit in three different parts of the block, so a binder that skips one group is
    // noticed. The element type is std::string, not const char*, because the lines below join it
    // to a literal with +.
    for (const std::string bias : {"ff1.linear1.bias", "conv.depthwise.bias", "ff2.linear2.bias"}) {
        rows.push_back(fixture::tensor_removed("enc.blocks.0." + bias, kRefused,
                                               "sortformer: missing conformer tensor enc.blocks.0." + bias));
    }
    // The runner hands back a list of strings, and an empty list means that all rows were refused
    // as described. Comparing with an empty vector rather than testing for emptiness makes a
    // failure print the entries.
    EXPECT_EQ(fixture::run_refusals(sortformer_fixture::make_model(), rows), std::vector<std::string>{});
}

// A block missing a weight and a bias names the weight: the biases come last.
TEST(SortformerModel, NamesAMissingWeightBeforeAMissingBias) {
    // Both tensors are taken out of the base description itself, so the file lacks two at once.
    // The message can name just one of them, which reveals the order of the lookups.
    fixture::ModelSpec description = sortformer_fixture::make_model();
    description.erase("enc.blocks.0.attn.linear_q.bias");
    description.erase("enc.blocks.0.norm_out.bias");
    // The edit does nothing, since the description is already damaged; the row is there for its
    // expected line. The erased attn.linear_q.bias must not be the one named, although it belongs
    // to an earlier part of the block.
    const std::vector<Refusal> rows{{"two missing", [](fixture::ModelSpec&) {}, kRefused,
                                     "sortformer: missing conformer tensor enc.blocks.0.norm_out.bias"}};
    EXPECT_EQ(fixture::run_refusals(description, rows), std::vector<std::string>{});
}

// Writes a description to a file, loads it and cleans up both at the end of the scope. A fatal
// gtest assertion can't be used in a constructor, so the outcome is kept in status and the tests
// assert on it before they touch the model.
struct Loaded {
    explicit Loaded(const fixture::ModelSpec& description, const std::string& name) {
        // The name keeps the files of two objects apart that live at the same time, such as
        // "plain" and "named" below.
        path = fixture::temp_folder("sortformer_model") + "/" + name + ".gguf";
        description.write(path);
        status = auralis_model_load_file(path.c_str(), nullptr, &model);
    }
    ~Loaded() {
        // The model is freed before its file is removed, so the file exists for as long as the
        // model does.
        auralis_model_free(model);
        std::filesystem::remove(path);
    }
    // Call this after a successful load. The cast is not checked at run time, and after a failed
    // load there may be no model to refer to.
    const auralis::SortformerModel& sortformer() const { return *static_cast<auralis::SortformerModel*>(model); }
    std::string path;
    auralis_model* model = nullptr;
    auralis_status status = AURALIS_STATUS_OK;
};

TEST(SortformerModel, LoadsTheDiarizationRole) {
    fixture::ModelSpec description = sortformer_fixture::make_model();
    // An explicit false must load like an absent key; true is refused in the table above.
    description.set("stt.sortformer.transformer.pre_ln", false);
    Loaded loaded(description, "plain");
    // A fatal assertion, because the lines after it read through the model pointer.
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis::SortformerModel& m = loaded.sortformer();
    // The description sets no variant here, so this is the loader's default. The second half of
    // the test shows that a name in the file replaces it.
    EXPECT_EQ(m.variant, "diar_streaming_sortformer_4spk-v2.1");
    // Compared as a whole and not as a bit test, so an additional role would fail here.
    EXPECT_EQ(m.roles, AURALIS_ROLE_DIARIZE);
    EXPECT_EQ(m.backend_name, "CPU");
    // The fold context goes together with the batch norm scale of the block checked below. Without
    // conformer blocks it stays null, as the next test shows.
    EXPECT_NE(m.fold_ctx, nullptr);
    ASSERT_EQ(m.net.encoder.blocks.size(), 1u);
    EXPECT_NE(m.net.encoder.blocks[0].batch_norm_scale, nullptr);
    EXPECT_EQ(m.net.head.blocks.size(), 1u);
    EXPECT_EQ(m.net.encoder_hparams.d_model, 16);
    EXPECT_TRUE(m.net.encoder_hparams.xscaling && m.net.encoder_hparams.use_bias);
    EXPECT_EQ(m.net.encoder_hparams.att_context_left, -1);
    // Must be fatal: the next line calls through this table.
    ASSERT_NE(m.ops->diarize_ops, nullptr);
    EXPECT_EQ(m.ops->diarize_ops->max_speakers(loaded.model), 4);
    EXPECT_EQ(m.caps.sample_rate, 16000);

    // The first model is still loaded at this point, so this also covers two models side by side.
    fixture::ModelSpec named = sortformer_fixture::make_model();
    named.set("stt.variant", std::string("my-diarizer"));
    Loaded with_variant(named, "named");
    ASSERT_EQ(with_variant.status, AURALIS_STATUS_OK);
    EXPECT_EQ(with_variant.sortformer().variant, "my-diarizer");
}

TEST(SortformerModel, LoadsWithoutConformerBlocks) {
    fixture::ModelSpec description = sortformer_fixture::make_model();
    // Zero is the lowest layer count allowed. The description still holds the tensors of block 0,
    // so the load also shows that tensors beyond the stated count do no harm.
    description.set("stt.sortformer.encoder.n_layers", uint32_t(0));
    Loaded loaded(description, "no_blocks");
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(loaded.sortformer().net.encoder.blocks.empty());
    // With no block there is no batch norm to fold, so neither the context nor its buffer is
    // created.
    EXPECT_EQ(loaded.sortformer().fold_ctx, nullptr);
    EXPECT_EQ(loaded.sortformer().fold_buffer, nullptr);
}

// Acceptance needs three things at once: a model, the diarization kind and the SFDR tag. Each
// refused row breaks one of them and keeps the other two, so a dropped condition shows up in its
// own row.
TEST(SortformerModel, AcceptsOnlyItsDiarizationExtension) {
    Loaded loaded(sortformer_fixture::make_model(), "extensions");
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const struct {
        bool with_model;
        int32_t kind;
        uint32_t tag;
        bool accepted;
    } rows[] = {
        {true, auralis::kExtensionDiarize, AURALIS_TAG_SFDR, true},
        {true, 0, AURALIS_TAG_SFDR, false},
        {true, 1, AURALIS_TAG_SFDR, false},
        {true, auralis::kExtensionDiarize, AURALIS_TAG_PKST, false},
        {false, auralis::kExtensionDiarize, AURALIS_TAG_SFDR, false},
    };
    for (const auto& r : rows) {
        // The flag stands in for the model pointer because the table can then state the null case
        // as plain data.
        EXPECT_EQ(auralis::sortformer_accepts_extension(r.with_model ? loaded.model : nullptr, r.kind, r.tag),
                  r.accepted)
            << r.kind << " " << r.tag;
    }
}

}  // namespace
