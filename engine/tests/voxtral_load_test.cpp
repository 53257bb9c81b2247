// Loading Voxtral files: every required key missing or of another type, the
// checks of the hyper-parameters, the window geometry, the control tokens
// and the vocabulary, the tensors, and what a good file gives the model
// (capabilities, variant, the longest clip, the session's context).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"
#include "fixture/refusal_runner.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;
using auralis::voxtral::VoxtralModel;
using fixture::ModelSpec;
using fixture::Refusal;

// Every refusal row in the tests below expects this one status, so only the log text tells which
// check stopped the load.
constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;

std::string v(const std::string& name) { return "stt.voxtral." + name; }

// Builds a row that overwrites one key of an otherwise good description. The lambda holds its own
// copies of key and value, because the row is run after this call has returned. log_part is the
// text the refusal has to log.
Refusal set_key(const std::string& key, fixture::Value value, std::string log_part) {
    return {key + " = another value", [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

// Applies each row to the good Voxtral description. A row that goes wrong comes back as a string
// and becomes a non-fatal failure, so one bad row does not hide the ones after it.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const std::string& problem : fixture::run_refusals(vf::model_description(), rows)) ADD_FAILURE() << problem;
}

// The cast is unchecked and the reference borrows from loaded, so call this after asserting a good
// load and while loaded is still alive.
const VoxtralModel& model_of(const vf::Loaded& loaded) { return *static_cast<const VoxtralModel*>(loaded.model()); }

// Keys a file may leave out. For these the table below holds a retyped row alone, since removing
// them must not fail the load.
bool optional_key(const std::string& key) {
    return key == "stt.frontend.n_samples" || key == "stt.frontend.nb_max_frames";
}

TEST(VoxtralLoad, EveryRequiredKeyMissingOrOfAnotherType) {
    // The rows come from the fixture's own keys, so a key added to the description is tested
    // without an edit here. If the loader lets that key be absent, it has to be named in
    // optional_key, or its removal row will fail.
    const ModelSpec base = vf::model_description();
    std::vector<Refusal> rows;
    for (const auto& [key, value] : base.keys) {
        // rfind with start 0 can match at the beginning alone, which makes it a prefix test. Keys
        // outside the two prefixes, such as the tokenizer's, are left to other tests.
        const bool ours = key.rfind("stt.voxtral.", 0) == 0 || key.rfind("stt.frontend.", 0) == 0;
        if (!ours) continue;
        if (optional_key(key)) {
            // The text "7" looks like a number on purpose: a string must be refused by its type,
            // not parsed into a count.
            rows.push_back(fixture::key_retyped(key, std::string("7"), kBad, "\"" + key + "\" has wrong type"));
            continue;
        }
        // A required key gets two rows. The removal pins the whole message, while the retyped row
        // asks just for the quoted key name, because the wording may differ with the type.
        rows.push_back(fixture::key_removed(key, kBad, "required KV \"" + key + "\" missing or wrong type"));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kBad, "\"" + key + "\""));
    }
    // These two are given a uint32 where a flag is expected, so a 1 does not pass for true. They
    // stand apart from the loop because their message calls them optional, whereas the loop would
    // also demand that their removal be refused.
    for (const char* key : {"stt.voxtral.decoder.tie_word_embeddings", "stt.frontend.center"}) {
        rows.push_back(fixture::key_retyped(key, uint32_t{1}, kBad, "optional KV \"" + std::string(key) + "\""));
    }
    expect_refusals(rows);
}

TEST(VoxtralLoad, HyperParameterChecks) {
    // Each row breaks one relation of the fixture's sizes: 16 wide over 2 heads gives a head of 8,
    // and 16 times a downsample of 4 gives a projector input of 64. With 3 heads, 16 leaves a
    // remainder; a head_dim of 4 is not 8. The rows with 0 expect the range message, which means
    // the range check has to come before the value is used as a divisor.
    expect_refusals({
        set_key(v("encoder.n_heads"), uint32_t{0},
                "voxtral: stt.voxtral.encoder.n_heads is 0; a count must be within [1, 65536]"),
        set_key(v("encoder.n_heads"), uint32_t{3}, "encoder d_model (16) not divisible by n_heads (3)"),
        set_key(v("encoder.head_dim"), uint32_t{4}, "encoder head_dim (4) != d_model/n_heads (8)"),
        set_key(v("projector.downsample_factor"), uint32_t{0},
                "voxtral: stt.voxtral.projector.downsample_factor is 0; a factor must be within [1, 65536]"),
        set_key(v("projector.input_dim"), uint32_t{32}, "projector input_dim (32) != enc_d_model*downsample (64)"),
        {"downsample 3",
         [](ModelSpec& s) {
             // Both keys change together: 16 * 3 = 48 keeps the projector width consistent, so the
             // load gets past that check and fails on 8 positions not dividing by 3.
             s.set(v("projector.downsample_factor"), uint32_t{3}).set(v("projector.input_dim"), uint32_t{48});
         },
         kBad, "max_source_positions (8) not divisible by downsample (3)"},
        set_key(v("decoder.n_kv_heads"), uint32_t{0},
                "voxtral: stt.voxtral.decoder.n_kv_heads is 0; a count must be within [1, 65536]"),
        set_key(v("decoder.n_kv_heads"), uint32_t{3}, "n_heads (2) not divisible by n_kv_heads (3)"),
        set_key(v("decoder.hidden_act"), std::string("gelu"),
                "unsupported decoder hidden_act \"gelu\" (only silu/swish)"),
        set_key(v("encoder.activation"), std::string("relu"), "unsupported encoder activation \"relu\" (only gelu)"),
        set_key(v("projector.hidden_act"), std::string("silu"),
                "unsupported projector hidden_act \"silu\" (only gelu)"),
        set_key("stt.frontend.type", std::string("fbank"), "unsupported frontend type \"fbank\""),
    });
}

TEST(VoxtralLoad, WhatEveryRunWouldTripOver) {
    // The good window is 2560 samples, 16 mel frames and 8 encoder positions: 160 samples a frame,
    // two frames a position. 14 frames would need 2240 samples, 2561 is no multiple of 160, and 12
    // positions would need 24 frames. 12 still divides by the downsample of 4, so it reaches the
    // window check. The audio token id equal to the vocabulary size is the first one out of range,
    // as ids start at 0.
    expect_refusals({
        set_key("stt.frontend.num_mels", uint32_t{20}, "stt.frontend.num_mels (20) != encoder num_mel_bins (16)"),
        set_key("stt.frontend.sample_rate", uint32_t{8000}, "stt.frontend.sample_rate (8000) must be 16000"),
        set_key(v("audio_token_id"), uint32_t(vf::vocab_size()), "audio_token_id"),
        set_key("stt.frontend.nb_max_frames", uint32_t{14}, "window of 2560 samples and 14 mel frames"),
        set_key("stt.frontend.n_samples", uint32_t{2561}, "window of 2561 samples and 16 mel frames"),
        set_key(v("encoder.max_source_positions"), uint32_t{12}, "window of 2560 samples and 16 mel frames"),
    });
}

TEST(VoxtralLoad, VocabularyAndControlTokens) {
    // Gives a change that overwrites one token's text in place. The list keeps its length and the
    // other ids stay put, so the vocabulary size check still passes and only the lookup of that
    // control token can fail. The token is captured by value since the change runs later.
    const auto renamed = [](const std::string& token) {
        return [token](ModelSpec& s) {
            std::vector<std::string> t = vf::tokens();
            t[size_t(vf::id_of(token))] = "[UNUSED]";
            s.set("tokenizer.ggml.tokens", t);
        };
    };
    std::vector<Refusal> rows;
    for (const char* control : {"[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]"}) {
        rows.push_back({std::string("no ") + control, renamed(control), kBad,
                        "control token \"" + std::string(control) + "\" not in tokenizer"});
    }
    // One more than the tokenizer holds, the smallest mismatch between the decoder's vocabulary
    // and the token list.
    rows.push_back(set_key(v("decoder.vocab_size"), uint32_t(vf::vocab_size() + 1), "tokenizer vocab"));
    rows.push_back({"no eos", [](ModelSpec& s) { s.erase("tokenizer.ggml.eos_token_id"); }, kBad,
                    "GGUF tokenizer has no eos_token_id"});
    // The two missing ids give different messages: a file without eos is stopped by a check of its
    // own, and the one that names both ids is reached with bos missing.
    rows.push_back(
        {"no bos", [](ModelSpec& s) { s.erase("tokenizer.ggml.bos_token_id"); }, kBad, "tokenizer missing bos/eos id"});
    expect_refusals(rows);
}

TEST(VoxtralLoad, Tensors) {
    const int64_t vocab = vf::vocab_size();
    // Wrong shapes are chosen close to the right ones: 9 position rows for 8 positions, one
    // vocabulary row too few, a projector input of 16 instead of 64. The gate/up row changes the
    // type of one of the pair in layer 1, so the two no longer match. A layer count of 3 goes past
    // the 2 layers the file holds.
    expect_refusals({
        fixture::tensor_removed("enc.conv.0.weight", kBad, "enc.conv.0.weight"),
        fixture::tensor_retyped("enc.conv.1.weight", GGML_TYPE_BF16, kBad, "enc.conv.1.weight"),
        fixture::tensor_reshaped("enc.pos_emb.weight", {16, 9}, kBad, "enc.pos_emb.weight"),
        fixture::tensor_removed("enc.blocks.1.ffn.fc2.bias", kBad, "enc.blocks.1.ffn.fc2.bias"),
        fixture::tensor_reshaped("proj.linear_1.weight", {16, 16}, kBad, "proj.linear_1.weight"),
        fixture::tensor_removed("dec.output.weight", kBad, "dec.output.weight"),
        {"tied embeddings still need the head",
         [](ModelSpec& s) {
             // Setting the flag does not make the token embedding stand in for the head: the file
             // is still refused for the missing output tensor.
             s.set(v("decoder.tie_word_embeddings"), true);
             s.erase_tensor("dec.output.weight");
         },
         kBad, "dec.output.weight"},
        fixture::tensor_reshaped("dec.token_embd.weight", {16, vocab - 1}, kBad, "dec.token_embd.weight"),
        fixture::tensor_retyped("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16, kBad,
                                "ffn gate/up dtype mismatch at layer 1"),
        fixture::tensor_removed("dec.output_norm.weight", kBad, "dec.output_norm.weight"),
        set_key(v("decoder.n_layers"), uint32_t{3}, "exceeds the 2 decoder layers in the file"),
        set_key(v("encoder.n_layers"), uint32_t{3}, "exceeds the 2 encoder layers in the file"),
    });
}

TEST(VoxtralGoodFile, CapabilitiesVariantAndTheLongestClip) {
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> change;
        std::string variant;
        // Expected max_audio_ms. 0 comes out both when the window length is unknown and when no
        // position is left for audio.
        int64_t ms;
        bool translate;
    };
    // As written, 1536 - 464 = 1072 positions at 2 tokens per 160 ms give 536 windows, or 85760
    // ms. With 465 positions a single token is left and counts as 80 ms, so the limit is worked
    // out by tokens and not by whole windows; with 464 nothing is left.
    const std::vector<Case> cases{
        // 160 ms windows of 2 tokens, 1536 - 464 positions left for audio.
        {"as written", [](ModelSpec&) {}, "voxtral-mini-3b-2507", 85760, true},
        {"a variant", [](ModelSpec& s) { s.set("stt.variant", std::string("voxtral-small")); }, "voxtral-small", 85760,
         true},
        {"no nb_max_frames", [](ModelSpec& s) { s.erase("stt.frontend.nb_max_frames"); }, "voxtral-mini-3b-2507", 0,
         true},
        {"464 positions", [](ModelSpec& s) { s.set(v("decoder.max_position_embeddings"), uint32_t{464}); },
         "voxtral-mini-3b-2507", 0, true},
        {"465 positions", [](ModelSpec& s) { s.set(v("decoder.max_position_embeddings"), uint32_t{465}); },
         "voxtral-mini-3b-2507", 80, true},
        {"swish", [](ModelSpec& s) { s.set(v("decoder.hidden_act"), std::string("swish")); }, "voxtral-mini-3b-2507",
         85760, true},
        {"no translation", [](ModelSpec& s) { s.set("stt.capability.translate", false); }, "voxtral-mini-3b-2507",
         85760, false},
    };
    for (const Case& c : cases) {
        // A fresh description for each case, so no change carries over into the next.
        ModelSpec description = vf::model_description();
        c.change(description);
        vf::Loaded loaded(description);
        // Fatal, because model_of below needs a model that loaded.
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << c.what;
        const VoxtralModel& m = model_of(loaded);
        EXPECT_EQ(m.variant, c.variant) << c.what;
        EXPECT_EQ(m.caps.max_audio_ms, c.ms) << c.what;
        EXPECT_EQ(bool(m.caps.translate), c.translate) << c.what;
        EXPECT_EQ(m.caps.sample_rate, 16000);
        // Masked, so that both bits must be set while other feature bits may be set or clear.
        EXPECT_EQ(m.features & 0x208u, 0x208u) << c.what;
        EXPECT_EQ(m.bos_id, vf::bos_id());
        EXPECT_EQ(m.transcription_id, vf::id_of("[TRANSCRIBE]"));
        // The combined gate and up tensor must exist in each decoder layer, also when the
        // activation is spelled swish.
        for (const auto& block : m.weights.dec_blocks) EXPECT_NE(block.gate_up, nullptr) << c.what;
    }
}

TEST(VoxtralGoodFile, QuantizedMatricesAndHalfPrecisionKernels) {
    // Q8_0 stores a row in blocks of 32 values, so row lengths must be multiples of 32; the widths
    // are raised to 32 and 64 to meet that. The head dimension follows as 32 / 2 heads = 16.
    vf::Geometry g;
    g.matrix = GGML_TYPE_Q8_0;
    g.kernel = GGML_TYPE_F16;
    g.d_model = 32;
    g.enc_ffn = 64;
    g.hidden = 32;
    g.ffn = 64;
    g.head_dim = 16;
    vf::Loaded loaded(vf::model_description(g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // The weights keep the types they have in the file; loading does not widen them to floats.
    EXPECT_EQ(model_of(loaded).weights.enc_blocks[0].fc1_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(model_of(loaded).weights.enc_conv0_w->type, GGML_TYPE_F16);
}

TEST(VoxtralGoodFile, SessionTakesItsContextFromALongEnoughRecord) {
    const std::string folder = fixture::temp_folder("voxtral_session");
    vf::model_description().write(folder + "/m.gguf");
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file((folder + "/m.gguf").c_str(), nullptr, &model), AURALIS_STATUS_OK);
    // A record of 16 bytes stops short of n_ctx, so the 1000 written there must be ignored and the
    // session keeps 0. The full size lets it through.
    for (uint64_t size : {uint64_t{16}, uint64_t(sizeof(auralis_session_params))}) {
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_ctx = 1000;
        // Set after the init call, which fills in the record; the memory is whole either way and
        // only the declared size shrinks.
        sp.struct_size = size;
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK) << size;
        const auto* s = static_cast<const auralis::voxtral::VoxtralSession*>(session);
        EXPECT_EQ(s->n_ctx, size == 16 ? 0 : 1000) << size;
        // The cache starts at 4096 positions for both sizes, whatever n_ctx was asked for.
        EXPECT_EQ(s->kv.n_ctx, 4096);
        // The session goes before the model it was made from, and the file after both.
        auralis_session_free(session);
    }
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
