// Loading an ECAPA-TDNN GGUF file: every validation rule in order, the label
// table with its aliases, the front end's filterbank, the catalog's types,
// Q8_0 matrices widened to F16 (in parallel, identically on any number of
// workers) and the first layer's rearranged weight.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_labels.h"
#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/q8_widening.h"
#include "ecapa_tdnn_fixture.h"
#include "log_capture.h"
#include "refusal_runner.h"
#include "runtime/tensor_binding.h"

namespace {

using fixture::Refusal;
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
namespace ecapa = auralis::ecapa_tdnn;

// The lambda copies the key and value, since a row is run only after the arguments of this call
// are gone.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, const std::string& line) {
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, kRefused, line};
}

// Fixes the element type to int32_t, the one make_model stores for these arrays, so that a row
// changes the values and not the type.
std::vector<int32_t> ints(std::initializer_list<int32_t> v) { return v; }

// Each row damages a fresh description in one respect and names the status and log text it should
// lead to. The text pins down which rule refused the file, as the status is the same for the whole
// table.
TEST(EcapaTdnnModel, RefusesEveryRuleInOrder) {
    const std::string channels = "stt.ecapa_tdnn.channels", kernels = "stt.ecapa_tdnn.kernel_sizes";
    const std::string dilations = "stt.ecapa_tdnn.dilations";
    std::vector<Refusal> rows;
    // For these keys the expected text is just the key's name; the full wording for a missing key
    // is checked once, with the channels below.
    for (const char* key :
         {"stt.frontend.sample_rate", "stt.frontend.n_fft", "stt.frontend.window", "stt.frontend.top_db",
          "stt.ecapa_tdnn.res2net_scale", "stt.ecapa_tdnn.asp_eps", "stt.ecapa_tdnn.classifier_leaky_slope"}) {
        rows.push_back(fixture::key_removed(key, kRefused, key));
    }
    rows.push_back(fixture::key_removed(channels, kRefused, "required KV \"" + channels + "\" missing or wrong type"));
    // Values are picked so that the rules before the tested one still hold. The kernel 3 in the
    // last stage is odd and positive, so only the rule for that stage can object; 100 channels
    // come with 300 for the aggregation, so the 3 x rule passes and the division by 8 fails.
    rows.insert(
        rows.end(),
        {
            set_key("four channels", channels, ints({32, 32, 32, 32}), "has 4 entries, expected 5"),
            set_key("se 2^31", "stt.ecapa_tdnn.se_channels", uint32_t(0x80000000u),
                    "ecapa_tdnn: stt.ecapa_tdnn.se_channels is 2147483648; a size must be within [1, 16777216]"),
            set_key("attention 0", "stt.ecapa_tdnn.attention_channels", uint32_t(0),
                    "ecapa_tdnn: stt.ecapa_tdnn.attention_channels is 0; a size must be within [1, 16777216]"),
            set_key("embedding 2^32-1", "stt.ecapa_tdnn.embedding_dim", uint32_t(0xFFFFFFFFu),
                    "ecapa_tdnn: stt.ecapa_tdnn.embedding_dim is 4294967295; a size must be within [1, 16777216]"),
            set_key("hidden 0", "stt.ecapa_tdnn.classifier_hidden", uint32_t(0),
                    "ecapa_tdnn: stt.ecapa_tdnn.classifier_hidden is 0; a size must be within [1, 16777216]"),
            set_key("8 kHz", "stt.frontend.sample_rate", uint32_t(8000),
                    "sample_rate is 8000; only 16000 is supported"),
            set_key("hop 0", "stt.frontend.hop_length", uint32_t(0),
                    "ecapa_tdnn: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"),
            set_key("window over n_fft", "stt.frontend.win_length", uint32_t(33),
                    "frontend win_length (33) > n_fft (32)"),
            set_key("hann window", "stt.frontend.window", std::string("hann_periodic"),
                    "unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"),
            set_key("kernel 4", kernels, ints({5, 3, 4, 3, 1}),
                    "stage 2 needs an odd kernel and positive dilation (k=4 d=3)"),
            set_key(
                "dilation 0", dilations, ints({1, 2, 3, 0, 1}),
                "ecapa_tdnn: stt.ecapa_tdnn.dilations[3] is 0; a stage's kernel or dilation must be within [1, 1024]"),
            set_key("MFA kernel 3", kernels, ints({5, 3, 3, 3, 3}), "MFA stage must be k=1 d=1, got k=3 d=1"),
            set_key("channels[2] 16", channels, ints({32, 32, 16, 32, 96}),
                    "channels[2] = 16 differs from channels[0] = 32"),
            set_key("MFA 64", channels, ints({32, 32, 32, 32, 64}), "MFA channels 64 must equal 3 x block channels 32"),
            set_key("scale 4", "stt.ecapa_tdnn.res2net_scale", uint32_t(4),
                    "res2net_scale must be 8 and divide channels[0] (got 4, 32)"),
            set_key("channels 100", channels, ints({100, 100, 100, 100, 300}),
                    "res2net_scale must be 8 and divide channels[0] (got 8, 100)"),
            fixture::tensor_removed("frontend.mel_filterbank", kRefused,
                                    "frontend.mel_filterbank missing or unreadable (expected 136 f32 values)"),
            // 32 mels, so that the first layer can be stored as Q8_0 at all.
            {"Q8_0 first layer",
             [](fixture::ModelSpec& s) {
                 // The mel count, the filterbank and the first weight have to change together. If
                 // the filterbank kept its 17 x 8 values, the file would be refused for that
                 // before the weight's type mattered.
                 s.set("stt.frontend.num_mels", uint32_t(32));
                 s.replace_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {17, 32});
                 // Only the type is wrong here: 32 x 32 x 5 is the shape that 32 mels, 32 channels
                 // and a kernel of 5 call for.
                 s.replace_tensor("blk.0.conv.weight", GGML_TYPE_Q8_0, {32, 32, 5});
             },
             kRefused, "\"blk.0.conv.weight\" type mismatch"},
            fixture::tensor_removed("blk.2.res2.6.conv.bn.shift", kRefused,
                                    "missing tensor \"blk.2.res2.6.conv.bn.shift\""),
            fixture::tensor_reshaped("cls.out.bias", {4}, kRefused, "\"cls.out.bias\" shape mismatch"),
            fixture::tensor_reshaped("asp.tdnn.std.weight", {96, 4}, kRefused,
                                     "\"asp.tdnn.std.weight\" shape mismatch"),
            set_key("labels not strings", "stt.langid.labels.codes", ints({1, 2, 3}),
                    "stt.langid.labels.codes / names missing or not string arrays"),
            set_key("aliases not strings", "stt.langid.labels.aliases", ints({1}),
                    "stt.langid.labels.aliases is not a string array"),
            set_key("two names", "stt.langid.labels.names", std::vector<std::string>{"English", "German"},
                    "label table: 3 codes vs 2 names"),
        });
    // Comparing with an empty list, rather than checking a flag, makes a failure print the entries
    // that run_refusals returned.
    EXPECT_EQ(fixture::run_refusals(ecapa_fixture::make_model().file, rows), std::vector<std::string>{});
}

// Calls label_table directly, without a model file, so the alias and code rules can be tested on
// small hand-written lists.
TEST(EcapaTdnnLabels, AliasesAndCodes) {
    const std::vector<std::string> codes = {"en", "zh"}, names = {"English", "Chinese"};
    auralis::LabelTable plain;
    ASSERT_EQ(ecapa::label_table(codes, names, {}, "t", &plain), AURALIS_STATUS_OK);
    EXPECT_EQ(plain.index, (std::map<std::string, int32_t>{{"en", 0}, {"zh", 1}}));
    auralis::LabelTable with;
    // An alias gets the index of its code and adds no label of its own: zho and cmn share 1 with
    // zh, and x shares 0 with en.
    ASSERT_EQ(ecapa::label_table(codes, names, {"zho=zh", "cmn=zh", "x=en"}, "t", &with), AURALIS_STATUS_OK);
    EXPECT_EQ(with.index, (std::map<std::string, int32_t>{{"cmn", 1}, {"en", 0}, {"x", 0}, {"zh", 1}, {"zho", 1}}));

    // The rows cover collisions, unknown targets, malformed text and bad codes. The row with y=zho
    // shows that an alias must point at a code: zho is known by then, but only as an alias.
    const struct {
        std::vector<std::string> codes, aliases;
        std::string line;
    } refused[] = {
        {codes, {"zh=en"}, "alias collides with a code or another alias 'zh=en'"},
        {codes, {"zho=zh", "zho=en"}, "alias collides with a code or another alias 'zho=en'"},
        {codes, {"x=y"}, "alias names an unknown code 'x=y'"},
        {codes, {"zho=zh", "y=zho"}, "alias names an unknown code 'y=zho'"},
        {codes, {""}, "malformed alias (want alias=code) ''"},
        {codes, {"zhzh"}, "malformed alias (want alias=code) 'zhzh'"},
        {codes, {"=zh"}, "malformed alias (want alias=code) '=zh'"},
        {codes, {"zho="}, "malformed alias (want alias=code) 'zho='"},
        {{"en", "de", "fr", "", "zh"}, {}, "empty code at index '3'"},
        {{"en", "de", "en"}, {}, "duplicate code 'en'"},
        {{}, {}, "label table: 0 codes vs"},
    };
    for (const auto& r : refused) {
        // A new capture for each row, so that a message logged for an earlier row cannot satisfy
        // this one.
        log_capture::LogCapture log;
        auralis::LabelTable table;
        // One name per code keeps the count rule quiet, so the row reaches the rule it is about.
        // The repeated text does no harm, as no row expects a complaint about names.
        std::vector<std::string> n(r.codes.size(), "name");
        // With no codes, matching the count would give no names either; a single name makes the
        // two counts differ, 0 against 1.
        if (r.codes.empty()) n = {"x"};
        EXPECT_EQ(ecapa::label_table(r.codes, n, r.aliases, "ecapa_tdnn", &table), kRefused) << r.line;
        EXPECT_TRUE(log.has(auralis::kLogError, r.line)) << r.line << "\n" << log.all();
        // A refusal must leave the caller's table empty, even where some codes were valid before
        // the bad entry.
        EXPECT_TRUE(table.codes.empty() && table.index.empty());
    }
}

TEST(EcapaTdnnWidening, WorkersConvertDisjointRangesIdentically) {
    // 127 and 128 sit on either side of the step from one worker to two. For a large count only
    // the upper bound of 8 is checked.
    EXPECT_EQ(ecapa::q8_0_worker_count(100), 1);
    EXPECT_EQ(ecapa::q8_0_worker_count(127), 1);
    EXPECT_EQ(ecapa::q8_0_worker_count(128), 2);
    EXPECT_LE(ecapa::q8_0_worker_count(100000), 8);
    // 128 blocks are 4096 values. They split evenly between two workers but not among five, where
    // 128 / 5 leaves a remainder of 3, so uneven ranges are covered as well.
    const int64_t blocks = 128;
    const std::vector<float> values = fixture::fill_values(fixture::Fill::random(9, 2.0f), size_t(blocks * 32));
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, blocks * 32));
    // Quantises the values as a single row of 4096, starting at 0 and without an importance
    // matrix.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8.data(), 0, 1, blocks * 32, nullptr);
    std::vector<ggml_fp16_t> one(size_t(blocks * 32)), two(one.size()), five(one.size());
    ASSERT_EQ(ecapa::widen_q8_0(q8.data(), blocks, 1, one.data()), AURALIS_STATUS_OK);
    ASSERT_EQ(ecapa::widen_q8_0(q8.data(), blocks, 2, two.data()), AURALIS_STATUS_OK);
    ASSERT_EQ(ecapa::widen_q8_0(q8.data(), blocks, 5, five.data()), AURALIS_STATUS_OK);
    // Equality here is on the stored 16-bit patterns, so a block skipped, shifted or converted
    // differently at a range boundary shows up.
    EXPECT_EQ(one, two);
    EXPECT_EQ(one, five);
    // The same two roundings that the fixture applies to a Q8_0 tensor. This checks the numbers
    // themselves, which the comparisons between worker counts cannot do.
    const std::vector<float> want = fixture::round_trip(GGML_TYPE_F16, fixture::round_trip(GGML_TYPE_Q8_0, values));
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ggml_fp16_to_fp32(one[i]), want[i]) << i;
}

// Gives each test a folder for its model files and deletes it afterwards, including when an
// assertion ends the test early.
class EcapaTdnnLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("ecapa_tdnn_model"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Writes the description to disk and loads it through the public entry point. A failed load is
    // recorded but does not stop the test, so callers check for null themselves; they also have to
    // free the model. A second call in one test writes to the same path.
    auralis_model* load(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/langid.gguf";
        description.write(path);
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
        return model;
    }
    std::string folder_;
};

TEST_F(EcapaTdnnLoaded, WidensQ8MatricesAndRearrangesTheFirstLayer) {
    ecapa_fixture::Options o;
    o.any_matrix = GGML_TYPE_Q8_0;
    const ecapa_fixture::Model fx = ecapa_fixture::make_model(o);
    // Must exist before the load, since the message about widened weights is logged during it.
    log_capture::LogCapture log;
    auralis_model* loaded = load(fx.file);
    ASSERT_NE(loaded, nullptr);
    // The 16 are the matrices whose input width is a multiple of 32: three in each of the three
    // blocks, three for the aggregation, three for the attention layer and fc. The rest have 4 or
    // 8 inputs.
    EXPECT_TRUE(log.has(auralis::kLogInfo, "ecapa_tdnn: 16 Q8_0 weights widened to F16 at load")) << log.all();
    // The downcast relies on the file declaring the ecapa_tdnn architecture.
    const auto& m = *static_cast<const ecapa::Model*>(loaded);
    // make_model sets no stt.variant, so this is the name the loader falls back on.
    EXPECT_EQ(m.variant, "lang-id-voxlingua107-ecapa");
    EXPECT_EQ(m.roles, uint32_t(AURALIS_ROLE_LANGID));
    EXPECT_EQ(m.ops->langid_ops->labels(loaded)->codes, (std::vector<std::string>{"en", "de", "zh"}));
    EXPECT_EQ(m.weights.blocks[1].tdnn1.weight->type, GGML_TYPE_F16);
    EXPECT_EQ(m.weights.blocks[1].se.c2_w->type, GGML_TYPE_F32);  // 4 wide: stored F32
    // One matrix each from a block, the embedding and the aggregation, with 32, 192 and 32 inputs.
    for (const char* name : {"blk.2.tdnn1.weight", "fc.weight", "mfa.w3.weight"}) {
        std::vector<float> got;
        ASSERT_TRUE(auralis::tensor_to_f32(ggml_get_tensor(m.weight_ctx, name), got, "test"));
        // Exact equality of floats holds because the fixture has put its values through the same
        // roundings, Q8_0 and then F16.
        EXPECT_EQ(got, fx.values.at(name)) << name;
    }
    std::vector<float> im2col;
    ASSERT_TRUE(auralis::tensor_to_f32(m.weights.blk0_w_im2col, im2col, "test"));
    ASSERT_EQ(m.weights.blk0_w_im2col->ne[0], 64);  // 8 mels x 5 taps, rounded up to 32
    const auto& w = fx.values.at("blk.0.conv.weight");
    for (int out = 0; out < 32; ++out) {
        for (int k = 0; k < 64; ++k) {
            // Each output's row lists its weights tap by tap, with the mels innermost. For k = 10
            // that is mel 2 of tap 1, read from w[2 + 8 * (out + 32)]; entries 40 to 63 are
            // padding and must be zero.
            const float want = k < 40 ? w[size_t(k % 8 + 8 * (out + 32 * (k / 8)))] : 0.0f;
            ASSERT_EQ(im2col[size_t(out * 64 + k)], want) << out << " " << k;
        }
    }
    auralis_model_free(loaded);

    // Works on a copy, with the variant key as the only difference, so the changed name can come
    // only from that key.
    fixture::ModelSpec named = fx.file;
    named.set("stt.variant", std::string("custom"));
    auralis_model* other = load(named);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->variant, "custom");
    auralis_model_free(other);
}

}  // namespace
