// Loading Canary-Qwen model files: every required key missing or of another
// type, every check of the values with its line, the tokenizer's chat tokens,
// the tensor catalogue, and what a good file gives (capabilities, variant,
// context budget, the prompt). Every refusal is status 4 with one line
// naming what is wrong, and leaves no model, open file or mapping behind
// (the refusal runner checks; ASan checks for leaks).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"
#include "canary_qwen_fixture.h"
#include "fixture/tiny_tokenizers.h"
#include "refusal_runner.h"

namespace {

namespace cf = canary_qwen_fixture;
using auralis::canary_qwen::CanaryQwenModel;
using fixture::ModelSpec;
using fixture::Refusal;

constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

// The change captures the key and value by copy, because the row outlives this call. The C++ type
// of the value decides the type stored in the file, so callers write uint32_t{0} rather than a
// bare 0.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

// Gives the full name of a model key: k("encoder.n_heads") is "stt.canary_qwen.encoder.n_heads".
std::string k(const std::string& name) { return "stt.canary_qwen." + name; }

// The expected lines quote the vocabulary size, and taking it from the fixture keeps them right
// when its token list changes.
std::string vocab_text() { return std::to_string(cf::tokens().size()); }

// The rows are run against the good description, and each problem becomes a failure of its own
// that does not stop the test, so one run shows all the rows that went wrong.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const std::string& problem : fixture::run_refusals(cf::model_description(), rows)) ADD_FAILURE() << problem;
}

TEST(CanaryQwenLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    const ModelSpec base = cf::model_description();
    // Keys the loop below must skip. The audio locator is among them although it is required: it
    // may be stored as u32 or i32, so a change of type need not be refused, and it gets rows of
    // its own after the loop.
    const std::vector<std::string> optional = {k("perception.output_dim"),
                                               k("perception.audio_locator_id"),
                                               k("decoder.tie_word_embeddings"),
                                               "stt.frontend.type",
                                               "stt.frontend.window",
                                               "stt.frontend.dither"};
    std::vector<Refusal> rows;
    // The rows are derived from the good file's own keys, so a key added to the fixture is tested
    // as required unless it is listed above.
    for (const auto& [key, value] : base.keys) {
        // A search from position 0 that returns 0 means the key starts with the prefix. Keys
        // outside the two groups, such as the tokenizer's, are passed over.
        const bool required = key.rfind("stt.canary_qwen.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!required || std::find(optional.begin(), optional.end(), key) != optional.end()) continue;
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        // The removed key must produce the full sentence; the retyped one only has to be named, in
        // quotes.
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    const std::string locator =
        "canary_qwen: required KV \"stt.canary_qwen.perception.audio_locator_id\" missing or wrong type";
    rows.push_back(fixture::key_removed(k("perception.audio_locator_id"), kBad, locator));
    // The string holds a digit but is still a string, so it must be refused with the same line as
    // a missing key, not parsed.
    rows.push_back(set_key(k("perception.audio_locator_id"), std::string("7"), locator));
    expect_refusals(rows);
}

// Apart from the last row, each changes a single key of a file that otherwise loads, so the
// expected line can come only from that change.
TEST(CanaryQwenLoad, ValuesThatDoNotFitTogether) {
    // The fixture has an encoder width of 16, a decoder width of 16, 2 decoder heads of 8 and 2
    // layers on each side. So 16 does not divide by 3 heads, 2 heads of 4 give 8 and not 16, and a
    // third encoder layer has no tensors. A locator equal to the vocabulary size is the first id
    // out of range, since the last valid one is one less.
    expect_refusals({
        set_key(k("encoder.n_heads"), uint32_t{0},
                "canary_qwen: stt.canary_qwen.encoder.n_heads is 0; a count must be within [1, 65536]"),
        set_key(k("encoder.n_heads"), uint32_t{3}, "encoder d_model (16) not divisible by n_heads (3)"),
        set_key(k("encoder.conv_kernel"), uint32_t{4}, "canary_qwen: encoder conv_kernel (4) must be odd"),
        set_key(k("decoder.n_kv_heads"), uint32_t{0},
                "canary_qwen: stt.canary_qwen.decoder.n_kv_heads is 0; a count must be within [1, 65536]"),
        set_key("stt.frontend.hop_length", uint32_t{0},
                "canary_qwen: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"),
        set_key("stt.frontend.sample_rate", uint32_t{8000}, "stt.frontend.sample_rate 8000 is not supported"),
        set_key(k("decoder.n_kv_heads"), uint32_t{3}, "dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"),
        set_key(k("decoder.head_dim"), uint32_t{4}, "dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"),
        set_key(k("perception.output_dim"), uint32_t{24},
                "perception.output_dim(24) must equal dec.hidden(16) for direct concat into LM embedding stream"),
        set_key(k("perception.audio_locator_id"), int32_t{-1},
                "canary_qwen: stt.canary_qwen.perception.audio_locator_id is -1; a token id must be within [0, "
                "16777216]"),
        set_key(k("perception.audio_locator_id"), uint32_t(cf::tokens().size()),
                "audio_locator_id (" + vocab_text() + ") is not below stt.canary_qwen.decoder.vocab_size (" +
                    vocab_text() + ")"),
        set_key(k("encoder.subsampling_factor"), uint32_t{4},
                "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"),
        set_key("stt.frontend.num_mels", uint32_t{80},
                "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"),
        set_key("stt.frontend.n_fft", uint32_t{100000}, "canary_qwen"),
        set_key(k("encoder.n_layers"), uint32_t{3}, "stt.canary_qwen.encoder.n_layers (3) exceeds the 2"),
        set_key(k("decoder.n_layers"), uint32_t{33554433}, "decoder.n_layers (33554433) exceeds the 2 decoder"),
        // Two values whose product, the longest clip, passes 64 bits.
        {"positions and a hop of 2^31 - 1",
         [](ModelSpec& s) {
             // The square of 2^31 - 1 is about 4.6e18, and the subsampling factor of 8 brings it
             // to about 3.7e19, above the 1.8e19 that 64 bits hold. The range check refuses the
             // value before any such product matters. The hop is over its own limit too, but the
             // expected line names the positions.
             s.set(k("decoder.max_position_embeddings"), uint32_t{2147483647});
             s.set("stt.frontend.hop_length", uint32_t{2147483647});
         },
         kBad,
         "canary_qwen: stt.canary_qwen.decoder.max_position_embeddings is 2147483647; a size must be within [1, "
         "16777216]"},
    });
}

TEST(CanaryQwenLoad, TheTokenizerMustHoldTheChatTokens) {
    const int32_t vocab = int32_t(cf::tokens().size());
    // Builds a change that swaps one token's text and keeps the count, so the size check still
    // passes and the lookup of the chat piece is what fails. Both strings are captured by copy
    // because the change runs after this call has returned.
    const auto rename = [](const std::string& from, const std::string& to) {
        return [from, to](ModelSpec& s) {
            // This is a copy of the list, so the edited version has to be stored back with set.
            auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
            for (std::string& t : tokens) {
                if (t == from) t = to;
            }
            s.set("tokenizer.ggml.tokens", tokens);
        };
    };
    expect_refusals({
        {"no <|im_end|>", rename("<|im_end|>", "<|im_stop|>"), kBad,
         "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no assistant", rename("assistant", "helper"), kBad,
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        // The count is checked before the chat tokens are looked up.
        {"another count and no <|im_end|>",
         [&](ModelSpec& s) {
             // Both faults are put in the same file, and the expected line shows which check comes
             // first.
             rename("<|im_end|>", "<|im_stop|>")(s);
             s.set(k("decoder.vocab_size"), uint32_t(vocab + 1));
         },
         kBad,
         "canary_qwen: tokenizer vocab (" + vocab_text() + ") != decoder vocab_size (" + std::to_string(vocab + 1) +
             ")"},
        {"no end-of-stream", [](ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kBad,
         "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"a unigram tokenizer",
         [](ModelSpec& s) {
             // The scores, one for each token, go with the unigram model so that the tokenizer
             // itself can load; the refusal then comes from the missing BPE encoder.
             s.set("tokenizer.ggml.model", std::string("unigram"));
             s.set("tokenizer.ggml.scores", std::vector<float>(cf::tokens().size(), 0.0f));
         },
         kBad, "canary_qwen: tokenizer has no BPE encoder \u2014 cannot tokenize chat template at load time"},
    });
}

TEST(CanaryQwenLoad, TensorsOfTheWrongShapeOrType) {
    // Most rows change a tensor the good file has, and the line must name it. In the gate row only
    // the gate becomes F16 while up stays F32, so the message names the pair and both types. The
    // last row adds a window of 7 values instead of changing a tensor.
    expect_refusals({
        fixture::tensor_removed("enc.proj.bias", kBad, "enc.proj.bias"),
        fixture::tensor_reshaped("enc.proj.weight", {16, 24}, kBad, "enc.proj.weight"),
        fixture::tensor_removed("enc.blocks.1.conv.bn.running_var", kBad, "enc.blocks.1.conv.bn.running_var"),
        fixture::tensor_retyped("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16, kBad,
                                "enc.blocks.0.conv.depthwise.weight"),
        fixture::tensor_reshaped("dec.token_embd.weight", {16, 200}, kBad, "dec.token_embd.weight"),
        fixture::tensor_removed("dec.blocks.1.attn.k_norm.weight", kBad, "dec.blocks.1.attn.k_norm.weight"),
        fixture::tensor_retyped("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, kBad,
                                "dec.blocks.1 ffn gate and up differ in type (f16 vs f32)"),
        {"a window of the wrong size",
         [](ModelSpec& s) { s.add_tensor("frontend.window", GGML_TYPE_F32, {7}, fixture::Fill::constant(1)); }, kBad,
         "frontend.window"},
    });
}

// Shares only the cast below among the tests of files that load.
class CanaryQwenGoodFile : public ::testing::Test {
protected:
    // The cast is unchecked, so call this only after the load status has been asserted to be OK.
    static const CanaryQwenModel& model(const cf::Loaded& loaded) {
        return *static_cast<const CanaryQwenModel*>(loaded.model());
    }
};

TEST_F(CanaryQwenGoodFile, GivesItsCapabilitiesVariantAndContextBudget) {
    cf::Loaded loaded(cf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const CanaryQwenModel& m = model(loaded);
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.features & 0x8, 0x8u);
    EXPECT_EQ(m.caps.max_audio_ms, 304640);  // (4096 - 288) x 80 ms
    // The budget accounts for the 288 in the clip limit above: 32 prompt tokens and 256 reserved
    // for generation. What is left of the 4096 positions goes to audio, at one position for each
    // 80 ms.
    const auralis::ContextBudget& b = m.context_budget;
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.context_tokens, 4096);
    EXPECT_EQ(b.prompt_tokens, 32);
    EXPECT_EQ(b.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(b.ms_per_frame, 80.0);
    // Keys and values (2), 1 key-value head of 8 dimensions, and 2 layers: 32 elements for each
    // token.
    EXPECT_EQ(b.kv_elements_per_token, 2 * 1 * 8 * 2);
    EXPECT_EQ(m.hparams.output_dim, 16);
    EXPECT_EQ(m.hparams.eos_id, cf::eos_id());
}

TEST_F(CanaryQwenGoodFile, TakesTheDefaultsOfItsOptionalKeys) {
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> change;
        int64_t max_audio_ms;
        std::string variant;
    };
    // A missing output_dim and a stored 0 must both end up as the decoder width of 16, and an
    // empty variant counts as none given. With 288 positions the prompt and the reserve use up
    // everything: (288 - 288) x 80 ms is 0, and the file must still load.
    const std::vector<Case> cases = {
        {"no output_dim", [](ModelSpec& s) { s.erase(k("perception.output_dim")); }, 304640, "canary-qwen-2.5b"},
        {"output_dim 0", [](ModelSpec& s) { s.set(k("perception.output_dim"), uint32_t{0}); }, 304640,
         "canary-qwen-2.5b"},
        {"the locator as i32", [](ModelSpec& s) { s.set(k("perception.audio_locator_id"), int32_t(cf::locator_id())); },
         304640, "canary-qwen-2.5b"},
        {"an empty variant", [](ModelSpec& s) { s.set("stt.variant", std::string()); }, 304640, "canary-qwen-2.5b"},
        {"a variant", [](ModelSpec& s) { s.set("stt.variant", std::string("tiny")); }, 304640, "tiny"},
        {"288 positions", [](ModelSpec& s) { s.set(k("decoder.max_position_embeddings"), uint32_t{288}); }, 0,
         "canary-qwen-2.5b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new description, so the changes do not add up from one case to
        // the next.
        ModelSpec s = cf::model_description();
        c.change(s);
        cf::Loaded loaded(s);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        EXPECT_EQ(model(loaded).hparams.output_dim, 16);
        EXPECT_EQ(model(loaded).caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(model(loaded).variant, c.variant);
    }
}

TEST_F(CanaryQwenGoodFile, TokenizesTheChatPromptOnce) {
    cf::Loaded loaded(cf::model_description());
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const CanaryQwenModel& m = model(loaded);
    const auralis::Tokenizer& t = m.vocabulary;
    // Fatal, because front() and size() - 1 below need at least one id; on an empty list the
    // subtraction would wrap around.
    ASSERT_FALSE(m.prefix_ids.empty());
    EXPECT_EQ(m.prefix_ids.front(), cf::id_of("<|im_start|>"));
    // The marker is compared by id, and the text after it by decoding, so the test does not depend
    // on how the tokenizer splits the sentence.
    EXPECT_EQ(t.decode(m.prefix_ids.data() + 1, int64_t(m.prefix_ids.size() - 1)), "user\nTranscribe the following: ");
    // Guards the three fixed ids and the size() - 3 below. The suffix closes the user's turn,
    // breaks the line and opens the assistant's turn before its text.
    ASSERT_GE(m.suffix_ids.size(), 3u);
    EXPECT_EQ(m.suffix_ids[0], cf::id_of("<|im_end|>"));
    EXPECT_EQ(m.suffix_ids[1], cf::nl_id());
    EXPECT_EQ(m.suffix_ids[2], cf::id_of("<|im_start|>"));
    EXPECT_EQ(t.decode(m.suffix_ids.data() + 3, int64_t(m.suffix_ids.size() - 3)), "assistant\n");
    // The newline must be the last id of its own, so that generation starts on a new line after
    // the role name.
    EXPECT_EQ(m.suffix_ids.back(), cf::nl_id());
    // The role names are also kept as single ids, which is why the fixture's vocabulary holds each
    // as one token.
    EXPECT_EQ(m.chat.user, cf::id_of("user"));
    EXPECT_EQ(m.chat.assistant, cf::id_of("assistant"));
}

}  // namespace
