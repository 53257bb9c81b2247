// Loading a Granite speech file: every key and check in order, the pieces
// the prompt needs, the catalogue's types and shapes, the front end's
// tables; what a loaded model states (variant, capabilities, feature bits,
// the audio limit and the context fields, the special ids, the packed
// gate+up matrices) and the variants that load at the edges of the checks.
#include "arch/granite_speech/granite_speech_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_speech_loaded.h"
#include "log_capture.h"
#include "refusal_runner.h"

namespace {

using fixture::Refusal;
using granite_speech_fixture::Loaded;
using granite_speech_fixture::Options;
// The status every refusal row here expects, so rows differ in their mutation and in the log text
// that names the failed check.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;
// Key prefixes, each ending in a dot so that a bare key name can be appended. They have namespace
// scope, so the lambdas below use them without capturing them.
const std::string kEnc = "stt.granite.encoder.", kProj = "stt.granite.projector.", kDec = "stt.granite.decoder.",
                  kFront = "stt.frontend.";

// Builds a row that overwrites one key of the base file. The label holds the key and the value's
// type but not the value, so two rows for `cat_hidden_layers` with integer lists read alike, and
// only the expected line tells them apart. The key and value are captured by copy because the
// mutation runs after this function has returned.
Refusal set_key(const std::string& key, fixture::Value value, const std::string& line) {
    return {key + " = " + fixture::value_type_name(value), [key, value](fixture::ModelSpec& s) { s.set(key, value); },
            kRefused, line};
}

// For mutations that setting a single key can't express: erasing a key, editing a list in place,
// or setting two keys that must agree.
Refusal change(const std::string& what, std::function<void(fixture::ModelSpec&)> mutate, const std::string& line) {
    return {what, std::move(mutate), kRefused, line};
}

// Keys the loader can't do without: 11 for the encoder, 10 for the projector, 15 for the decoder,
// 3 for the model as a whole and 12 for the front end, 51 in all. A key the loader starts to
// require belongs here, and one that becomes optional must leave, because `key_rows` expects a
// refusal when any of them is missing.
std::vector<std::string> required_keys() {
    std::vector<std::string> keys;
    for (const char* k : {"n_layers", "hidden", "n_heads", "head_dim", "input_dim", "output_dim", "feedforward_mult",
                          "conv_kernel_size", "conv_expansion", "max_pos_emb", "context_size"}) {
        keys.push_back(kEnc + k);
    }
    for (const char* k :
         {"n_layers", "hidden", "intermediate", "n_heads", "encoder_hidden_size", "cross_attn_frequency", "hidden_act",
          "layer_norm_eps", "max_pos_emb", "position_embedding_type"}) {
        keys.push_back(kProj + k);
    }
    for (const char* k : {"n_layers", "hidden_size", "intermediate_size", "n_heads", "n_kv_heads", "head_dim",
                          "hidden_act", "rms_norm_eps", "rope_theta", "max_position_embeddings", "vocab_size",
                          "embedding_multiplier", "logits_scaling", "attention_multiplier", "residual_multiplier"}) {
        keys.push_back(kDec + k);
    }
    for (const char* k : {"audio_token_id", "downsample_rate", "window_size"})
        keys.push_back(std::string("stt.granite.") + k);
    for (const char* k : {"type", "num_mels", "sample_rate", "n_fft", "win_length", "hop_length", "window", "normalize",
                          "dither", "pre_emphasis", "f_min", "f_max"}) {
        keys.push_back(kFront + k);
    }
    return keys;
}

// Two rows for each required key, 102 in all: one removes the key, the other stores it under a
// different type. Both expect the same line, since the loader reports the two cases alike. `base`
// must hold every required key, because its value is dereferenced to choose the other type.
std::vector<Refusal> key_rows(const fixture::ModelSpec& base) {
    std::vector<Refusal> rows;
    for (const std::string& key : required_keys()) {
        const std::string line = "granite: required KV \"" + key + "\" missing or wrong type";
        rows.push_back(fixture::key_removed(key, kRefused, line));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(*base.value(key)), kRefused, line));
    }
    // Optional means that the key may be absent, not that its type is free: these text keys are
    // given an integer and must be refused rather than skipped.
    for (const std::string& key : {kFront + "pad_mode", kFront + "mel_norm"}) {
        rows.push_back(set_key(key, uint32_t(1), "optional KV \"" + key + "\" has wrong type"));
    }
    // The same rule for the boolean keys, here given the text "yes", which must not be read as
    // true.
    for (const std::string& key :
         {kDec + "tie_word_embeddings", kFront + "center", std::string("stt.capability.word_timestamps"),
          std::string("stt.capability.speaker_diarization"), std::string("stt.capability.vocabulary"),
          std::string("stt.capability.transcript_prefix")}) {
        rows.push_back(set_key(key, std::string("yes"), "optional KV \"" + key + "\" has wrong type"));
    }
    // The list has to hold integers; a list of strings is refused even though its one entry spells
    // a number.
    rows.push_back(set_key(kEnc + "cat_hidden_layers", std::vector<std::string>{"1"},
                           "granite: optional KV \"stt.granite.encoder.cat_hidden_layers\" has wrong type"));
    // 2^31 is one more than a signed 32-bit integer can hold. The message must show 2147483648,
    // not a negative number, which proves the range is checked before the value is narrowed. The
    // upper bound, 16777216, is 2^24.
    rows.push_back(set_key(kEnc + "hidden", uint32_t(1u << 31),
                           "granite: stt.granite.encoder.hidden is 2147483648; a size must be within [1, 16777216]"));
    return rows;
}

// The seventeen checks in order, then the geometry the graphs need.
std::vector<Refusal> check_rows() {
    // Each row breaks one rule of a file that otherwise loads, and the numbers in the messages
    // show the base values: encoder hidden 16 with head_dim 8, one captured block output, so a
    // projector input of 16 * (1 + 1) = 32, and window 6 over downsample 2, giving 3. A new value
    // must not break an earlier check, or that check's line would appear instead. The lists {3}
    // and {0} therefore keep a single entry, which leaves the width at 32. Entry 0 lies inside the
    // range [0, 3) and is refused by a later rule.
    return {
        set_key(kEnc + "feedforward_mult", uint32_t(0),
                "granite: stt.granite.encoder.feedforward_mult is 0; a factor must be within [1, 65536]"),
        set_key(kEnc + "n_heads", uint32_t(4), "granite: encoder n_heads * head_dim (4 * 8) != hidden (16)"),
        set_key(kEnc + "context_size", uint32_t(9), "granite: context_size (9) > max_pos_emb (8)"),
        set_key(kProj + "encoder_hidden_size", uint32_t(16),
                "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) "
                "= 32"),
        set_key(kEnc + "cat_hidden_layers", std::vector<int32_t>{3},
                "granite: cat_hidden_layers entry 3 out of range [0, 3)"),
        set_key(kEnc + "cat_hidden_layers", std::vector<int32_t>{-1},
                "granite: stt.granite.encoder.cat_hidden_layers[0] is -1; a block output must be within [0, 65536]"),
        set_key(kProj + "intermediate", uint32_t(0),
                "granite: stt.granite.projector.intermediate is 0; a size must be within [1, 16777216]"),
        set_key(kProj + "n_heads", uint32_t(3), "granite: projector hidden (16) not divisible by n_heads (3)"),
        set_key(kProj + "hidden_act", std::string("relu"),
                "granite: unsupported projector hidden_act \"relu\" (only gelu)"),
        set_key(kProj + "position_embedding_type", std::string("relative_key"),
                "granite: unsupported projector position_embedding_type \"relative_key\" (only absolute)"),
        set_key(kDec + "n_kv_heads", uint32_t(0),
                "granite: stt.granite.decoder.n_kv_heads is 0; a count must be within [1, 65536]"),
        set_key(kDec + "n_kv_heads", uint32_t(3), "granite: dec n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(kDec + "head_dim", uint32_t(4), "granite: dec n_heads * head_dim (2 * 4) != hidden (16)"),
        set_key(kDec + "hidden_act", std::string("gelu"),
                "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"),
        set_key(kDec + "logits_scaling", 0.0f,
                "granite: decoder multipliers must be > 0 (emb=12, logits=0, attn=0.125, residual=0.22)"),
        set_key(kFront + "type", std::string("fbank"), "granite: unsupported frontend type \"fbank\""),
        set_key(kFront + "normalize", std::string("per_feature"),
                "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"),
        set_key(kFront + "mel_norm", std::string("slaney"),
                "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"),
        set_key(kEnc + "conv_kernel_size", uint32_t(4),
                "granite: conv_kernel_size 4 is even; SAME padding requires an odd kernel"),
        set_key(kEnc + "input_dim", uint32_t(12), "granite: encoder input_dim (12) != 2 x num_mels (8)"),
        set_key("stt.granite.window_size", uint32_t(0),
                "granite: window_size (0) and downsample_rate (2) must be positive"),
        set_key("stt.granite.downsample_rate", uint32_t(0),
                "granite: window_size (6) and downsample_rate (0) must be positive"),
        set_key("stt.granite.window_size", uint32_t(8),
                "granite: window_size / downsample_rate (8 / 2) must be 3, the projector's learned queries"),
        set_key(kEnc + "cat_hidden_layers", std::vector<int32_t>{0},
                "granite: cat_hidden_layers entry 0 names no block output"),
        change(
            "a repeated capture",
            [](fixture::ModelSpec& s) {
                // Two captures widen the projector input to 16 * (1 + 2) = 48. Both keys change
                // together, because with the width left at 32 the file would break the width rule
                // too, and the repetition might not be what gets reported.
                s.set(kEnc + "cat_hidden_layers", std::vector<int32_t>{1, 1})
                    .set(kProj + "encoder_hidden_size", uint32_t(48));
            },
            "granite: cat_hidden_layers entry 1 is repeated"),
        set_key(kEnc + "n_layers", uint32_t(40),
                "granite: stt.granite.encoder.n_layers (40) exceeds the 3 encoder layers in the file"),
        set_key(kProj + "n_layers", uint32_t(9),
                "granite: stt.granite.projector.n_layers (9) exceeds the 2 projector layers in the file"),
        set_key(kDec + "n_layers", uint32_t(7),
                "granite: stt.granite.decoder.n_layers (7) exceeds the 2 decoder layers in the file"),
    };
}

// A vocabulary whose `piece` is spelt otherwise.
Refusal without_piece(const std::string& piece) {
    // The piece is renamed, not removed, so the vocabulary keeps its size and every other token
    // keeps its id. Only the lookup of this piece can then fail, not the comparison with the
    // decoder's vocab_size.
    return change(
        "no " + piece,
        [piece](fixture::ModelSpec& s) {
            // This is a copy of the stored list, so the edit takes effect only when it is set
            // again below. `piece` must be in the base vocabulary, since the result of the search
            // is dereferenced without a test.
            auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
            *std::find(tokens.begin(), tokens.end(), piece) = piece + "x";
            s.set("tokenizer.ggml.tokens", tokens);
        },
        "granite: tokenizer missing required piece \"" + piece + "\"");
}

// `vocab` is the base file's token count. It is a parameter because the expected text quotes it
// next to the false size, vocab - 1. The last row erases the end-of-stream key while the piece
// itself stays, so the key is needed even when "<|end_of_text|>" is present.
std::vector<Refusal> vocabulary_rows(int64_t vocab) {
    return {without_piece("<|audio|>"), without_piece("<|end_of_text|>"), without_piece("<|pad|>"),
            set_key(kDec + "vocab_size", uint32_t(vocab - 1),
                    "granite: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
                        std::to_string(vocab - 1) + ")"),
            change(
                "no end of stream", [](fixture::ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); },
                "granite: tokenizer has no eos_token_id")};
}

// One tensor at a time is reshaped, retyped or removed. The filterbank is judged by its element
// count: 129 * 7 = 903 against 129 * 8 = 1032. Several rows pick the last block (encoder 2,
// projector 1, decoder 1), so a loader that checked only the first block would fail here. The
// missing head is refused because the base file isn't tied; a tied file loads without needing a
// head of its own.
std::vector<Refusal> tensor_rows() {
    return {
        fixture::tensor_reshaped("frontend.mel_filterbank", {129, 7}, kRefused,
                                 "\"frontend.mel_filterbank\" has 903 elements, expected 1032"),
        fixture::tensor_retyped("frontend.window", GGML_TYPE_F16, kRefused, "\"frontend.window\" has type"),
        fixture::tensor_reshaped("enc.input_linear.weight", {16, 15}, kRefused,
                                 "\"enc.input_linear.weight\" shape mismatch"),
        fixture::tensor_removed("enc.ctc_bypass.bias", kRefused, "missing tensor \"enc.ctc_bypass.bias\""),
        fixture::tensor_reshaped("enc.blocks.2.conv.pointwise1.weight", {16, 64}, kRefused,
                                 "\"enc.blocks.2.conv.pointwise1.weight\" shape mismatch"),
        fixture::tensor_reshaped("proj.query", {16, 4, 1}, kRefused, "\"proj.query\" shape mismatch"),
        fixture::tensor_removed("proj.qformer.final_norm.bias", kRefused,
                                "missing tensor \"proj.qformer.final_norm.bias\""),
        fixture::tensor_reshaped("proj.qformer.blocks.1.cross_attn.k.weight", {16, 16}, kRefused,
                                 "\"proj.qformer.blocks.1.cross_attn.k.weight\" shape mismatch"),
        fixture::tensor_retyped("proj.qformer.blocks.0.norm_ffn.bias", GGML_TYPE_F16, kRefused,
                                "\"proj.qformer.blocks.0.norm_ffn.bias\" type mismatch"),
        fixture::tensor_reshaped("dec.blocks.1.attn.k.weight", {16, 16}, kRefused,
                                 "\"dec.blocks.1.attn.k.weight\" shape mismatch"),
        fixture::tensor_removed("dec.output_norm.weight", kRefused, "missing tensor \"dec.output_norm.weight\""),
        fixture::tensor_removed("dec.output.weight", kRefused, "missing tensor \"dec.output.weight\""),
    };
}

// All rows run against one base description. `run_refusals` gives back a list of strings that must
// be empty, and comparing it with an empty list makes a failure print its entries instead of just
// a count.
TEST(GraniteSpeechModel, RefusesEveryKeyCheckPieceAndTensor) {
    const fixture::ModelSpec base = granite_speech_fixture::make_file();
    std::vector<Refusal> rows = key_rows(base);
    // The vocabulary size is read from the base, so the expected messages follow the fixture if
    // its token list grows.
    for (std::vector<Refusal> more :
         {check_rows(), vocabulary_rows(granite_speech_fixture::vocabulary_size(base)), tensor_rows()}) {
        rows.insert(rows.end(), more.begin(), more.end());
    }
    EXPECT_EQ(fixture::run_refusals(base, rows), std::vector<std::string>{});
}

// Gives the loading tests `write`, which takes a description or a set of options and returns the
// path that `Loaded` opens.
class GraniteSpeechLoaded : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechLoaded() : ModelFiles("granite_speech_model") {}
};

TEST_F(GraniteSpeechLoaded, StatesItsDefaultsAndLimits) {
    const fixture::ModelSpec description = granite_speech_fixture::make_file();
    // The capture must exist before the load, because the gate+up line checked at the end is
    // logged while the model loads.
    log_capture::LogCapture log;
    Loaded loaded(write(description), AURALIS_BACKEND_CPU);
    // This has to stop the test on failure: `model()` dereferences a pointer that stays null when
    // the load fails.
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis::granite::GraniteModel& m = loaded.model();
    EXPECT_EQ(m.ops, &auralis::granite_speech_ops);
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_NONE);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.features, uint64_t(0x8));
    // (1024 − 320) / 3 tokens of windows of 6 frames of 2 hops of 10 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 234 * 6 * 2 * 10);
    // The audio limit above follows from these fields: 64 prompt tokens and a reserve of 256 make
    // the 320 taken off 1024, leaving 704, and 704 / 3 rounds down to 234 windows, or 28080 ms.
    const auralis::ContextBudget& b = m.context_budget;
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.context_tokens, 1024);
    EXPECT_EQ(b.prompt_tokens, 64);
    EXPECT_EQ(b.generation_reserve, 256);
    // One encoder frame after downsampling covers 2 stacked pairs of 2 hops of 10 ms, which is 40
    // ms.
    EXPECT_DOUBLE_EQ(b.ms_per_frame, 40.0);
    // Head size 8, one key/value head and 2 layers, doubled for keys and values: 32 elements per
    // token.
    EXPECT_EQ(b.kv_elements_per_token, 8 * 1 * 2 * 2);
    const int32_t vocab = int32_t(granite_speech_fixture::vocabulary_size(description));
    // The fixture puts the five special pieces at the end of the vocabulary, so their ids are
    // counted back from its size. A piece appended after them would shift all of these.
    EXPECT_EQ(m.special.audio, vocab - 5);
    EXPECT_EQ(m.special.end_of_text, vocab - 4);
    EXPECT_EQ(m.special.pad, vocab - 3);
    EXPECT_EQ(m.special.start_of_role, vocab - 2);
    EXPECT_EQ(m.special.end_of_role, vocab - 1);
    // The ids held in the hyperparameters must agree with those found by looking up the pieces.
    EXPECT_EQ(m.hparams.eos_id, vocab - 4);
    EXPECT_EQ(m.hparams.pad_id, vocab - 3);
    EXPECT_EQ(m.hparams.n_tokenizer_tokens, vocab);
    EXPECT_NE(m.chat_template.find("<|start_of_role|>"), std::string::npos);
    ASSERT_NE(m.frontend, nullptr);
    // The window stored in the file has to reach the front end value for value, not be replaced by
    // a computed one.
    EXPECT_EQ(m.frontend->config.window_values, description.stored_values("frontend.window"));
    EXPECT_EQ(m.frontend->config.normalize, "per_utterance");
    ASSERT_EQ(m.weights.encoder_blocks.size(), 3u);
    EXPECT_NE(m.weights.encoder_blocks[2].bn_scale, nullptr);
    ASSERT_EQ(m.weights.qformer_blocks.size(), 2u);
    ASSERT_EQ(m.weights.decoder_blocks.size(), 2u);
    // With a head of its own, the output matrix must not be the embedding tensor; the tied
    // variants below check the opposite.
    EXPECT_NE(m.weights.output, m.weights.token_embd);
    // The mapped file keeps every block's up matrix right behind its gate.
    for (const auto& block : m.weights.decoder_blocks) {
        // The joined matrix starts at the gate's own address, so it is a view over both matrices
        // and not a copy. Its 64 rows are the gate's 32 followed by the up matrix's 32, which
        // works only while the two lie next to each other in memory.
        ASSERT_NE(block.ffn_gate_up_weight, nullptr);
        EXPECT_EQ(block.ffn_gate_up_weight->data, block.ffn_gate_weight->data);
        EXPECT_EQ(block.ffn_gate_up_weight->ne[1], 64);
    }
    EXPECT_EQ(log.count("granite: gate+up aliased for 2/2 blocks"), 1u);
}

// Each row sets one capability key and states the whole outcome, so a key that disturbed another
// field would show. Word timestamps change the timestamp kind and leave the feature bits alone;
// the other optional capabilities add their own bit to 0x8.
TEST_F(GraniteSpeechLoaded, CapabilityKeysSetTimestampsAndFeatures) {
    const struct {
        const char* key;
        bool value;
        int32_t timestamps;
        uint64_t features;
    } rows[] = {
        {"stt.capability.word_timestamps", true, AURALIS_TIMESTAMPS_WORD, 0x8},
        {"stt.capability.word_timestamps", false, AURALIS_TIMESTAMPS_NONE, 0x8},
        {"stt.capability.speaker_diarization", true, AURALIS_TIMESTAMPS_NONE, 0x8 | AURALIS_FEATURE_DIARIZATION},
        {"stt.capability.vocabulary", true, AURALIS_TIMESTAMPS_NONE, 0x8 | AURALIS_FEATURE_VOCABULARY},
        {"stt.capability.transcript_prefix", true, AURALIS_TIMESTAMPS_NONE, 0x8 | AURALIS_FEATURE_TRANSCRIPT_PREFIX},
        {"stt.capability.translate", false, AURALIS_TIMESTAMPS_NONE, 0x8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // The description is built afresh for each row, so a key set by an earlier row can't
        // affect a later one.
        fixture::ModelSpec description = granite_speech_fixture::make_file();
        description.set(row.key, row.value);
        Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.model().caps.timestamps, row.timestamps);
        EXPECT_EQ(loaded.model().features, row.features);
        // Translation is on by default. Only the row that turns it off expects false, and that
        // row's feature bits stay at 0x8.
        EXPECT_EQ(loaded.model().caps.translate, std::string(row.key) != "stt.capability.translate");
    }
}

// Checks the audio limit at a second window size, at sizes whose product overflows, and at
// contexts with no room left for audio.
TEST_F(GraniteSpeechLoaded, LimitsFollowTheWindowsAndTheContext) {
    // 15 / 5 is still the 3 queries the loader demands. The context is unchanged, so there are
    // again 234 windows, now of 15 * 2 * 10 = 300 ms, which makes 70200 ms; a downsampled frame
    // lasts 5 * 2 * 10 = 100 ms.
    Options fifteen;
    fifteen.g.window = 15;
    fifteen.g.downsample = 5;
    Loaded by_fifteen(write(fifteen), AURALIS_BACKEND_CPU);
    ASSERT_EQ(by_fifteen.status, AURALIS_STATUS_OK);
    EXPECT_DOUBLE_EQ(by_fifteen.model().context_budget.ms_per_frame, 100.0);
    EXPECT_EQ(by_fifteen.model().caps.max_audio_ms, 234 * 15 * 2 * 10);
    // INT32_MAX - 1 is exactly three times 715827882, so the window check passes. About 7.2e8
    // windows of 2.1e9 frames at 20 ms come to roughly 3e19 ms, beyond the 9.2e18 that a signed
    // 64-bit integer holds, so the limit must saturate instead of wrapping.
    Options absurd;
    absurd.g.positions = INT32_MAX;
    absurd.g.window = INT32_MAX - 1;
    absurd.g.downsample = (INT32_MAX - 1) / 3;
    Loaded saturated(write(absurd), AURALIS_BACKEND_CPU);
    ASSERT_EQ(saturated.status, AURALIS_STATUS_OK);
    // The ceiling is the largest duration that can still be multiplied by 16000 without
    // overflowing 64 bits.
    EXPECT_EQ(saturated.model().caps.max_audio_ms, INT64_MAX / 16000);
    // 320 positions leave 320 - 320 = 0 tokens for audio, and 64 would leave -256, which must
    // become 0 and not a negative limit. Such a model still loads and reports its real context
    // size.
    for (int64_t positions : {320, 64}) {
        Options small;
        small.g.positions = positions;
        Loaded loaded(write(small), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.model().caps.max_audio_ms, 0);
        EXPECT_TRUE(loaded.model().context_budget.present);
        EXPECT_EQ(loaded.model().context_budget.context_tokens, positions);
    }
}

// Files that differ from the base in ways the loader must accept, the counterpart of the refusal
// rows.
TEST_F(GraniteSpeechLoaded, VariantsAtTheEdgesLoad) {
    Options tied;
    tied.tied_head = true;
    Loaded without_head(write(tied), AURALIS_BACKEND_CPU);
    ASSERT_EQ(without_head.status, AURALIS_STATUS_OK);
    EXPECT_EQ(without_head.model().weights.output, without_head.model().weights.token_embd);
    // This file has its own head and also says that the embeddings are tied. The key wins: the
    // output is the embedding tensor and the stored head goes unused.
    fixture::ModelSpec with_head = granite_speech_fixture::make_file();
    with_head.set(kDec + "tie_word_embeddings", true);
    Loaded tied_anyway(write(with_head), AURALIS_BACKEND_CPU);
    ASSERT_EQ(tied_anyway.status, AURALIS_STATUS_OK);
    EXPECT_EQ(tied_anyway.model().weights.output, tied_anyway.model().weights.token_embd);

    // The role pieces are optional, unlike the audio, end-of-text and pad pieces. When they are
    // absent the load succeeds and both ids are -1, so code that uses them has to test for that
    // first.
    Options no_roles;
    no_roles.role_pieces = false;
    Loaded plain(write(no_roles), AURALIS_BACKEND_CPU);
    ASSERT_EQ(plain.status, AURALIS_STATUS_OK);
    EXPECT_EQ(plain.model().special.start_of_role, -1);
    EXPECT_EQ(plain.model().special.end_of_role, -1);

    // With no captured block outputs, the projector reads the final output alone, and its input
    // width falls to 16 * (1 + 0) = 16.
    Options no_cat;
    no_cat.g.cat = {};
    Loaded narrow(write(no_cat), AURALIS_BACKEND_CPU);
    ASSERT_EQ(narrow.status, AURALIS_STATUS_OK);
    EXPECT_EQ(narrow.model().hparams.projector.encoder_hidden_size, 16);

    // The mel tables may be missing altogether, whereas a table that is present with the wrong
    // size or type is refused. The configured filterbank then stays empty. The variant key is
    // passed through as written.
    fixture::ModelSpec bare = granite_speech_fixture::make_file();
    bare.erase("frontend.mel_filterbank").erase("frontend.window").set("stt.variant", std::string("granite-tiny"));
    Loaded tables_absent(write(bare), AURALIS_BACKEND_CPU);
    ASSERT_EQ(tables_absent.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(tables_absent.model().frontend->config.mel_filterbank.empty());
    EXPECT_EQ(tables_absent.model().variant, "granite-tiny");
}

// A session keeps a pointer to its model, so the model must outlive it; `Loaded` frees the session
// first for that reason.
TEST_F(GraniteSpeechLoaded, SessionsBelongToTheirModel) {
    Loaded loaded(write(Options{}), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.session().model, static_cast<const auralis_model*>(&loaded.model()));
    EXPECT_EQ(loaded.session().n_threads, 2);
    // This zeroed model didn't come from `granite_load`. Opening a session on it must fail without
    // writing to the output pointer, so there is nothing to free afterwards.
    auralis_model other{};
    auralis_session* session = nullptr;
    EXPECT_EQ(auralis::granite_init_context(&other, nullptr, &session), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
