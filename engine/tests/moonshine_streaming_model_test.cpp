// Loading Moonshine Streaming model files: the keys with their defaults and
// checks, the tensor catalogue, the capabilities and the frame limit. Every
// refusal is status 4 with one line naming what is wrong, and leaves no
// model, open file or mapping behind (the refusal runner checks; ASan checks
// for leaks).
#include "arch/moonshine_streaming/moonshine_streaming_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"
#include "refusal_runner.h"

namespace {

namespace sf = moonshine_streaming_fixture;
using fixture::ModelSpec;
using fixture::Refusal;

// The tests start from the fixture's model description, change a few keys or tensors and load the
// result. The accepting tests go through the Loaded fixture and then read the capabilities and
// hyperparameters off the live model, so each of them needs a successful load first. The refusals
// are a table of rows, each pairing one change with the status and a piece of the log line it must
// produce, and a shared runner works through them. Keys and tensor shapes describe the same sizes,
// so a test that resizes something changes both.
constexpr auralis_status kBad = AURALIS_STATUS_GGUF_LOAD_ERROR;
const std::string kKey = "stt.moonshine_streaming.";

// Builds a table row that changes a single key. The lambda captures key and value by copy because
// it runs later, inside the runner, when the arguments of this call are gone. A log_part may be
// just a piece of the line, as the row for factor 1.5 shows by stopping before the range.
Refusal set_key(const std::string& what, const std::string& key, fixture::Value value, std::string log_part) {
    return {what, [key, value](ModelSpec& s) { s.set(key, value); }, kBad, std::move(log_part)};
}

class MoonshineStreamingModelFile : public sf::Loaded {
protected:
    // Needs a loaded model, since model() dereferences model_. The reference dies with that model,
    // so don't keep it across another load(), which frees the old model first.
    const auralis::MoonshineStreamingHparams& hparams() { return model().hparams; }
};

TEST_F(MoonshineStreamingModelFile, LoadsWithDefaultsCapabilitiesAndFrameLimit) {
    ModelSpec description = sf::model_description();
    // The position cap and the frame length are the two inputs of the audio limit checked below.
    // Each also fixes a tensor dimension, so the two shapes have to follow or the load is refused
    // over a tensor.
    description.set(kKey + "decoder.max_position_embeddings", uint32_t{448});
    description.set(kKey + "encoder.frame_len", uint32_t{80});
    description.tensor("enc.embedder.linear.weight")->shape = {80, 16};
    description.tensor("adapter.pos_emb.weight")->shape = {16, 448};
    ASSERT_EQ(load(description), AURALIS_STATUS_OK);
    EXPECT_EQ(model_->variant, "moonshine-streaming");
    EXPECT_EQ(model_->caps.sample_rate, 16000);
    // 80 samples at 16 kHz last 5 ms, and the two stride-2 convolutions turn four such frames into
    // one encoder frame of 20 ms. The 448 positions then cover 448 * 20 = 8960 ms.
    EXPECT_EQ(model_->caps.max_audio_ms, 8960);
    EXPECT_TRUE(model_->caps.streaming);
    EXPECT_FALSE(model_->caps.translate);
    EXPECT_EQ(model_->features, 0x8u);
    EXPECT_EQ(model_->roles, uint32_t(AURALIS_ROLE_ASR));
    const auto& hp = hparams();
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(hp.encoder_hidden_size, hp.enc_d_model);
    EXPECT_FALSE(hp.tie_word_embeddings);
    EXPECT_FALSE(hp.adapter_has_proj);
}

// Each case changes a fresh description, must load, and then has its own check run on the live
// model.
TEST_F(MoonshineStreamingModelFile, AcceptsTheFormsTheKeysMayTake) {
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> mutate;
        std::function<void(const auralis_model&, const auralis::MoonshineStreamingHparams&)> check;
    };
    // For cases where loading at all is the whole claim.
    const auto nothing = [](const auralis_model&, const auralis::MoonshineStreamingHparams&) {};
    const std::vector<Case> cases = {
        {"windows as an INT32 array",
         [](ModelSpec& s) {
             // The list holds a left and right pair for each layer: (4, 2) for layer 0 and (3, 1)
             // for layer 1. The pairs differ, so a mix-up of layers or sides would show. The
             // refusal rows write the same key as UINT32.
             s.set(kKey + "encoder.sliding_windows", std::vector<int32_t>{4, 2, 3, 1});
         },
         [](const auralis_model&, const auralis::MoonshineStreamingHparams& hp) {
             EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{4, 2, 3, 1}));
         }},
        {"an encoder wider than its heads",
         [](ModelSpec& s) {
             // Two heads of 6 give 12 attention channels inside a width of 16. The encoder allows
             // that slack, while the decoder needs an exact match, as the refusal row with the
             // same head_dim shows.
             s.set(kKey + "encoder.head_dim", uint32_t{6});
             for (int i = 0; i < 2; ++i) {
                 const std::string b = "enc.blocks." + std::to_string(i) + ".attn.";
                 for (const char* m : {"q.weight", "k.weight", "v.weight"}) s.tensor(b + m)->shape = {16, 12};
                 // The output projection leads from the 12 attention channels back to the width of
                 // 16, so its shape is the reverse of the three above.
                 s.tensor(b + "out.weight")->shape = {12, 16};
             }
         },
         nothing},
        {"streaming switched off", [](ModelSpec& s) { s.set("stt.capability.streaming", false); },
         [](const auralis_model& m, const auralis::MoonshineStreamingHparams&) { EXPECT_FALSE(m.caps.streaming); }},
        {"a projection tensor without the flag",
         [](ModelSpec& s) {
             // The flag alone decides whether the projection is used, so an extra tensor must not
             // stop the load.
             s.add_tensor("adapter.proj.weight", GGML_TYPE_F32, {16, 16}, fixture::Fill::constant(0.0f));
         },
         nothing},
        {"stt.variant", [](ModelSpec& s) { s.set("stt.variant", std::string("tiny-test")); },
         [](const auralis_model& m, const auralis::MoonshineStreamingHparams&) { EXPECT_EQ(m.variant, "tiny-test"); }},
        {"rotary factor 1.0", [](ModelSpec& s) { s.set(kKey + "partial_rotary_factor", 1.0f); }, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so one case's changes can't leak into the next.
        ModelSpec description = sf::model_description();
        c.mutate(description);
        // A fatal assertion, because the check below dereferences model_. A failure here ends the
        // test, and the remaining cases don't run.
        ASSERT_EQ(load(description), AURALIS_STATUS_OK);
        c.check(*model_, hparams());
    }
}

TEST_F(MoonshineStreamingModelFile, WidthsThatDifferLoadOnlyWithTheProjection) {
    // The decoder is 24 wide here and the encoder 16, so the projection has to bridge them.
    ASSERT_EQ(load(sf::model_description(sf::wide_decoder(true))), AURALIS_STATUS_OK);
    EXPECT_TRUE(hparams().adapter_has_proj);
    // Without it every run would fail in the adapter.
    log_capture::LogCapture log;
    // This load frees the first model before it fails, so hparams() must not be called from here
    // on.
    EXPECT_EQ(load(sf::model_description(sf::wide_decoder(false))), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "moonshine_streaming: encoder.d_model (16) != decoder.d_model (24) and the file has no adapter "
                        "projection (stt.moonshine_streaming.adapter_has_proj=false)"))
        << log.all();
}

// A plain TEST, as the runner takes the base description and the rows and no Loaded state is
// needed.
TEST(MoonshineStreamingRefusals, EveryCheckRefusesWithItsLine) {
    const std::string p = "moonshine_streaming: ";
    // Each row breaks one thing in the same base description, so the expected line can come only
    // from that change. Several values sit right at a limit: two heads of 9 need 18 channels where
    // 16 exist, eos id 40 is the first one outside a vocabulary of 40, and three window entries
    // are one short of the four that two layers need. The bos id 0x80000000 must be reported as
    // 2147483648, not as a negative number. When adding a check to the loader, add its row here.
    const std::vector<Refusal> rows = {
        fixture::key_removed(kKey + "encoder.frame_ms", kBad, kKey + "encoder.frame_ms"),
        set_key("no encoder layers", kKey + "encoder.n_layers", uint32_t{0},
                p + "stt.moonshine_streaming.encoder.n_layers is 0; a count must be within [1, 65536]"),
        set_key("heads wider than the encoder", kKey + "encoder.head_dim", uint32_t{9},
                p + "encoder d_model (16) < n_heads (2) * head_dim (9)"),
        set_key("no decoder positions", kKey + "decoder.max_position_embeddings", uint32_t{0},
                p + "stt.moonshine_streaming.decoder.max_position_embeddings is 0; a decoder position cap must be "
                    "within [1, 16384]"),
        set_key("decoder heads unlike its width", kKey + "decoder.head_dim", uint32_t{6},
                p + "decoder d_model (16) != n_heads (2) * head_dim (6)"),
        set_key("relu encoder", kKey + "encoder.activation", std::string("relu"),
                p + "only \"gelu\" encoder activation supported (got \"relu\")"),
        set_key("gelu decoder", kKey + "decoder.activation", std::string("gelu"),
                p + "only \"silu\" decoder activation supported (got \"gelu\")"),
        set_key("a tied head, though the head is present", kKey + "decoder.tie_word_embeddings", true,
                p + "tie_word_embeddings=true is not supported (the model carries its own output head "
                    "dec.lm_head.weight)"),
        set_key("attention biases", kKey + "attention_bias", true, p + "attention_bias=true is not supported"),
        set_key("rotary factor 0", kKey + "partial_rotary_factor", 0.0f,
                p + "stt.moonshine_streaming.partial_rotary_factor is 0; a fraction must be finite and within [1e-30, "
                    "1]"),
        set_key("rotary factor 1.5", kKey + "partial_rotary_factor", 1.5f,
                p + "stt.moonshine_streaming.partial_rotary_factor is 1.5; a fraction must be finite"),
        set_key("front end \"Raw\"", "stt.frontend.type", std::string("Raw"),
                p + "unsupported frontend type \"Raw\" (only \"raw\")"),
        set_key("8 kHz", "stt.frontend.sample_rate", uint32_t{8000},
                p + "unsupported sample_rate=8000 (only 16000 Hz)"),
        set_key("frames of no samples", kKey + "encoder.frame_len", uint32_t{0},
                p + "stt.moonshine_streaming.encoder.frame_len is 0; a size must be within [1, 16777216]"),
        set_key("a window missing", kKey + "encoder.sliding_windows", std::vector<uint32_t>{4, 2, 4},
                p + "encoder.sliding_windows length 3 != 2 * n_layers (2)"),
        set_key("a left window of 0", kKey + "encoder.sliding_windows", std::vector<uint32_t>{4, 2, 0, 2},
                p + "encoder layer 1 has sliding windows (0, 2)"),
        set_key("a right window below 0", kKey + "encoder.sliding_windows", std::vector<int32_t>{4, -1, 4, 2},
                p + "stt.moonshine_streaming.encoder.sliding_windows[1] is -1; a count must be within [0, 65536]"),
        set_key("float windows", kKey + "encoder.sliding_windows", std::vector<float>{4, 2, 4, 2},
                "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.sliding_windows\" missing or wrong "
                "type"),
        set_key("a hidden size unlike the width", kKey + "encoder_hidden_size", uint32_t{24},
                p + "encoder_hidden_size (24) disagrees with encoder.d_model (16)"),
        set_key("bos 0x80000000", kKey + "bos_token_id", uint32_t{0x80000000u},
                p + "stt.moonshine_streaming.bos_token_id is 2147483648; a token id must be within [0, 16777216]"),
        set_key("eos past the vocabulary", kKey + "eos_token_id", uint32_t{40},
                "special token ID 40 is not below stt.moonshine_streaming.decoder.vocab_size=40"),
        set_key("more layers than the file holds", kKey + "decoder.n_layers", uint32_t{33554433},
                "stt.moonshine_streaming.decoder.n_layers (33554433) exceeds the 2 decoder layers in the file"),
        set_key("the projection flag without its tensor", kKey + "adapter_has_proj", true, "adapter.proj.weight"),
        fixture::tensor_removed("dec.lm_head.weight", kBad, "dec.lm_head.weight"),
        fixture::tensor_removed("enc.embedder.comp.log_k", kBad, "enc.embedder.comp.log_k"),
        fixture::tensor_retyped("enc.embedder.conv1.weight", GGML_TYPE_BF16, kBad, "enc.embedder.conv1.weight"),
        fixture::tensor_reshaped("enc.embedder.linear.weight", {16, 16}, kBad, "enc.embedder.linear.weight"),
        fixture::tensor_reshaped("adapter.pos_emb.weight", {16, 63}, kBad, "adapter.pos_emb.weight"),
        fixture::tensor_reshaped("dec.blocks.1.ffn.fc1.weight", {16, 32}, kBad, "dec.blocks.1.ffn.fc1.weight"),
    };
    // The runner returns one string per failure, and ADD_FAILURE doesn't stop the test, so one run
    // reports all of them.
    for (const std::string& failure : fixture::run_refusals(sf::model_description(), rows)) ADD_FAILURE() << failure;
}

}  // namespace
