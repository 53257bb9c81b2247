// Loading Voxtral Realtime model files: every required key missing or of
// another type, every check of the values in its order, the tokenizer's
// ids, the tensor catalogue with its gate/up type rule, and what a good file
// gives (capabilities, ids, front end, packed gate/up, the session's cache).
// Every refusal leaves no model, open file or mapping behind (the refusal
// runner checks; ASan checks for leaks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"
#include "refusal_runner.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;
using fixture::ModelSpec;
using fixture::Refusal;

// The status that each refusal in these tests must return; rows differ in the change they make and
// the log text they expect.
constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

std::string v(const std::string& name) { return "stt.voxtral_realtime." + name; }

// The change runs later, when the runner applies it, so the lambda holds its own copies of the key
// and the value. The key also names the row in a failure message.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

// Each problem is reported as a failure of its own, so one bad row does not hide the others. Every
// row starts from `base`, which must itself be a file that loads.
void expect_refusals(const std::vector<Refusal>& rows, const ModelSpec& base = vf::model_description()) {
    for (const std::string& problem : fixture::run_refusals(base, rows)) ADD_FAILURE() << problem;
}

// Keys that a file may leave out. Of these the fixture writes only the pad token id, whose wrong
// type has its own row among the value checks.
bool optional_key(const std::string& key) {
    for (const char* k :
         {"stt.voxtral_realtime.decoder.tie_word_embeddings", "stt.voxtral_realtime.streaming_pad_token_id",
          "stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center"}) {
        if (key == k) return true;
    }
    return false;
}

// The rows come from the fixture's own keys, so a required key added there is tested without a
// change here. A key that is optional to the loader must be listed in optional_key, or its removal
// is expected to fail.
TEST(VoxtralRealtimeLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    const ModelSpec base = vf::model_description();
    std::vector<Refusal> rows;
    for (const auto& [key, value] : base.keys) {
        // rfind with position 0 matches at the start only, so this is a prefix test. The tokenizer
        // keys and general.architecture are left out.
        const bool ours = key.rfind("stt.voxtral_realtime.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!ours || optional_key(key)) continue;
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        // Only the quoted key name is looked for here, unlike the removed key's row, which expects
        // the whole message.
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    expect_refusals(rows);
}

// Each row changes one value of a good file, so the check it names is the one that stops the load.
// A value that breaks an earlier check as well would end with that check's message instead.
TEST(VoxtralRealtimeLoad, ChecksOfTheValuesInTheirOrder) {
    // The expected numbers follow from the fixture's geometry: input_dim 48 meets 16 * 4 = 64, and
    // audio_length_per_tok 6 meets 2 * 4 = 8. The vocabulary has 282 tokens, so 281 is the last
    // valid pad id and 282 is one too many. The layer counts are held against the two encoder and
    // two decoder layers whose tensors are in the file.
    expect_refusals({
        set_key(
            v("encoder.sliding_window"), uint32_t{0},
            "voxtral_realtime: stt.voxtral_realtime.encoder.sliding_window is 0; a size must be within [1, 16777216]"),
        set_key(v("encoder.n_kv_heads"), uint32_t{1}, "encoder expects full MHA (n_heads==n_kv_heads)"),
        set_key(v("projector.input_dim"), uint32_t{48}, "projector input_dim (48) != enc_d_model*downsample (64)"),
        set_key(v("decoder.intermediate_size"), uint32_t{0},
                "voxtral_realtime: stt.voxtral_realtime.decoder.intermediate_size is 0; a size must be within [1, "
                "16777216]"),
        set_key(v("decoder.n_kv_heads"), uint32_t{3}, "n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(v("decoder.tie_word_embeddings"), false, "voxtral_realtime: decoder expects tied lm_head"),
        set_key(v("decoder.hidden_act"), std::string("gelu"), "unsupported decoder hidden_act \"gelu\""),
        set_key(v("encoder.hidden_act"), std::string("SiLU"), "unsupported encoder hidden_act \"SiLU\""),
        set_key(v("projector.hidden_act"), std::string("silu"), "unsupported projector hidden_act \"silu\""),
        set_key(v("time.embed_dim"), uint32_t{8}, "time_embed_dim (8) != dec_hidden (16)"),
        set_key("stt.frontend.type", std::string("fbank"), "unsupported frontend type \"fbank\""),
        set_key("stt.frontend.sample_rate", uint32_t{0}, "stt.frontend.sample_rate (0) must be 16000"),
        set_key(v("streaming_pad_token_id"), uint32_t(vf::vocab_size()), "streaming_pad_token_id (282) is not below"),
        set_key(v("streaming_pad_token_id"), std::string("280"),
                "voxtral_realtime: optional KV \"stt.voxtral_realtime.streaming_pad_token_id\" has wrong type"),
        set_key(v("projector.audio_length_per_tok"), uint32_t{6},
                "audio_length_per_tok (6) != 2 * downsample_factor (8)"),
        set_key(
            v("decoder.sliding_window"), uint32_t{0},
            "voxtral_realtime: stt.voxtral_realtime.decoder.sliding_window is 0; a size must be within [1, 16777216]"),
        set_key(v("encoder.n_layers"), uint32_t{3}, "stt.voxtral_realtime.encoder.n_layers (3) exceeds the 2 encoder"),
        set_key(v("decoder.n_layers"), uint32_t{33554433}, "decoder.n_layers (33554433) exceeds the 2 decoder"),
        set_key("stt.frontend.n_fft", uint32_t{100000}, "voxtral_realtime"),
    });
}

// The decoder's vocab_size key is lowered by one while the token list keeps its 282 entries, so
// the two disagree. Without a bos or an eos id the load ends with one shared message.
TEST(VoxtralRealtimeLoad, TheTokenizerMustAgreeWithTheDecoder) {
    expect_refusals({
        set_key(v("decoder.vocab_size"), uint32_t(vf::vocab_size() - 1),
                "tokenizer vocab (282) != decoder vocab_size (281)"),
        {"no bos", [](ModelSpec& s) { s.erase("tokenizer.ggml.bos_token_id"); }, kBad,
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"no eos", [](ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kBad,
         "voxtral_realtime: tokenizer missing bos/eos id"},
    });
}

// The gate/up rows retype one matrix of a pair to F16. The message is about the mismatch and not
// the type, since the loader packs gate and up into one tensor and needs them alike. The
// filterbank is not part of the fixture, so its row adds one, of 7 values.
TEST(VoxtralRealtimeLoad, TensorsOfTheWrongShapeOrType) {
    expect_refusals({
        fixture::tensor_removed("enc.blocks.1.attn.v.bias", kBad, "enc.blocks.1.attn.v.bias"),
        fixture::tensor_removed("dec.time_embed.inv_freq", kBad, "dec.time_embed.inv_freq"),
        fixture::tensor_reshaped("enc.conv.0.weight", {3, 8, 16}, kBad, "enc.conv.0.weight"),
        fixture::tensor_retyped("enc.conv.1.weight", GGML_TYPE_BF16, kBad, "enc.conv.1.weight"),
        fixture::tensor_reshaped("dec.token_embd.weight", {16, 281}, kBad, "dec.token_embd.weight"),
        fixture::tensor_reshaped("dec.blocks.1.ada.linear_1.weight", {16, 8}, kBad, "dec.blocks.1.ada.linear_1.weight"),
        fixture::tensor_retyped("dec.blocks.0.norm_ffn.weight", GGML_TYPE_F16, kBad, "dec.blocks.0.norm_ffn.weight"),
        fixture::tensor_retyped("enc.blocks.1.ffn.up.weight", GGML_TYPE_F16, kBad,
                                "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"),
        fixture::tensor_retyped("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, kBad,
                                "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"),
        {"a mel filterbank of the wrong size",
         [](ModelSpec& s) { s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {7}, fixture::Fill::constant(1)); },
         kBad, "frontend.mel_filterbank"},
    });
}

// Has no set-up of its own; it groups the tests of files that load under a separate name.
class VoxtralRealtimeGoodFile : public ::testing::Test {};

// Starts from a good file and takes the less usual choices: no pad token id, and "swish" as the
// decoder's activation, which is accepted like "silu".
TEST_F(VoxtralRealtimeGoodFile, GivesItsCapabilitiesIdsAndFrontEnd) {
    ModelSpec description = vf::model_description();
    // With the key gone the loader falls back to pad id 32, checked below; the fixture's own pad
    // token is 280.
    description.erase(v("streaming_pad_token_id"));
    description.set(v("decoder.hidden_act"), std::string("swish"));
    description.set(v("encoder.hidden_act"), std::string("silu"));
    vf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const vr::Model& m = loaded.model();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_TRUE(m.caps.streaming);
    EXPECT_TRUE(m.caps.realtime);
    EXPECT_EQ(m.caps.n_languages, 0);
    // 4096 - 74 leaves 4022 tokens of 80 ms, which is 321760 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 321760) << "(4096 positions - 1 - 73 of padding) x 80 ms";
    EXPECT_EQ(m.pad_id, 32);
    EXPECT_EQ(m.bos_id, vf::bos_id());
    EXPECT_EQ(m.eos_id, vf::eos_id());
    EXPECT_EQ(m.left_pad_tokens, 32);
    EXPECT_EQ(m.frontend->config.normalize, "global");
    EXPECT_EQ(m.frontend->config.num_mels, 16);
    // Each decoder layer must have its gate and up matrices packed into the one tensor.
    for (const auto& layer : m.weights.decoder) ASSERT_NE(layer.ffn_gate_up_w, nullptr);
}

// Two limits apply and the smaller one wins: the decoder's positions, less 73 padding tokens and
// one more, and the encoder's whole-clip graph where chunks are not possible. The second is in
// tokens, so only the padding is taken off: 4096 frames / 4 = 1024, less 73, leaves 951 tokens.
TEST_F(VoxtralRealtimeGoodFile, MaxAudioMsIsTheLongestClipTheDecoderCapAdmits) {
    vf::Loaded loaded(vf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    struct Case {
        const char* what;
        int32_t positions, window, downsample;
        // Samples are whole tokens times the token length, which is 1280 for a downsample of 4 and
        // 3 * 2 * 160 = 960 for 3. Where the positions do not even cover the padding, the answer
        // is 0 and not a negative number.
        int64_t samples;
    };
    // A token of 1280 samples (downsample 4) lasts 80 ms; 73 tokens pad the
    // clip, one position follows them. An encoder that cannot go chunk by
    // chunk keeps the plain whole-clip graph's 4096 frames.
    for (const Case& c : std::vector<Case>{{"the fixture", 4096, 8, 4, (4096 - 74) * 1280},
                                           {"a cap of 1100", 1100, 8, 4, (1100 - 74) * 1280},
                                           {"no room beside the padding", 74, 8, 4, 0},
                                           {"a cap below the padding", 10, 8, 4, 0},
                                           {"a window past the chunk cache", 4096, 1100, 4, (1024 - 73) * 1280},
                                           {"tokens that split a chunk", 4096, 8, 3, (1365 - 73) * 960}}) {
        // Works on a copy of the hyperparameters, so one loaded model serves all the cases and
        // none sees the changes of another.
        vr::Hparams hp = loaded.model().hparams;
        hp.decoder.max_position_embeddings = c.positions;
        hp.encoder.sliding_window = c.window;
        hp.projector.downsample_factor = c.downsample;
        // Kept at twice the downsample, the relation the loader demands of a file; the length of a
        // token in samples follows from it.
        hp.projector.audio_length_per_tok = 2 * c.downsample;
        EXPECT_EQ(vr::max_clip_samples(hp), c.samples) << c.what;
        // 1026 tokens, from the cap of 1100, are 1313280 samples and so 82080 ms.
        EXPECT_EQ(vr::max_audio_ms(hp), c.samples * 1000 / 16000) << c.what;
    }
}

// Q8_0 needs rows of a multiple of 32, so the fixture quantizes only the matrices wide enough. The
// gate and up rows of 16 both stay F32 and still match, which keeps the pair rule satisfied.
TEST_F(VoxtralRealtimeGoodFile, LoadsQuantizedMatricesAndHalfPrecisionKernels) {
    vf::Geometry g;
    g.matrix_type = GGML_TYPE_Q8_0;
    g.kernel_type = GGML_TYPE_F16;
    vf::Loaded loaded(vf::model_description(g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const vr::Model& m = loaded.model();
    // ffn.down is checked because its 32-wide rows fill exactly one block.
    EXPECT_EQ(m.weights.encoder[0].ffn_down_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(m.weights.conv1_w->type, GGML_TYPE_F16);
    // This file has the pad token key, so its id is used and not the fallback of 32.
    EXPECT_EQ(m.pad_id, vf::pad_id());
}

// The cache type follows the session's kv_type: 0 and 2 give F16, 1 gives F32. Its length is 2048
// in each case, also when the caller asks for an n_ctx of 100.
TEST_F(VoxtralRealtimeGoodFile, TheSessionCacheFollowsTheKvTypeAndNotTheContext) {
    // Written once and loaded again by each case, so it has to live until the loop ends.
    const vf::TempModelFile file(vf::model_description());
    const std::string& path = file.path;
    struct Case {
        int32_t kv_type, n_ctx;
        ggml_type want;
    };
    for (const Case& c : std::vector<Case>{{0, 0, GGML_TYPE_F16}, {1, 100, GGML_TYPE_F32}, {2, 0, GGML_TYPE_F16}}) {
        auralis_model* model = nullptr;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
        auralis_session_params sp;
        // Fills in the defaults first; the two fields under test are then set over them.
        auralis_session_params_init(&sp);
        sp.kv_type = c.kv_type;
        sp.n_ctx = c.n_ctx;
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK);
        // The C interface hands out the base type; the cast reaches the Voxtral Realtime session
        // behind it, where the cache is.
        const auto& s = *static_cast<vr::Session*>(session);
        EXPECT_EQ(s.kv.k->type, c.want) << c.kv_type;
        EXPECT_EQ(s.kv.n_ctx, 2048) << c.n_ctx;
        // The session goes first because it was made from the model.
        auralis_session_free(session);
        auralis_model_free(model);
    }
}

}  // namespace
