// Loading MOSS model files: every key missing or of another type, every
// check of the values, the token arrays and ids, the chunk geometry, the
// tokenizer's agreement with the decoder, and what a good file gives
// (variant, capabilities, context budget, the hotword feature). Every
// refusal is status 4 with one line naming what is wrong and leaves no model,
// open file or mapping behind (the refusal runner checks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "auralis.h"
#include "moss_fixture.h"
#include "refusal_runner.h"

namespace {

namespace mf = moss_fixture;
using auralis::moss::MossModel;
using fixture::ModelSpec;
using fixture::Refusal;

constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

// The row's mutation runs later, inside the runner, so the lambda copies the key and value instead
// of referring to the arguments. Callers spell out the type, as in uint32_t{0} or
// std::string("relu"), because the value must keep the type of the key it replaces; otherwise the
// load would stop at the type check and the expected message about the value would not appear.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

// Gives the full key, so m("audio_token_id") is stt.moss.audio_token_id. The stt.frontend keys do
// not share this prefix and are written out where they are used.
std::string m(const std::string& name) { return "stt.moss." + name; }

// Each string the runner returns is one row that did not behave. They are reported with
// ADD_FAILURE, which does not end the test, so one bad row does not hide the others.
void expect_refusals(const std::vector<Refusal>& rows, const ModelSpec& base = mf::model_description()) {
    for (const std::string& problem : fixture::run_refusals(base, rows)) ADD_FAILURE() << problem;
}

// Keys left out of the loop over required keys. A fixture key that the loader can do without
// belongs here, or its removal row will expect a refusal that does not come.
bool optional_key(const std::string& key) {
    for (const char* name :
         {"decoder.tie_word_embeddings", "enable_time_marker", "prompt_instruction", "prompt_instruction_head_tokens",
          "prompt_instruction_tail_tokens", "stt.frontend.n_samples"}) {
        // Names of MOSS keys are listed without their prefix and match through m(name);
        // stt.frontend.n_samples is listed in full and matches as it stands.
        if (key == m(name) || key == name) return true;
    }
    return false;
}

// These three are required too, but they have a test of their own, which adds the empty array and
// the wrong element type.
bool array_key(const std::string& key) {
    return key == m("prompt_prefix_tokens") || key == m("prompt_suffix_tokens") || key == m("digit_tokens");
}

TEST(MossLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    const ModelSpec base = mf::model_description();
    std::vector<Refusal> rows;
    // The rows come from the fixture's own keys, so a required key added there is covered without
    // a change here.
    for (const auto& [key, value] : base.keys) {
        // Searching backwards from position 0 can match only at the start of the key, which makes
        // this a prefix test. Keys outside the two groups are skipped.
        const bool ours = key.rfind("stt.moss.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!ours || optional_key(key) || array_key(key)) continue;
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        // A missing key must give the whole message, while for a key of another type it is enough
        // that the log names the key in quotes.
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    expect_refusals(rows);
}

TEST(MossLoad, TokenArraysAbsentOfAnotherTypeOrEmpty) {
    std::vector<Refusal> rows;
    for (const char* name : {"prompt_prefix_tokens", "prompt_suffix_tokens", "digit_tokens"}) {
        const std::string key = m(name);
        const std::string required = "moss: required KV \"" + key + "\" missing or wrong type";
        rows.push_back(fixture::key_removed(key, kBad, required));
        // The replacement is still an array, only of floats, so this row needs a check of the
        // element type and not just of array against scalar.
        rows.push_back(fixture::key_retyped(key, std::vector<float>{1.0f}, kBad, required));
        rows.push_back(set_key(key, std::vector<int32_t>{}, "moss: KV " + key + " is an empty array"));
    }
    // Both lists are made from the fixture's ten digits by dropping the last or repeating the
    // first. Every id in them is one the good file also uses, so only the count can be refused.
    std::vector<int32_t> nine = mf::digit_tokens(), eleven = mf::digit_tokens();
    nine.pop_back();
    eleven.push_back(eleven.front());
    rows.push_back(set_key(m("digit_tokens"), nine, "moss: stt.moss.digit_tokens must have 10 entries, got 9"));
    rows.push_back(set_key(m("digit_tokens"), eleven, "moss: stt.moss.digit_tokens must have 10 entries, got 11"));
    // An optional key may be absent, but once present it must have the right type; it is not
    // quietly ignored.
    rows.push_back(fixture::key_retyped("stt.frontend.n_samples", std::string("7"), kBad,
                                        "moss: optional KV \"stt.frontend.n_samples\" has wrong type"));
    expect_refusals(rows);
}

TEST(MossLoad, ValuesThatDoNotFitTogether) {
    // The first id past the end of the vocabulary. The expected messages hold it as the literal
    // 284, and 289 is 284 + 5, so a change to the fixture's vocabulary must be carried into those
    // texts.
    const int32_t vocab = int32_t(mf::vocab_size());
    // Each row changes one key, and its message also shows which check catches it. An adaptor
    // input of 48 fails against 16 * 2 = 32, and a merge size of 0 is caught by the same product,
    // 32 against 16 * 0. The token rate has a row for NaN because NaN compares false with both
    // bounds, so a check written only as below the minimum or above the maximum would let it
    // through.
    expect_refusals({
        set_key(m("encoder.n_heads"), uint32_t{3}, "moss: encoder d_model (16) not divisible by n_heads (3)"),
        set_key(m("encoder.n_layers"), uint32_t{0},
                "moss: stt.moss.encoder.n_layers is 0; a count must be within [1, 65536]"),
        set_key(m("encoder.activation"), std::string("relu"), "unsupported encoder activation \"relu\" (only gelu)"),
        set_key(m("adaptor.input_dim"), uint32_t{48}, "moss: adaptor_input_dim (48) != dec_hidden (16) * merge (2)"),
        set_key(m("audio_merge_size"), uint32_t{0}, "moss: adaptor_input_dim (32) != dec_hidden (16) * merge (0)"),
        set_key(m("decoder.head_dim"), uint32_t{0},
                "moss: stt.moss.decoder.head_dim is 0; a size must be within [1, 16777216]"),
        set_key(m("decoder.n_kv_heads"), uint32_t{3}, "moss: n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(m("decoder.hidden_act"), std::string("gelu"), "unsupported decoder hidden_act \"gelu\""),
        set_key(m("decoder.tie_word_embeddings"), false, "decoder.tie_word_embeddings=false is not supported"),
        set_key("stt.frontend.type", std::string("fbank"), "moss: unsupported frontend type \"fbank\""),
        set_key("stt.frontend.sample_rate", uint32_t{8000}, "moss: stt.frontend.sample_rate (8000) must be 16000"),
        set_key(m("audio_tokens_per_second"), 0.0f,
                "moss: stt.moss.audio_tokens_per_second is 0; a token rate must be finite and within [0.001, 1e+06]"),
        set_key(m("audio_tokens_per_second"), INFINITY,
                "moss: stt.moss.audio_tokens_per_second is inf; a token rate must be finite and within [0.001, 1e+06]"),
        set_key(m("audio_tokens_per_second"), NAN,
                "moss: stt.moss.audio_tokens_per_second is nan; a token rate must be finite and within [0.001, 1e+06]"),
        set_key(m("decoder.vocab_size"), uint32_t(vocab + 1), "moss: tokenizer vocab"),
        set_key(m("audio_token_id"), uint32_t(vocab), "moss: stt.moss.audio_token_id"),
        set_key(m("prompt_prefix_tokens"), std::vector<int32_t>{vocab},
                "moss: stt.moss.prompt_prefix_tokens (284) is not below stt.moss.decoder.vocab_size (284); the decoder "
                "cannot be fed it"),
        set_key(m("prompt_suffix_tokens"), std::vector<int32_t>{-1},
                "moss: stt.moss.prompt_suffix_tokens[0] is -1; a token id must be within [0, 16777216]"),
        set_key(m("prompt_instruction_head_tokens"), std::vector<int32_t>{vocab + 5},
                "moss: stt.moss.prompt_instruction_head_tokens (289) is not below stt.moss.decoder.vocab_size (284); "
                "the decoder cannot be fed it"),
        // 3300 samples give an odd frame count; 6400 more frames than the positions.
        set_key("stt.frontend.n_samples", uint32_t{3300}, "moss: a chunk of 3300 samples gives"),
        set_key("stt.frontend.n_samples", uint32_t{6400}, "moss: a chunk of 6400 samples gives"),
    });
}

// Width 32 leaves the neighbouring checks satisfied: any head count that divides 16 divides 32,
// and the adaptor input is compared with the decoder width, 32 = 16 * 2. Only the comparison of
// the two widths is left to refuse the file.
TEST(MossLoad, EncoderWidthOtherThanTheDecoderIsRefused) {
    mf::Geometry g;
    ModelSpec base = mf::model_description(g);
    expect_refusals({{"encoder width 32", [](ModelSpec& s) { s.set(m("encoder.d_model"), uint32_t{32}); }, kBad,
                      "moss: encoder d_model (32) != decoder hidden_size (16)"}},
                    base);
}

TEST(MossLoad, TensorsMissingOrMisshaped) {
    // The rows touch the encoder, the adaptor and the decoder, and those for block 1 show that the
    // check goes past the first block. The adaptor takes two frames of 16 side by side, so a 16 by
    // 16 fc1 is one frame too narrow. In the last row only ffn.up changes its type, which sets it
    // apart from the gate.
    expect_refusals({
        fixture::tensor_removed("enc.conv.0.weight", kBad, "enc.conv.0.weight"),
        fixture::tensor_removed("enc.blocks.1.attn.q.bias", kBad, "enc.blocks.1.attn.q.bias"),
        fixture::tensor_removed("adaptor.norm_out.bias", kBad, "adaptor.norm_out.bias"),
        fixture::tensor_removed("dec.token_embd.weight", kBad, "dec.token_embd.weight"),
        fixture::tensor_removed("dec.blocks.1.ffn.down.weight", kBad, "dec.blocks.1.ffn.down.weight"),
        fixture::tensor_removed("dec.output_norm.weight", kBad, "dec.output_norm.weight"),
        fixture::tensor_reshaped("enc.pos_emb.weight", {16, 8}, kBad, "enc.pos_emb.weight"),
        fixture::tensor_reshaped("adaptor.fc1.weight", {16, 16}, kBad, "adaptor.fc1.weight"),
        fixture::tensor_retyped("dec.blocks.0.ffn.up.weight", GGML_TYPE_F16, kBad, "ffn gate/up dtype mismatch"),
    });
}

// The cast is unchecked, so call this only after the load status has been asserted.
const MossModel& moss_model(const mf::Loaded& loaded) { return *static_cast<const MossModel*>(loaded.model()); }

TEST(MossLoad, AGoodFileGivesItsDefaults) {
    mf::Loaded loaded(mf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const MossModel& model = moss_model(loaded);
    EXPECT_EQ(model.variant, "moss-transcribe-diarize");
    EXPECT_EQ(model.caps.timestamps, AURALIS_TIMESTAMPS_SEGMENT);
    // Each feature is tested as a bit of its own, so further bits in the mask do not fail the
    // test.
    EXPECT_NE(model.features & AURALIS_FEATURE_DIARIZATION, 0u);
    EXPECT_NE(model.features & AURALIS_FEATURE_VOCABULARY, 0u);
    EXPECT_NE(model.features & 0x8u, 0u);
    const auralis::ContextBudget& b = model.context_budget;
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.context_tokens, 2048);
    // The prompt without audio. Four seconds of audio add 100 placeholders and 4 markers, which
    // gives a prompt of 110.
    EXPECT_EQ(b.prompt_tokens, 6);
    // The floor of the generation budget max(256, 2 T_enc + 128), which applies up to 64 audio
    // tokens.
    EXPECT_EQ(b.generation_reserve, 256);
    // At 25 audio tokens a second, one token covers 1000 / 25 = 40 ms.
    EXPECT_DOUBLE_EQ(b.ms_per_frame, 40.0);
    EXPECT_EQ(b.kv_elements_per_token, 8 * 1 * 2 * 2);
}

struct FeatureCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*mutate)(ModelSpec&);
    bool vocabulary;
};

// An instruction that cannot be used costs the file only its hotword feature: every case here must
// still load with status OK. The first two cases change keys unrelated to the instruction and keep
// the feature.
TEST(MossLoad, TheHotwordFeatureNeedsAnInstructionThatReencodesToTheSuffix) {
    const FeatureCase cases[] = {
        {"swish loads like silu", [](ModelSpec& s) { s.set(m("decoder.hidden_act"), std::string("swish")); }, true},
        {"tie key absent", [](ModelSpec& s) { s.keys.erase(m("decoder.tie_word_embeddings")); }, true},
        {"head without tail", [](ModelSpec& s) { s.keys.erase(m("prompt_instruction_tail_tokens")); }, false},
        {"instruction one token off",
         [](ModelSpec& s) { s.set(m("prompt_instruction"), std::string(" hello the world")); }, false},
        {"no instruction", [](ModelSpec& s) { s.keys.erase(m("prompt_instruction")); }, false},
    };
    for (const FeatureCase& c : cases) {
        // A fresh description for each case, so that one mutation does not carry over into the
        // next.
        ModelSpec model_file = mf::model_description();
        c.mutate(model_file);
        mf::Loaded loaded(model_file);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ((moss_model(loaded).features & AURALIS_FEATURE_VOCABULARY) != 0, c.vocabulary) << c.what;
    }
}

TEST(MossLoad, TheFileVariantIsKept) {
    ModelSpec model_file = mf::model_description();
    // Differs from the name an unchanged description gives, so the test can tell the file's value
    // from that one.
    model_file.set("stt.variant", std::string("moss-transcribe"));
    mf::Loaded loaded(model_file);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(moss_model(loaded).variant, "moss-transcribe");
}

}  // namespace
