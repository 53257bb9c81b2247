// Loading a GigaAM file: the keys of each head kind and every check in
// order, the catalogue's types, shapes and ranks, and what a loaded model
// states (variant, capabilities, host copies of its head, the front end's
// tables).
#include "arch/gigaam/gigaam_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api_session_fixture.h"
#include "gigaam_fixture.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;
// The rows below all expect this one status, so the expected text is what shows which check
// refused the file.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
const std::string kEncoder = "stt.gigaam.encoder.", kFrontend = "stt.frontend.";

Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    // The edit runs later, inside run_refusals, so key and value are captured by copy; references
    // to the parameters would dangle by then.
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

void add_removed_keys(std::vector<Refusal>& rows, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // The loader words a missing key and a key of the wrong type alike, so one pattern covers
        // each required key.
        rows.push_back(fixture::key_removed(key, kRefused, "required KV \"" + key + "\" missing or wrong type"));
    }
}

// The required keys that both head kinds share, to be kept in step with add_keys. The optional
// "center" is not listed, since a file without it loads.
std::vector<std::string> shared_keys() {
    std::vector<std::string> keys{"stt.gigaam.head_kind"};
    for (const char* k : {"n_layers", "d_model", "n_heads", "d_ff", "conv_kernel", "subsampling_factor",
                          "subs_kernel_size", "pos_emb_max_len", "feat_in", "self_attention_model", "conv_norm_type"}) {
        keys.push_back(kEncoder + k);
    }
    // The neutral settings, such as a dither of 0 and no normalisation, are required as well: a
    // file has to state them and can't rely on defaults.
    for (const char* k : {"type", "num_mels", "sample_rate", "n_fft", "win_length", "hop_length", "window", "normalize",
                          "dither", "pre_emphasis", "f_min", "f_max", "mel_norm", "log_clamp_min", "log_clamp_max"}) {
        keys.push_back(kFrontend + k);
    }
    return keys;
}

TEST(GigaamModel, RefusesEveryTransducerKeyAndCheck) {
    std::vector<Refusal> rows;
    // Shared keys are removed one at a time from an otherwise valid transducer file; the head's
    // own keys follow.
    add_removed_keys(rows, shared_keys());
    add_removed_keys(rows,
                     {"stt.gigaam.predictor.hidden", "stt.gigaam.predictor.n_layers", "stt.gigaam.predictor.vocab",
                      "stt.gigaam.joint.hidden", "stt.gigaam.joint.num_classes", "stt.gigaam.joint.activation"});
    // Each row breaks one thing, with a value picked to pass the checks before the one it aims at.
    // 16 heads divide d_model 16 evenly, so that row gets past the remainder check that stops 3
    // heads and fails on the odd head width of 1. A window of 17 is within the allowed range and
    // fails against n_fft 16. The 2^30 blocks are refused against the 2 in the file. The wrong
    // shapes are near misses: 60 outputs where the LSTM needs 4 * 16 = 64, and 8 bins where n_fft
    // 16 needs 9.
    rows.insert(
        rows.end(),
        {
            set_key("head kind in capitals", "stt.gigaam.head_kind", std::string("RNNT"),
                    "gigaam: unsupported stt.gigaam.head_kind=RNNT"),
            set_key("no heads", kEncoder + "n_heads", uint32_t(0),
                    "gigaam: stt.gigaam.encoder.n_heads is 0; a count must be within [1, 65536]"),
            set_key("three heads", kEncoder + "n_heads", uint32_t(3),
                    "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"),
            set_key("odd head width", kEncoder + "n_heads", uint32_t(16),
                    "gigaam: head width d_model / n_heads (16 / 16) must be even"),
            set_key("even subsampling kernel", kEncoder + "subs_kernel_size", uint32_t(4),
                    "gigaam: stt.gigaam.encoder.subs_kernel_size (4) must be odd"),
            set_key("relative attention", kEncoder + "self_attention_model", std::string("rel_pos"),
                    "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"),
            set_key("batch norm", kEncoder + "conv_norm_type", std::string("batch_norm"),
                    "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"),
            set_key("predictor vocabulary", "stt.gigaam.predictor.vocab", uint32_t(19),
                    "gigaam: pred_vocab (19) != joint_n_classes (20)"),
            set_key("no predictor layer", "stt.gigaam.predictor.n_layers", uint32_t(0),
                    "gigaam: stt.gigaam.predictor.n_layers is 0; a count must be within [1, 65536]"),
            set_key("predictor layers past the file", "stt.gigaam.predictor.n_layers", uint32_t(2),
                    "stt.gigaam.predictor.n_layers (2) exceeds the 1 predictor layers in the file"),
            set_key("blocks past the file", kEncoder + "n_layers", uint32_t(1u << 30),
                    "stt.gigaam.encoder.n_layers (1073741824) exceeds the 2 encoder layers in the file"),
            set_key("no mels", kFrontend + "num_mels", uint32_t(0),
                    "gigaam: stt.frontend.num_mels is 0; a band count must be within [1, 1024]"),
            set_key("no transform", kFrontend + "n_fft", uint32_t(0),
                    "gigaam: stt.frontend.n_fft is 0; a window or transform length must be within [1, 65536]"),
            set_key("no window", kFrontend + "win_length", uint32_t(0),
                    "gigaam: stt.frontend.win_length is 0; a window or transform length must be within [1, 65536]"),
            set_key("no hop", kFrontend + "hop_length", uint32_t(0),
                    "gigaam: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"),
            set_key("window past the transform", kFrontend + "win_length", uint32_t(17),
                    "(num_mels=8, n_fft=16, win_length=17, hop_length=8)"),
            set_key("feat_in", kEncoder + "feat_in", uint32_t(7),
                    "gigaam: stt.gigaam.encoder.feat_in (7) != stt.frontend.num_mels (8)"),
            set_key("center retyped", kFrontend + "center", uint32_t(1),
                    "optional KV \"stt.frontend.center\" has wrong type"),
            set_key("d_model past 32 bits", kEncoder + "d_model", uint32_t(0x80000000u),
                    "gigaam: stt.gigaam.encoder.d_model is 2147483648; a size must be within [1, 16777216]"),
            fixture::tensor_reshaped("enc.blocks.1.attn.linear_q.weight", {16, 16, 2}, kRefused,
                                     "\"enc.blocks.1.attn.linear_q.weight\" has unexpected non-1 ne[2]=2"),
            fixture::tensor_removed("frontend.window", kRefused, "missing tensor \"frontend.window\""),
            fixture::tensor_reshaped("frontend.mel_filterbank", {8, 8}, kRefused,
                                     "\"frontend.mel_filterbank\" shape mismatch"),
            fixture::tensor_retyped("enc.pre_encode.conv.2.weight", GGML_TYPE_BF16, kRefused,
                                    "\"enc.pre_encode.conv.2.weight\" type mismatch"),
            fixture::tensor_retyped("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16, kRefused,
                                    "\"enc.blocks.0.conv.depthwise.weight\" type mismatch"),
            fixture::tensor_removed("enc.blocks.1.norm_out.bias", kRefused, "enc.blocks.1.norm_out.bias"),
            fixture::tensor_retyped("pred.lstm.0.bias", GGML_TYPE_F16, kRefused, "\"pred.lstm.0.bias\" type mismatch"),
            fixture::tensor_reshaped("pred.lstm.0.Wh", {16, 60}, kRefused, "\"pred.lstm.0.Wh\" shape mismatch"),
            fixture::tensor_reshaped("joint.out.weight", {16, 19}, kRefused, "\"joint.out.weight\" shape mismatch"),
            fixture::tensor_removed("joint.pred.bias", kRefused, "joint.pred.bias"),
        });
    // run_refusals returns a list of messages, so comparing it with an empty list prints every
    // failing row at once instead of stopping at the first.
    EXPECT_EQ(fixture::run_refusals(gigaam_fixture::make_file(), rows), std::vector<std::string>{});
}

TEST(GigaamModel, RefusesEveryCtcKeyAndCheck) {
    std::vector<Refusal> rows;
    // The shared keys are covered by the transducer test, so just the two keys of this head are
    // removed here.
    add_removed_keys(rows, {"stt.gigaam.head.feat_in", "stt.gigaam.head.num_classes"});
    // A head width of 8 is a valid size and is refused for not matching d_model 16. The bias of 19
    // is one class short of the 20 in the head's keys.
    rows.insert(
        rows.end(),
        {
            set_key("head width", "stt.gigaam.head.feat_in", uint32_t(8),
                    "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"),
            set_key("head kind", "stt.gigaam.head_kind", std::string("tdt"),
                    "gigaam: unsupported stt.gigaam.head_kind=tdt"),
            fixture::tensor_retyped("head.ctc.weight", GGML_TYPE_BF16, kRefused, "\"head.ctc.weight\" type mismatch"),
            fixture::tensor_reshaped("head.ctc.bias", {19}, kRefused, "\"head.ctc.bias\" shape mismatch"),
            fixture::tensor_removed("head.ctc.bias", kRefused, "head.ctc.bias"),
        });
    // The base file has to be a CTC one: the default file has no head.ctc tensors or keys to edit.
    EXPECT_EQ(fixture::run_refusals(gigaam_fixture::make_file(gigaam_fixture::ctc()), rows),
              std::vector<std::string>{});
}

class GigaamLoaded : public ::testing::Test {
protected:
    using Loaded = fixture::LoadedSession;

    // Each test gets a folder, and every load in it writes the same file name there.
    void SetUp() override { folder_ = fixture::temp_folder("gigaam_model"); }
    void TearDown() override {
        // The model is let go before its folder is deleted, so no open file stands in the way of
        // the removal.
        loaded_.reset();
        std::filesystem::remove_all(folder_);
    }
    // The description loaded on the CPU; load_succeeded() says whether it loaded.
    const auralis::gigaam::GigaamModel& load(const fixture::ModelSpec& description) {
        // The previous model goes first because its file is about to be overwritten. A reference
        // returned by an earlier call is dead from here on.
        loaded_.reset();
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        loaded_ = std::make_unique<Loaded>(path, AURALIS_BACKEND_CPU);
        // An EXPECT, since gtest's fatal assertions can't be used in a function that returns a
        // value. Callers therefore have to assert load_succeeded() before they read anything
        // through the returned reference.
        EXPECT_EQ(loaded_->status, AURALIS_STATUS_OK);
        return loaded_->model_as<auralis::gigaam::GigaamModel>();
    }
    bool load_succeeded() const { return loaded_ != nullptr && loaded_->status == AURALIS_STATUS_OK; }
    std::string folder_;
    std::unique_ptr<Loaded> loaded_;
};

TEST_F(GigaamLoaded, StatesVariantCapabilitiesAndFrontEnd) {
    // Kept for the whole test: the loaded tables are compared with its stored values, and the
    // second half edits and reloads it.
    fixture::ModelSpec description = gigaam_fixture::make_file();
    const auralis::gigaam::GigaamModel& m = load(description);
    ASSERT_TRUE(load_succeeded());
    // The file has no stt.variant key, so this name is the loader's default for a transducer head.
    EXPECT_EQ(m.variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.features, uint64_t(0xC));
    // The key is absent from the fixture, and absence reads as false.
    EXPECT_FALSE(m.hparams.center);
    EXPECT_EQ(m.hparams.head_kind, auralis::gigaam::GigaamHeadKind::kRnnt);
    // n_fft / 2 + 1 for the tiny transform of 16.
    EXPECT_EQ(m.mel.n_bins, 9);
    EXPECT_EQ(m.mel.window, description.stored_values("frontend.window"));
    EXPECT_EQ(m.mel.filterbank, description.stored_values("frontend.mel_filterbank"));
    // One cosine per point of the transform.
    EXPECT_EQ(m.mel.twiddle_cos.size(), 16u);

    // The same description with two more keys. The second load frees the first model, so m must
    // not be used below this line. The key has to be a bool: the refusal test shows that an
    // integer is rejected.
    description.set("stt.variant", std::string("gigaam-v3-ctc")).set(kFrontend + "center", true);
    const auralis::gigaam::GigaamModel& renamed = load(description);
    ASSERT_TRUE(load_succeeded());
    // The name is taken from the key as it stands, even though this file still has a transducer
    // head.
    EXPECT_EQ(renamed.variant, "gigaam-v3-ctc");
    EXPECT_TRUE(renamed.hparams.center);
}

TEST_F(GigaamLoaded, CopiesTheHeadOfItsKind) {
    // The second transducer differs in two ways at once: two predictor layers, to show that each
    // layer is copied to its own place, and F16 matrices, to show that the host copies are widened
    // to float.
    gigaam_fixture::Options two_layers;
    two_layers.g.pred_layers = 2;
    two_layers.matrix_type = GGML_TYPE_F16;
    for (const gigaam_fixture::Options& o : {gigaam_fixture::rnnt(), two_layers}) {
        const fixture::ModelSpec description = gigaam_fixture::make_file(o);
        // The reference points into the model owned by loaded_, so it is good until the next turn
        // of the loop loads another file.
        const auralis::gigaam::GigaamHostHead& head = load(description).head;
        ASSERT_TRUE(load_succeeded());
        // stored_values gives the numbers after rounding to the file's type, so exact equality
        // holds for F16 as well as F32.
        EXPECT_EQ(head.embedding, description.stored_values("pred.embed.weight"));
        // Fatal, because the loop below runs over the loaded layers: with too few of them it would
        // pass without checking the rest.
        ASSERT_EQ(head.lstm.size(), size_t(o.g.pred_layers));
        for (size_t l = 0; l < head.lstm.size(); ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            EXPECT_EQ(head.lstm[l].wx, description.stored_values(p + "Wx")) << l;
            EXPECT_EQ(head.lstm[l].wh, description.stored_values(p + "Wh")) << l;
            EXPECT_EQ(head.lstm[l].bias, description.stored_values(p + "bias")) << l;
        }
        EXPECT_EQ(head.joint_enc_weight, description.stored_values("joint.enc.weight"));
        EXPECT_EQ(head.joint_pred_bias, description.stored_values("joint.pred.bias"));
        EXPECT_EQ(head.joint_out_weight, description.stored_values("joint.out.weight"));
        EXPECT_EQ(head.joint_out_bias, description.stored_values("joint.out.bias"));
        // The other head's tensors are not in the file, and its host copy has to stay empty.
        EXPECT_TRUE(head.ctc_weight.empty());
    }
    gigaam_fixture::Options ctc = gigaam_fixture::ctc();
    // The CTC weight is a kernel in the fixture, so it is kernel_type and not matrix_type that
    // makes it F16 here.
    ctc.kernel_type = GGML_TYPE_F16;
    const fixture::ModelSpec description = gigaam_fixture::make_file(ctc);
    const auralis::gigaam::GigaamModel& m = load(description);
    ASSERT_TRUE(load_succeeded());
    EXPECT_EQ(m.hparams.head_kind, auralis::gigaam::GigaamHeadKind::kCtc);
    EXPECT_EQ(m.head.ctc_weight, description.stored_values("head.ctc.weight"));
    EXPECT_EQ(m.head.ctc_bias, description.stored_values("head.ctc.bias"));
    // The reverse of the check above: a CTC model must hold no predictor or joint values.
    EXPECT_TRUE(m.head.embedding.empty());
    EXPECT_TRUE(m.head.lstm.empty());
    EXPECT_TRUE(m.head.joint_out_weight.empty());
}

}  // namespace
