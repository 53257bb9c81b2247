// Loading FunASR-Nano model files: every required key missing or of another
// type, every check of the values in its order, the tokenizer's pieces, the
// tensor catalogue, and what a good file gives (capabilities, context
// budget, the filterbank). Every refusal is status 4 with one line naming
// what is wrong, and leaves no model, open file or mapping behind (the
// refusal runner checks; ASan checks for leaks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"
#include "funasr_nano_fixture.h"
#include "refusal_runner.h"

namespace {

namespace ff = funasr_nano_fixture;
using auralis::funasr_nano::FunAsrNanoModel;
using fixture::ModelSpec;
using fixture::Refusal;

// The loading tests below expect this same status, so the log text is what tells one refusal from
// another.
constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Makes a row that changes one key of an otherwise good file. The edit runs after this function
// has returned, so the lambda keeps copies of the key and the value. Two rows for the same key get
// the same label; the expected log text tells them apart.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

// Puts the model's prefix before a short name: encoder.d_input becomes
// stt.funasr_nano.encoder.d_input. The frontend and tokenizer keys lie outside this prefix and are
// written out in full.
std::string f(const std::string& name) { return "stt.funasr_nano." + name; }

// Runs the rows against the default description and turns each problem found into a failure of its
// own. ADD_FAILURE does not stop the test, so one run reports them all.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const std::string& problem : fixture::run_refusals(ff::model_description(), rows)) ADD_FAILURE() << problem;
}

// Tells by its ending whether a key may be left out of the file. A key that becomes optional in
// the loader must be added here, or the test below will expect its absence to be refused.
bool optional_key(const std::string& key) {
    for (const char* name : {"encoder.normalize_before", "adaptor.use_low_frame_rate", "decoder.tie_word_embeddings",
                             "upscale_samples", "snip_edges", "apply_cmvn"}) {
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // key shorter than the name. For stt.frontend.apply_cmvn, 23 characters long, the last 10
        // are compared, starting at index 13.
        if (key.size() >= std::string(name).size() &&
            key.compare(key.size() - std::string(name).size(), std::string::npos, name) == 0) {
            return true;
        }
    }
    return false;
}

TEST(FunAsrNanoLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    const ModelSpec base = ff::model_description();
    std::vector<Refusal> rows;
    // The rows are made from the fixture's own keys, so a key added there under one of the two
    // prefixes is tested without a change here.
    for (const auto& [key, value] : base.keys) {
        const bool ours = key.rfind("stt.funasr_nano.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!ours) continue;
        // Leaving out an optional key is no error, so it gets one row instead of two. An unsigned
        // integer serves as the wrong type for all of them, which holds as long as none of these
        // keys is an unsigned integer itself.
        if (optional_key(key)) {
            rows.push_back(fixture::key_retyped(key, uint32_t{1}, kBad, "optional KV \"" + key + "\" has wrong type"));
            continue;
        }
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        // The expected text is just the quoted key, as the wording of the message may differ
        // between kinds of value; the line must still name the key at fault.
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    expect_refusals(rows);
}

TEST(FunAsrNanoLoad, ValuesThatDoNotFitTogether) {
    // The start of the message about the encoder's sizes, completed in the first row with the
    // block counts it should report.
    const std::string sizes = "funasr_nano: encoder hparams invalid (n_blocks=";
    // Most rows change one number so that it no longer fits the others: an adaptor head size of 4
    // gives 2 * 4 = 8 instead of 16, and an input width of 48 is not 8 * 7 = 56. A kernel of 0 is
    // stopped by the range check, while 4 passes that and fails for being even. The huge block
    // count is reported as one less than was set, because the first encoder block is counted apart
    // from the rest.
    expect_refusals({
        set_key(f("encoder.n_blocks"), uint32_t{1}, sizes + "1 tp_blocks=1"),
        set_key(f("encoder.kernel_size"), uint32_t{4}, "kernel=4 — kernel must be positive and odd"),
        set_key(f("encoder.kernel_size"), uint32_t{0},
                "funasr_nano: stt.funasr_nano.encoder.kernel_size is 0; a size must be within [1, 16777216]"),
        set_key(f("encoder.n_heads"), uint32_t{3}, "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"),
        set_key(f("encoder.d_input"), uint32_t{48}, "encoder d_input (48) must equal num_mels (8) × lfr_m (7) = 56"),
        set_key(f("encoder.attention_type"), std::string("mha"), "unsupported encoder attention type \"mha\""),
        set_key(f("adaptor.d_head"), uint32_t{4}, "adaptor llm_dim (16) != n_heads (2) * d_head (4)"),
        set_key(f("adaptor.activation"), std::string("gelu"), "unsupported adaptor activation \"gelu\""),
        set_key(f("decoder.head_dim"), uint32_t{0},
                "funasr_nano: stt.funasr_nano.decoder.head_dim is 0; a size must be within [1, 16777216]"),
        set_key(f("decoder.n_kv_heads"), uint32_t{3}, "dec n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(f("decoder.activation"), std::string("gelu"), "unsupported decoder activation \"gelu\""),
        set_key(f("decoder.tie_word_embeddings"), false, "decoder.tie_word_embeddings=false is not supported"),
        set_key(f("decoder.hidden_size"), uint32_t{32}, "adaptor.llm_dim (16) != decoder.hidden_size (32)"),
        set_key("stt.frontend.type", std::string("mel"), "unsupported frontend type \"mel\""),
        set_key("stt.frontend.window", std::string("hann"), "unsupported frontend window \"hann\""),
        set_key("stt.frontend.normalize", std::string("per_feature"), "unsupported frontend normalize \"per_feature\""),
        set_key("stt.frontend.fbank_style", std::string("librosa"), "unsupported fbank_style \"librosa\""),
        set_key("stt.frontend.sample_rate", uint32_t{8000}, "stt.frontend.sample_rate (8000) must be 16000"),
        set_key(f("adaptor.encoder_dim"), uint32_t{32},
                "adaptor.encoder_dim (32) != stt.funasr_nano.encoder.d_model (16)"),
        set_key("stt.frontend.apply_cmvn", true, "funasr_nano"),
        set_key("stt.frontend.hop_length", uint32_t{0}, "funasr_nano"),
        set_key("stt.frontend.win_length", uint32_t{70000}, "funasr_nano"),
        set_key(f("encoder.n_blocks"), uint32_t{33554433},
                "stt.funasr_nano.encoder.n_blocks (33554432) exceeds the 2 encoder layers"),
        set_key(f("adaptor.n_blocks"), uint32_t{2}, "adaptor.n_blocks (2) exceeds the 1 adaptor layers"),
        set_key(f("decoder.n_layers"), uint32_t{3}, "decoder.n_layers (3) exceeds the 2 decoder layers"),
        // Two values whose product, the longest clip, passes 64 bits.
        {"positions of 2^24 + 1 and a stacking stride of 2^31 - 1",
         [](ModelSpec& s) {
             // This is one more than the largest size allowed. The expected line names this key,
             // so the range check has to refuse the value before the longest clip is worked out
             // from it.
             s.set(f("decoder.max_position_embeddings"), uint32_t{16777217});
             s.set("stt.frontend.lfr_n", uint32_t{2147483647});
         },
         kBad,
         "funasr_nano: stt.funasr_nano.decoder.max_position_embeddings is 16777217; a size must be within [1, "
         "16777216]"},
    });
}

TEST(FunAsrNanoLoad, TheTokenizerMustHoldTheChatPieces) {
    const int32_t vocab = int32_t(ff::vocab_size());
    // Returns an edit that hides one piece from the lookup by text. The token list keeps its
    // length, so the comparison of vocabulary sizes still passes and the missing piece is what
    // stops the load.
    const auto renamed = [](const std::string& piece) {
        return [piece](ModelSpec& s) {
            // The list is copied, changed and stored again. std::get throws if the value is not a
            // list of strings.
            auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
            // A token's id is its index in this list. The replacement text must not be a piece
            // that the chat template needs.
            tokens[size_t(ff::id_of(piece))] = "<renamed>";
            s.set("tokenizer.ggml.tokens", tokens);
        };
    };
    // Raising vocab_size by one puts it at odds with the embedding table as well; the expected
    // line requires the comparison with the tokenizer to be the one that reports. Without merges
    // the pieces can still be found, but text cannot be encoded, and that alone is a reason to
    // refuse.
    expect_refusals({
        {"no <|im_end|>", renamed("<|im_end|>"), kBad,
         "funasr_nano: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no assistant", renamed("assistant"), kBad, "chat-template piece \"assistant\" not in tokenizer"},
        set_key(f("decoder.vocab_size"), uint32_t(vocab + 1),
                "tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" + std::to_string(vocab + 1)),
        {"no end-of-stream", [](ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kBad,
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"no merges", [](ModelSpec& s) { s.erase("tokenizer.ggml.merges"); }, kBad, "the tokenizer cannot encode"},
    });
}

TEST(FunAsrNanoLoad, TensorsOfTheWrongShapeOrType) {
    const std::string vocab = std::to_string(ff::vocab_size());
    // Shapes are given with the row length first, so {32, vocab} is an embedding table that is too
    // wide and {16, 7} one with too few tokens. The first encoder block reads rows of 56, so a 16
    // by 48 matrix would suit a later block but not this one. The decoder's key matrix must give 1
    // head * 8 = 8 values, not 16. Changing one of the feed-forward gate and up matrices is
    // refused because the two must share a type.
    expect_refusals({
        fixture::tensor_removed("dec.token_embd.weight", kBad, "funasr_nano: missing tensor \"dec.token_embd.weight\""),
        fixture::tensor_reshaped("dec.token_embd.weight", {32, ff::vocab_size()}, kBad,
                                 "dec.token_embd.weight ne[0]=32, expected 16"),
        fixture::tensor_reshaped("dec.token_embd.weight", {16, 7}, kBad,
                                 "dec.token_embd.weight ne[1]=7, expected " + vocab),
        fixture::tensor_retyped("dec.token_embd.weight", GGML_TYPE_I32, kBad, "the output head cannot use"),
        fixture::tensor_retyped("dec.layers.1.ffn.up.weight", GGML_TYPE_F16, kBad,
                                "funasr_nano: ffn gate/up dtype mismatch at layer 1"),
        fixture::tensor_reshaped("enc.encoders0.0.attn.qkv.weight", {16, 48}, kBad, "enc.encoders0.0.attn.qkv.weight"),
        fixture::tensor_retyped("enc.tp_encoders.0.attn.fsmn.weight", GGML_TYPE_BF16, kBad,
                                "enc.tp_encoders.0.attn.fsmn.weight"),
        fixture::tensor_removed("enc.tp_norm.bias", kBad, "missing tensor \"enc.tp_norm.bias\""),
        fixture::tensor_reshaped("adaptor.linear1.weight", {16, 16}, kBad, "adaptor.linear1.weight"),
        fixture::tensor_retyped("adaptor.blocks.0.attn.k.bias", GGML_TYPE_F16, kBad, "adaptor.blocks.0.attn.k.bias"),
        fixture::tensor_reshaped("dec.layers.0.attn.k.weight", {16, 16}, kBad, "dec.layers.0.attn.k.weight"),
        fixture::tensor_removed("dec.output_norm.weight", kBad, "missing tensor \"dec.output_norm.weight\""),
    });
}

// The cast is unchecked and the result belongs to loaded, so call this after the load status has
// been asserted and keep loaded alive while using the reference.
const FunAsrNanoModel& model_of(const ff::Loaded& loaded) {
    return *static_cast<const FunAsrNanoModel*>(loaded.model());
}

TEST(FunAsrNanoGoodFile, GivesItsCapabilitiesContextBudgetChatIdsAndFilterbank) {
    ModelSpec description = ff::model_description();
    // The description is otherwise the default one; this shows that swish is accepted as a decoder
    // activation, where gelu is refused above.
    description.set(f("decoder.activation"), std::string("swish"));
    ff::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const FunAsrNanoModel& m = model_of(loaded);
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    // Only the low eight bits are compared; the flags above them are left open.
    EXPECT_EQ(m.features & 0xffu, 0xa8u);
    // Of the 2048 positions, 48 go to the prompt and 256 to the generated text, which leaves 1744
    // for audio. One audio token covers 8 rows of 6 hops of 160 samples, or 480 ms at 16 kHz, so
    // the limit is 1744 * 480 = 837120 ms. The product before the division passes 32 bits, hence
    // the int64_t.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t{2048 - 304} * 6 * 160 * 8000 / 16000);
    EXPECT_TRUE(m.context_budget.present);
    EXPECT_EQ(m.context_budget.context_tokens, 2048);
    EXPECT_EQ(m.context_budget.prompt_tokens, 48);
    EXPECT_EQ(m.context_budget.generation_reserve, 256);
    EXPECT_DOUBLE_EQ(m.context_budget.ms_per_frame, 480.0);
    // Head size 8, 1 key-value head, 2 layers, and 2 for keys plus values: 32 numbers for each
    // token.
    EXPECT_EQ(m.context_budget.kv_elements_per_token, 8 * 1 * 2 * 2);
    EXPECT_EQ(m.chat.nl, ff::nl_id());
    EXPECT_EQ(m.chat.im_end, ff::eos_id());
    EXPECT_EQ(m.chat.assistant, ff::id_of("assistant"));
    EXPECT_EQ(m.hparams.eos_id, ff::eos_id());
    ASSERT_NE(m.fbank, nullptr);
    EXPECT_FALSE(m.fbank->apply_cmvn);
    // The features are 8 mel bands with 7 frames stacked, which must equal the encoder's input
    // width.
    EXPECT_EQ(m.fbank->feature_dim, 56);
    EXPECT_EQ(m.fbank->fft_size, 512);
    // The first encoder block is held apart in first_block, so these two are the blocks after it.
    EXPECT_EQ(m.weights.encoder.blocks.size(), 2u);
    // The gate and up matrices must also be present joined as one tensor in each decoder layer.
    for (const auto& layer : m.weights.layers) ASSERT_NE(layer.gate_up, nullptr);
}

TEST(FunAsrNanoGoodFile, VariantsAndTheLongestClip) {
    struct Case {
        std::string variant;
        uint32_t positions;
        bool low_frame_rate;
        std::string want_variant;
        int64_t ms;
    };
    // The prompt and the reserve take 304 positions, so with exactly 304 no audio fits: the file
    // still loads and reports 0 ms. One position more makes room for one token, which is 480 ms at
    // the low frame rate and 60 ms without it, where a token covers one row instead of eight. An
    // empty variant falls back to the default name.
    for (const Case& c : std::vector<Case>{{"", 304, true, "fun-asr-nano-2512", 0},
                                           {"fun-asr-mlt-nano-2512", 305, true, "fun-asr-mlt-nano-2512", 480},
                                           {"", 305, false, "fun-asr-nano-2512", 60}}) {
        ff::Geometry g;
        g.variant = c.variant;
        g.low_frame_rate = c.low_frame_rate;
        ModelSpec description = ff::model_description(g);
        // The position count is changed after the description is made, because it is not set
        // through the geometry here.
        description.set(f("decoder.max_position_embeddings"), c.positions);
        ff::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << c.positions;
        EXPECT_EQ(model_of(loaded).variant, c.want_variant);
        EXPECT_EQ(model_of(loaded).caps.max_audio_ms, c.ms) << c.positions;
    }
}

TEST(FunAsrNanoGoodFile, LoadsWithoutTpOrAdaptorBlocksAndWithQuantizedMatrices) {
    ff::Geometry bare;
    // Both stacks may be empty. The load must then succeed with empty lists instead of asking for
    // tensors of a block 0.
    bare.encoder.tp_blocks = 0;
    bare.adaptor_blocks = 0;
    ff::Loaded without(ff::model_description(bare));
    ASSERT_EQ(without.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(model_of(without).weights.encoder.tp_blocks.empty());
    EXPECT_TRUE(model_of(without).weights.adaptor_blocks.empty());

    ff::Geometry quantized;
    // Matrices and convolution kernels get their types separately. The checks below read one of
    // each back from the loaded model, so a loader that converted the weights to F32 would fail.
    quantized.types.matrix = GGML_TYPE_Q8_0;
    quantized.types.kernel = GGML_TYPE_F16;
    ff::Loaded loaded(ff::model_description(quantized));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(model_of(loaded).weights.encoder.blocks[0].fc2_weight->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(model_of(loaded).weights.encoder.first_block.fsmn_weight->type, GGML_TYPE_F16);
}

}  // namespace
