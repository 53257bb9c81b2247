// Loading Qwen3-ASR model files: every required key missing or of another
// type, every check of the values, the tokenizer's pieces and ids, the
// tensor catalogue, and what a good file gives (capabilities, context
// budget, the front end). Every refusal is status 4 with one line naming
// what is wrong, and leaves no model, open file or mapping behind (the
// refusal runner checks; ASan checks for leaks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "qwen3_asr_fixture.h"
#include "refusal_runner.h"

namespace {

namespace qf = qwen3_asr_fixture;
using auralis::qwen3_asr::QwenAsrModel;
using fixture::ModelSpec;
using fixture::Refusal;

// The status each refusal row in these tests expects; the part of the log line is what tells one
// cause from another.
constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

// The change is applied later, when the row is run, so the lambda holds its own copies of key and
// value. Setting a key the description lacks adds it, which is how the optional keys are tested.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

std::string q(const std::string& name) { return "stt.qwen3_asr." + name; }

// Each problem becomes a failure of its own that does not end the test, so one bad row does not
// hide the rest. The rows start from the unchanged default description.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const std::string& problem : fixture::run_refusals(qf::model_description(), rows)) ADD_FAILURE() << problem;
}

// The rows come from the description itself, so a key added to the fixture under either prefix is
// covered without a change here. It also means the fixture must leave optional keys out: a file
// without one would still load, and its removal row would fail.
TEST(Qwen3AsrLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    const ModelSpec base = qf::model_description();
    std::vector<Refusal> rows;
    for (const auto& [key, value] : base.keys) {
        // rfind with position 0 can match at the very start only, which makes it a prefix test.
        // The architecture and tokenizer keys are passed over.
        const bool required = key.rfind("stt.qwen3_asr.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!required) continue;
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    expect_refusals(rows);
}

TEST(Qwen3AsrLoad, ValuesThatDoNotFitTogether) {
    // The numbers in the lines come from the default geometry: width 16 with 3 heads leaves a
    // remainder, and sections 3 + 1 + 1 = 5 do not match half of head_dim 8. A count of 0 must be
    // caught by the range check before it is used as a divisor. For n_window the rows take the
    // first value outside each end, 0 and 4097. The layer counts are held against the two layers
    // whose tensors the file has, so even a huge count gets a plain refusal. tie_word_embeddings,
    // rope_mrope_interleaved and chunk_length are absent from the fixture, and a file without them
    // loads.
    expect_refusals({
        set_key(q("encoder.n_heads"), uint32_t{0},
                "qwen3_asr: stt.qwen3_asr.encoder.n_heads is 0; a count must be within [1, 65536]"),
        set_key(q("encoder.n_heads"), uint32_t{3}, "encoder d_model (16) not divisible by n_heads (3)"),
        set_key(q("decoder.n_kv_heads"), uint32_t{0},
                "qwen3_asr: stt.qwen3_asr.decoder.n_kv_heads is 0; a count must be within [1, 65536]"),
        set_key(q("decoder.n_kv_heads"), uint32_t{3}, "n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(q("decoder.hidden_act"), std::string("gelu"), "unsupported decoder hidden_act \"gelu\""),
        set_key(q("encoder.activation"), std::string("relu"), "unsupported encoder activation \"relu\""),
        set_key("stt.frontend.type", std::string("fbank"), "unsupported frontend type \"fbank\""),
        set_key(q("decoder.tie_word_embeddings"), false, "tie_word_embeddings=false is not supported"),
        set_key(q("decoder.rope_mrope_section_t"), uint32_t{3}, "mrope_section t+h+w (5) != head_dim/2 (4)"),
        set_key(q("decoder.rope_mrope_interleaved"), false, "dec_rope_mrope_interleaved=false is not supported"),
        set_key(q("encoder.output_dim"), uint32_t{32}, "enc_output_dim (32) != dec_hidden (16)"),
        set_key(q("encoder.n_window"), uint32_t{0},
                "qwen3_asr: stt.qwen3_asr.encoder.n_window is 0; an encoder window must be within [1, 4096]"),
        set_key(q("encoder.n_window"), uint32_t{4097},
                "qwen3_asr: stt.qwen3_asr.encoder.n_window is 4097; an encoder window must be within [1, 4096]"),
        set_key("stt.frontend.num_mels", uint32_t{20}, "stt.frontend.num_mels (20) != stt.qwen3_asr.encoder"),
        set_key("stt.frontend.sample_rate", uint32_t{0}, "stt.frontend.sample_rate (0) must be 16000"),
        set_key("stt.frontend.n_fft", uint32_t{100000}, "qwen3_asr"),
        set_key("stt.frontend.chunk_length", std::string("30"),
                "qwen3_asr: optional KV \"stt.frontend.chunk_length\" has wrong type"),
        set_key(q("encoder.n_layers"), uint32_t{3}, "stt.qwen3_asr.encoder.n_layers (3) exceeds the 2 encoder layers"),
        set_key(q("decoder.n_layers"), uint32_t{33554433}, "decoder.n_layers (33554433) exceeds the 2 decoder layers"),
    });
}

TEST(Qwen3AsrLoad, TheTokenizerMustHoldThePiecesAndIdsThePromptNeeds) {
    // Ids run from 0 to vocab - 1, so vocab itself, 301, is the smallest id that must be refused.
    const int32_t vocab = int32_t(qf::tokens().size());
    std::vector<Refusal> rows = {
        {"no line-feed token",
         [](ModelSpec& s) {
             auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
             // Renames the line-feed piece in place. The number of tokens stays the same, so the
             // vocabulary size check still passes and the missing piece is what gets reported. The
             // expected line quotes the piece as the byte table writes it.
             tokens[10] = "<nl>";
             s.set("tokenizer.ggml.tokens", tokens);
         },
         kBad, "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        set_key(q("decoder.vocab_size"), uint32_t(vocab + 1), "tokenizer vocab (301) != decoder vocab_size (302)"),
        {"no end-of-stream", [](ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kBad,
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        set_key(q("audio_token_id"), uint32_t(vocab), "stt.qwen3_asr.audio_token_id (301) is not below"),
        set_key(q("audio_start_token_id"), uint32_t(vocab + 5), "stt.qwen3_asr.audio_start_token_id (306)"),
        set_key(q("audio_end_token_id"), uint32_t(70000), "stt.qwen3_asr.audio_end_token_id (70000)"),
        set_key("tokenizer.ggml.eos_token_id", uint32_t(vocab), "tokenizer.ggml.eos_token_id (301) is not below"),
    };
    expect_refusals(rows);
    // The lines above spell out 301, 302 and 306. If the fixture's vocabulary changes size, this
    // check points to the cause of their mismatches.
    EXPECT_EQ(vocab, 301);
}

TEST(Qwen3AsrLoad, TensorsOfTheWrongShapeOrType) {
    expect_refusals({
        fixture::tensor_removed("enc.blocks.1.attn.k.bias", kBad, "missing tensor \"enc.blocks.1.attn.k.bias\""),
        fixture::tensor_removed("dec.token_embd.weight", kBad, "missing tensor \"dec.token_embd.weight\""),
        fixture::tensor_reshaped("dec.token_embd.weight", {32, 301}, kBad,
                                 "dec.token_embd.weight ne[0]=32, expected 16"),
        fixture::tensor_reshaped("dec.token_embd.weight", {16, 300}, kBad,
                                 "dec.token_embd.weight ne[1]=300, expected 301"),
        fixture::tensor_retyped("dec.token_embd.weight", GGML_TYPE_I32, kBad, "the output head cannot use"),
        fixture::tensor_retyped("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, kBad,
                                "ffn gate/up dtype mismatch at layer 1 (1 vs 0)"),
        fixture::tensor_reshaped("enc.conv_out.weight", {4, 16}, kBad, "enc.conv_out.weight"),
        fixture::tensor_retyped("enc.conv.1.weight", GGML_TYPE_BF16, kBad, "enc.conv.1.weight"),
        fixture::tensor_reshaped("dec.blocks.0.attn.k.weight", {16, 16}, kBad, "dec.blocks.0.attn.k.weight"),
        {"a mel filterbank of the wrong size",
         [](ModelSpec& s) { s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {7}, fixture::Fill::constant(1)); },
         kBad, "frontend.mel_filterbank"},
    });
}

class Qwen3AsrGoodFile : public ::testing::Test {
protected:
    // Call it after the status has been checked; the reference is valid as long as loaded lives.
    const QwenAsrModel& model(const qf::Loaded& loaded) { return *static_cast<const QwenAsrModel*>(loaded.model()); }
};

TEST_F(Qwen3AsrGoodFile, GivesItsCapabilitiesContextBudgetAndChatIds) {
    ModelSpec description = qf::model_description();
    description.set("tokenizer.chat_template", uint32_t{7});  // of another type: no template, no refusal
    description.set("stt.frontend.dither", 0.5f);
    // An accepted spelling beside the fixture's "silu"; "gelu" is refused in
    // ValuesThatDoNotFitTogether.
    description.set(q("decoder.hidden_act"), std::string("swish"));
    qf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const QwenAsrModel& m = model(loaded);
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    // Comparing with the mask itself demands that all of its bits are set, not just one of them;
    // other bits may have any value.
    EXPECT_EQ(m.features & 0x188u, 0x188u);
    // Of 1304 positions, 48 go to the prompt and 256 are kept for the answer, which leaves 1000
    // audio tokens. Each stands for 80 ms: a hop of 160 samples at 16000 Hz is 10 ms, and the
    // three halvings make that eight times longer. So the limit is 80000 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 80000);
    EXPECT_TRUE(m.context_budget.present);
    EXPECT_EQ(m.context_budget.context_tokens, 1304);
    EXPECT_EQ(m.context_budget.prompt_tokens, 48);
    EXPECT_EQ(m.context_budget.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(m.context_budget.ms_per_frame, 80.0);
    // Keys and values for 2 layers, each with 1 key/value head of 8 elements: 32 per token.
    EXPECT_EQ(m.context_budget.kv_elements_per_token, 2 * 2 * 1 * 8);
    EXPECT_TRUE(m.chat_template.empty());
    EXPECT_EQ(m.chat.nl, qf::nl_id());
    EXPECT_EQ(m.chat.im_end, qf::eos_id());
    EXPECT_EQ(m.hparams.eos_id, qf::eos_id());
    EXPECT_EQ(m.frontend->config.num_mels, 16);
    for (const auto& layer : m.weights.decoder) ASSERT_NE(layer.gate_up, nullptr);
}

TEST_F(Qwen3AsrGoodFile, LongestClipFollowsThePositions) {
    struct Case {
        uint32_t positions;
        int64_t ms;
    };
    // 304 positions are used up by 48 + 256, so no audio fits, yet the file still loads. One
    // position more gives one token of 80 ms.
    for (const Case& c : std::vector<Case>{{304, 0}, {305, 80}, {1304, 80000}}) {
        ModelSpec description = qf::model_description();
        description.set(q("decoder.max_position_embeddings"), c.positions);
        qf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        EXPECT_EQ(model(loaded).caps.max_audio_ms, c.ms) << c.positions;
    }
}

TEST_F(Qwen3AsrGoodFile, LoadsQuantizedMatricesAndHalfPrecisionKernels) {
    qf::Geometry g;
    // Q8_0 packs rows in blocks of 32, and the fixture keeps F32 where the row length is not a
    // multiple of that. Rows of 16, as in the attention matrices, therefore stay F32, while
    // ffn.fc2 has rows of enc_ffn = 32 and is really quantized. That is why the check below looks
    // at fc2.
    g.matrix_type = GGML_TYPE_Q8_0;
    // Half-precision kernels load, whereas the BF16 kernel in TensorsOfTheWrongShapeOrType is
    // refused.
    g.kernel_type = GGML_TYPE_F16;
    qf::Loaded loaded(qf::model_description(g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(model(loaded).weights.encoder[0].ffn_fc2_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(model(loaded).weights.conv1_w->type, GGML_TYPE_F16);
}

}  // namespace
