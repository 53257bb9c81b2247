// Loading Cohere files: every key removed and mistyped, every hyper-parameter
// check, the tensor refusals and the guards that keep ggml from aborting,
// through the refusal runner; then what a good file loads into.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "arch/cohere/cohere_model.h"
#include "cohere_fixture.h"
#include "fixture/gguf_fixture.h"
#include "fixture/refusal_runner.h"
#include "log_capture.h"
#include "runtime/loader.h"

namespace {

using fixture::Refusal;

// The refusals below share one status, so it is the expected piece of the log that tells which
// check fired.
constexpr auralis_status kOk = AURALIS_STATUS_OK;
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// One layer on each side keeps the many loads quick. The expectations rely on it: the tensor names
// use block 0, one message counts "the 1 decoder layers", and the cache budget multiplies by one
// layer.
fixture::ModelSpec base_spec() {
    cohere_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    return cohere_fixture::make_cohere_file(o);
}

// What removing a key does; "" when the load goes on without it.
struct KeyRule {
    // Only removal needs a status of its own, since a key may be optional; a key of the wrong type
    // is refused in every case.
    auralis_status removed;
    std::string removed_log;  // a part of the refusal's line
    std::string retyped_log;
};

// Built once on first use and returned by reference, so that find() and end() in the caller refer
// to the same map.
const std::map<std::string, KeyRule>& key_rules() {
    static const std::map<std::string, KeyRule> rules = [] {
        std::map<std::string, KeyRule> r;
        for (const char* key : {"stt.cohere.encoder.n_layers",
                                "stt.cohere.encoder.d_model",
                                "stt.cohere.encoder.n_heads",
                                "stt.cohere.encoder.d_ff",
                                "stt.cohere.encoder.conv_kernel",
                                "stt.cohere.encoder.subsampling_factor",
                                "stt.cohere.encoder.subsampling_channels",
                                "stt.cohere.encoder.pos_emb_max_len",
                                "stt.cohere.decoder.n_layers",
                                "stt.cohere.decoder.hidden_size",
                                "stt.cohere.decoder.n_heads",
                                "stt.cohere.decoder.inner_size",
                                "stt.cohere.decoder.max_seq_len",
                                "stt.cohere.decoder.activation",
                                "stt.cohere.decoder_start_token_id",
                                "stt.frontend.type",
                                "stt.frontend.num_mels",
                                "stt.frontend.sample_rate",
                                "stt.frontend.n_fft",
                                "stt.frontend.win_length",
                                "stt.frontend.hop_length",
                                "stt.frontend.window",
                                "stt.frontend.normalize",
                                "stt.frontend.dither",
                                "stt.frontend.pre_emphasis",
                                "stt.frontend.f_min",
                                "stt.frontend.f_max"}) {
            // The loader words a missing key and a mistyped one alike, so one line serves both
            // columns.
            const std::string line = std::string("cohere: required KV \"") + key + "\" missing or wrong type";
            r[key] = {kRefused, line, line};
        }
        r["general.architecture"] = {kRefused, "general.architecture", "general.architecture"};
        // Optional when absent, yet still refused when mistyped; the empty text means that no
        // message is checked.
        r["general.languages"] = {kOk, "", ""};
        r["tokenizer.ggml.model"] = {kRefused, "tokenizer.ggml.model", "tokenizer.ggml.model"};
        r["tokenizer.ggml.tokens"] = {kRefused, "tokenizer.ggml.tokens", "tokenizer.ggml.tokens"};
        // From here the optional tokenizer keys load when removed, but a wrong type is refused
        // with the key's name in the log, so a damaged value is not treated as absent.
        r["tokenizer.ggml.scores"] = {kOk, "", "tokenizer.ggml.scores"};
        r["tokenizer.ggml.token_type"] = {kOk, "", "tokenizer.ggml.token_type"};
        r["tokenizer.ggml.unknown_token_id"] = {kOk, "", "tokenizer.ggml.unknown_token_id"};
        r["tokenizer.ggml.bos_token_id"] = {kOk, "", "tokenizer.ggml.bos_token_id"};
        // Unlike the other special token ids in this table, the end token is required, and its
        // absence has a message of its own.
        r["tokenizer.ggml.eos_token_id"] = {kRefused, "cohere: GGUF tokenizer has no eos_token_id",
                                            "tokenizer.ggml.eos_token_id"};
        return r;
    }();
    return rules;
}

// The rows come from the keys the fixture really writes, not from the rule table. A key added to
// the fixture without a rule therefore stops the test instead of going unchecked.
TEST(CohereLoad, EveryKeyRemovedOrRetyped) {
    const fixture::ModelSpec base = base_spec();
    // The unchanged file must load first; otherwise a refusal further down would prove nothing
    // about the key it changes.
    std::vector<Refusal> rows{{"the base file", nullptr, kOk, ""}};
    for (const auto& [key, value] : base.keys) {
        const auto rule = key_rules().find(key);
        ASSERT_NE(rule, key_rules().end()) << "the fixture has a key without a rule here: " << key;
        rows.push_back(fixture::key_removed(key, rule->second.removed, rule->second.removed_log));
        // The language list is read without a message of its own.
        const std::string retyped_log = key == "general.languages" ? "" : rule->second.retyped_log;
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kRefused, retyped_log));
    }
    // Optional keys that the base file does not carry, so the loop above cannot reach them. Each
    // is tried once with a valid value, which must load, and once with another type, which must be
    // refused.
    for (const auto& [key, value] : std::map<std::string, fixture::Value>{
             {"stt.cohere.encoder.use_bias", true},
             {"stt.cohere.head.log_softmax", true},
             {"stt.cohere.head.tied_weights", true},
             {"stt.frontend.pad_mode", std::string("reflect")},
         }) {
        // The rows run after this loop has ended and its temporary map is gone, so the lambda
        // keeps its own copies of the key and the value.
        rows.push_back(
            {key + " given", [key = key, value = value](fixture::ModelSpec& s) { s.set(key, value); }, kOk, ""});
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kRefused,
                                            "cohere: optional KV \"" + key + "\" has wrong type"));
    }
    // The runner returns its failures as text, and ADD_FAILURE does not stop the test, so one bad
    // row does not hide the others.
    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

// A row that sets one key on the base description and leaves the rest valid, so the expected
// message can only come from that value. The lambda captures by copy because it runs long after
// this call returns.
Refusal with(const std::string& what, const std::string& key, fixture::Value value, auralis_status status,
             const std::string& log) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, status, log};
}

TEST(CohereLoad, HyperParameterChecksInOrder) {
    const std::string enc = "stt.cohere.encoder.", dec = "stt.cohere.decoder.", fe = "stt.frontend.";
    // Each value is picked to trip a single check. Heads of 3 leave 16 % 3 = 1 and heads of 5
    // leave 24 % 5 = 4. A transform of 1 << 20 is a power of 2, so it passes that check and has to
    // be stopped by another. A decoder context of 4096 is within the size range and fails only
    // against the shape of the stored position table.
    const std::vector<Refusal> rows{
        with("no encoder layers", enc + "n_layers", uint32_t(0), kRefused,
             "cohere: stt.cohere.encoder.n_layers is 0; a count must be within [1, 65536]"),
        with("a huge channel count", enc + "subsampling_channels", uint32_t(0x80000000u), kRefused,
             "cohere: stt.cohere.encoder.subsampling_channels is 2147483648; a size must be within [1, 16777216]"),
        with("heads do not divide", enc + "n_heads", uint32_t(3), kRefused,
             "cohere: encoder d_model (16) not divisible by n_heads (3)"),
        with("no decoder context", dec + "max_seq_len", uint32_t(0), kRefused,
             "cohere: stt.cohere.decoder.max_seq_len is 0; a size must be within [1, 16777216]"),
        with("decoder heads do not divide", dec + "n_heads", uint32_t(5), kRefused,
             "cohere: decoder hidden (24) not divisible by n_heads (5)"),
        with("gelu", dec + "activation", std::string("gelu"), kRefused,
             "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"),
        with("silu", dec + "activation", std::string("silu"), kOk, ""),
        with("no hop", fe + "hop_length", uint32_t(0), kRefused,
             "cohere: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"),
        with("window beyond the transform", fe + "win_length", uint32_t(600), kRefused,
             "cohere: frontend win_length (600) > n_fft (512)"),
        with("negative f_min", fe + "f_min", -1.0f, kRefused, "cohere: frontend mel band invalid"),
        with("f_min at f_max", fe + "f_min", 8000.0f, kRefused, "cohere: frontend mel band invalid"),
        with("fbank", fe + "type", std::string("fbank"), kRefused,
             "cohere: unsupported frontend type \"fbank\" (only \"mel\")"),
        with("hamming", fe + "window", std::string("hamming"), kRefused,
             "cohere: unsupported frontend window \"hamming\""),
        with("global normalisation", fe + "normalize", std::string("global"), kRefused,
             "cohere: unsupported frontend normalize \"global\""),
        with("a transform of 500", fe + "n_fft", uint32_t(500), kRefused,
             "cohere: frontend n_fft (500) must be a power of 2"),
        with("a huge transform", fe + "n_fft", uint32_t(1u << 20), kRefused, "n_fft"),
        with("constant padding", fe + "pad_mode", std::string("constant"), kOk, ""),
        with("edge padding", fe + "pad_mode", std::string("edge"), kRefused,
             "cohere: unsupported frontend pad_mode \"edge\""),
        with("more decoder layers than the file holds", dec + "n_layers", uint32_t(3), kRefused,
             "stt.cohere.decoder.n_layers (3) exceeds the 1 decoder layers in the file"),
        with("more encoder layers than the file holds", enc + "n_layers", uint32_t(50000000), kRefused,
             "stt.cohere.encoder.n_layers"),
        with("a context beyond the position table", dec + "max_seq_len", uint32_t(4096), kRefused,
             "\"dec.embed.pos_enc\" shape mismatch"),
        // Values whose product, the longest clip, passes 64 bits.
        {"a subsampling of 2^31 - 1 and a hop of 2^24 + 1",
         [enc, fe](fixture::ModelSpec& s) {
             // Both values are above their ceiling of 65536, and the expected line names the
             // subsampling factor, so that key has to be checked before the hop. Neither value may
             // reach the clip length calculation.
             s.set(enc + "subsampling_factor", uint32_t(2147483647));
             s.set(fe + "hop_length", uint32_t(16777217));
         },
         kRefused, "cohere: stt.cohere.encoder.subsampling_factor is 2147483647; a factor must be within [1, 65536]"},
        {"positions, a subsampling and a hop each at its ceiling",
         [enc, fe](fixture::ModelSpec& s) {
             // Each value sits exactly on its limit and is accepted. The product is 2^24 * 2^16 *
             // 2^16 = 2^56 samples, which fits in 64 bits, but multiplying it by 1000 for
             // milliseconds would not. The load must still succeed. It also shows that, unlike the
             // decoder's max_seq_len, this position count is not tied to the shape of a stored
             // tensor.
             s.set(enc + "pos_emb_max_len", uint32_t(16777216));
             s.set(enc + "subsampling_factor", uint32_t(65536));
             s.set(fe + "hop_length", uint32_t(65536));
         },
         kOk, ""},
    };
    for (const std::string& failure : fixture::run_refusals(base_spec(), rows)) ADD_FAILURE() << failure;
}

TEST(CohereLoad, TensorRefusals) {
    const fixture::ModelSpec base = base_spec();
    // The number of tokens, which sets both the rows of the token embedding and the length of
    // head.bias.
    const int64_t v = int64_t(cohere_fixture::vocabulary().size());
    auto missing = [](const std::string& name) {
        return fixture::tensor_removed(name, kRefused, "cohere: missing tensor \"" + name + "\"");
    };
    // The type check has to name the tensor and say "type mismatch", so a refusal for some other
    // reason does not pass for it.
    auto retyped = [](const std::string& name, ggml_type type) {
        return fixture::tensor_retyped(name, type, kRefused, "tensor \"" + name + "\" type mismatch");
    };
    // Only the tensor's name is expected here, not the wording that follows it.
    auto reshaped = [](const std::string& name, std::vector<int64_t> shape) {
        return fixture::tensor_reshaped(name, std::move(shape), kRefused, "tensor \"" + name + "\"");
    };
    // The type rows mark where conversion ends: the F16 pointwise kernels of a later test are
    // promoted to F32, while BF16 ones are refused here. Position biases and norm weights are
    // refused even as F16.
    const std::vector<Refusal> rows{
        missing("enc.pre_encode.conv.0.weight"),
        missing("enc.blocks.0.conv.bn.running_var"),
        missing("enc.blocks.0.attn.linear_q.bias"),
        missing("enc_dec_proj.weight"),
        missing("dec.embed.token.weight"),
        missing("dec.blocks.0.cross_attn.v.bias"),
        missing("dec.final_norm.bias"),
        missing("head.bias"),
        retyped("enc.blocks.0.conv.pointwise1.weight", GGML_TYPE_BF16),
        retyped("enc.blocks.0.attn.pos_bias_u", GGML_TYPE_F16),
        retyped("dec.blocks.0.norm_ff.weight", GGML_TYPE_F16),
        retyped("dec.embed.token.weight", GGML_TYPE_I32),
        reshaped("enc.pre_encode.out.weight", {32, 16}),
        reshaped("dec.blocks.0.ff.dense_in.weight", {24, 16}),
        reshaped("enc.blocks.0.conv.depthwise.weight", {3, 1, 16, 2}),
        {"an embedding narrower than the decoder",
         [v](fixture::ModelSpec& s) {
             // 16 is the encoder's width and 24 the decoder's, so this is an embedding sized for
             // the wrong half of the model.
             s.replace_tensor("dec.embed.token.weight", GGML_TYPE_F32, {16, v});
         },
         kRefused, "cohere: dec.embed.token.weight ne[0]=16, expected 24"},
        {"fewer embedding rows than tokens",
         [v](fixture::ModelSpec& s) {
             // The embedding and head.bias shrink together. Changing one alone would make the two
             // disagree, and the refusal might then come from that instead of from the comparison
             // with the tokenizer.
             s.replace_tensor("dec.embed.token.weight", GGML_TYPE_F32, {24, v - 1});
             s.replace_tensor("head.bias", GGML_TYPE_F32, {v - 1});
         },
         kRefused, "cohere: the tokenizer has"},
        {"more embedding rows than tokens",
         [v](fixture::ModelSpec& s) {
             // Spare rows are allowed, since every token still finds its own; only a shortage is
             // refused.
             s.replace_tensor("dec.embed.token.weight", GGML_TYPE_F32, {24, v + 5});
             s.replace_tensor("head.bias", GGML_TYPE_F32, {v + 5});
         },
         kOk, ""},
        {"a quantised embedding and linear weights",
         [v](fixture::ModelSpec& s) {
             s.replace_tensor("dec.embed.token.weight", GGML_TYPE_F16, {24, v});
             // Q8_0 stores rows in blocks of 32 values, so a row length of 32 is exactly one
             // block.
             s.replace_tensor("enc.blocks.0.ff1.linear2.weight", GGML_TYPE_Q8_0, {32, 16});
         },
         kOk, ""},
        {"a filterbank of the wrong size",
         [](fixture::ModelSpec& s) {
             // The base file loads without a filterbank, so the tensor is optional, but one that
             // is present must have the right size.
             s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {100}, fixture::Fill::constant(0.1f));
         },
         kRefused, "frontend.mel_filterbank"},
    };
    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

// Loads good files and inspects the result. The fixture owns one model at a time along with the
// folder its file is written to.
class CohereLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("cohere_load"); }
    // Also runs when a load failed and model_ is still null, so the free function has to accept
    // null.
    void TearDown() override {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    // May be called more than once in a test. Each call frees the previous model, so a reference
    // from an earlier call must not be used afterwards.
    const auralis::CohereModel& load(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        auralis_model_free(model_);
        // Cleared so that a load that fails without setting the pointer cannot leave the freed one
        // behind for TearDown to free again.
        model_ = nullptr;
        // ASSERT cannot be used in a function that returns a value, so a failure does not stop the
        // caller. Each test therefore asserts that model_ is not null before it looks at the
        // model.
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        return *static_cast<const auralis::CohereModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

TEST_F(CohereLoaded, ReportsItsVariantCapabilitiesAndBudget) {
    fixture::ModelSpec description = base_spec();
    const auralis::CohereModel& m = load(description);
    ASSERT_NE(model_, nullptr);
    // The base file has no variant key, so this is the default; the second half of the test sets
    // one.
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.roles, uint32_t(AURALIS_ROLE_ASR));
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_audio_ms, 5120);  // 64 frames of 80 ms
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_EQ(m.caps.n_languages, 2);
    EXPECT_EQ(m.features, uint64_t(0x8));
    EXPECT_TRUE(m.context_budget.present);
    // The context is the decoder's, while the 64 frames behind max_audio_ms are the encoder's
    // positions; the two limits are separate.
    EXPECT_EQ(m.context_budget.context_tokens, 128);
    EXPECT_EQ(m.context_budget.prompt_tokens, 10);
    // Reported as it is, not cut to the context, although 512 is larger than 128.
    EXPECT_EQ(m.context_budget.generation_reserve, 512);
    EXPECT_DOUBLE_EQ(m.context_budget.ms_per_frame, 80.0);
    // A key and a value, each 24 wide, for the single decoder layer: 48 elements per token.
    EXPECT_EQ(m.context_budget.kv_elements_per_token, 2 * 24 * 1);
    EXPECT_EQ(m.hp.eos_id, cohere_fixture::kEos);

    // A position count of 0 is accepted, unlike a decoder context of 0, and gives 0 * 80 = 0 ms as
    // the longest clip.
    description.set("stt.variant", std::string("cohere-transcribe"))
        .set("stt.cohere.encoder.pos_emb_max_len", uint32_t(0));
    // From here m refers to a freed model; only other may be read.
    const auralis::CohereModel& other = load(description);
    ASSERT_NE(model_, nullptr);
    EXPECT_EQ(other.variant, "cohere-transcribe");
    EXPECT_EQ(other.caps.max_audio_ms, 0);
}

// Checks the rewriting of weights at load time, on a file whose convolution kernels are F16 so
// that there is something to promote.
TEST_F(CohereLoaded, FoldsFusesAndPromotesItsWeights) {
    cohere_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.kernel_type = GGML_TYPE_F16;
    // Must exist before the load, because the messages checked below are written during it.
    log_capture::LogCapture logs;
    const auralis::CohereModel& m = load(cohere_fixture::make_cohere_file(o));
    ASSERT_NE(model_, nullptr);
    const auralis::ConformerLayerWeights& b = m.weights.blocks[0];
    // The Q bias b can go because relative attention adds u or v to the query before each product:
    // (q + b + u) and (q + b + v) are the same as q with b already added into u and v.
    EXPECT_EQ(b.linear_q_bias, nullptr);
    // At inference a batch norm uses fixed statistics, so it reduces to one scale and one offset
    // per channel, and the scale is held here.
    EXPECT_NE(b.batch_norm_scale, nullptr);
    // Both pointwise kernels become F32 while the depthwise one keeps its F16. This is also the 2
    // in the promotion message: two kernels in one block.
    EXPECT_EQ(b.pointwise1_weight->type, GGML_TYPE_F32);
    EXPECT_EQ(b.pointwise2_weight->type, GGML_TYPE_F32);
    EXPECT_EQ(b.depthwise_weight->type, GGML_TYPE_F16);
    EXPECT_TRUE(logs.has("cohere: fused Q bias into pos_u/pos_v for 1 encoder blocks"));
    EXPECT_TRUE(logs.has("cohere: promoted 2 conv pointwise weights"));
    // The output head has no matrix of its own, only head.bias.
    EXPECT_EQ(m.weights.head_weight, nullptr);
}

// Checks three settings of the environment against one loaded model: fused attention is on by
// default, AURALIS_NO_FLASH turns it off, and AURALIS_FORCE_FLASH wins when both are set.
TEST_F(CohereLoaded, FlashSwitchesOfTheSession) {
    load(base_spec());
    ASSERT_NE(model_, nullptr);
    struct Case {
        std::optional<std::string> no_flash, force_flash;
        bool want;
    } cases[] = {{std::nullopt, std::nullopt, true}, {"1", std::nullopt, false}, {"1", "1", true}};
    for (const Case& c : cases) {
        // The variables must be set before the session is created, because the choice is read from
        // the session's own fields afterwards. Both guards end with the iteration, so no setting
        // leaks into the next case.
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", c.no_flash);
        log_capture::ScopedEnv force_flash("AURALIS_FORCE_FLASH", c.force_flash);
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(model_, nullptr, &session), AURALIS_STATUS_OK);
        const auto& s = *static_cast<const auralis::EncDecSession*>(session);
        EXPECT_EQ(s.enc_flash, c.want);
        EXPECT_EQ(s.dec_flash, c.want);
        // Freed in each round, before TearDown frees the model that the session was made from.
        auralis_session_free(session);
    }
}

}  // namespace

namespace {

// Asks the Cohere traits for their convolution flags by backend name alone, so the Vulkan and CUDA
// cases need neither a model nor such a device.
TEST(CohereConvFlags, DirectDepthwiseByDefaultOnlyOnGpusAndAlwaysUnderTheSwitches) {
    struct Case {
        const char* backend;
        std::optional<std::string> on, off;
        uint8_t want;
    } cases[] = {
        {"CPU", std::nullopt, std::nullopt, 0},
        {"Vulkan0", std::nullopt, std::nullopt, 1},
        {"CUDA0", std::nullopt, std::nullopt, 1},
        {"Vulkan0", std::nullopt, "1", 0},
        {"CPU", "1", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        log_capture::ScopedEnv on("AURALIS_CONV_DIRECT_DW", c.on);
        log_capture::ScopedEnv off("AURALIS_CONV_NO_DIRECT_DW", c.off);
        // Called while both guards are alive, since the answer depends on the environment as well
        // as on the name.
        const auralis::ConformerConvFlags f = auralis::cohere::kTraits.conv_flags(c.backend);
        // One decision covers the depthwise convolutions of the blocks and of the subsampling, so
        // both flags are expected to move together.
        EXPECT_EQ(f.direct_depthwise, c.want) << c.backend;
        EXPECT_EQ(f.direct_depthwise_subsample, c.want) << c.backend;
        EXPECT_EQ(f.direct_first_conv, 0);
        // The pointwise flag depends only on the backend: 0 for names containing "Vulkan" and 1
        // for the CPU and CUDA. The depthwise switches must leave it alone, as the second Vulkan0
        // row and the last CPU row show.
        EXPECT_EQ(f.direct_pointwise, std::string(c.backend).find("Vulkan") == std::string::npos ? 1 : 0);
    }
}

}  // namespace
