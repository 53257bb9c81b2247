// Loading Canary files: the keys, the refusals of the loader's failure
// table and the guards that keep ggml from aborting, through the refusal
// runner; the language token table, the sub-tokenizer table and the
// transcript-prefix feature; the end-of-stream token.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "fixture/gguf_fixture.h"
#include "fixture/refusal_runner.h"

namespace {

using fixture::Refusal;

constexpr auralis_status kOk = AURALIS_STATUS_OK;
// Apart from the two rows that must load, every row of the table ends in this one status, so the
// status alone can't tell which check refused the file. Where a row gives a log fragment, that
// fragment ties the refusal to its cause.
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

// Starts each test from a file with one encoder and one decoder layer, which is why tensor names
// in the failure table use layer 0. The format string picks the prompt format written to the file:
// "canary" unless the caller asks for "canary2".
fixture::ModelSpec base_spec(const std::string& format = "canary") {
    canary_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.format = format;
    return canary_fixture::make_canary_file(o);
}

// Makes a table row that overwrites a single key of the base description. A wrong type is covered
// by key_retyped instead; the values passed here have the right type and fail on their content.
Refusal with(const std::string& what, const std::string& key, fixture::Value value, auralis_status status,
             const std::string& log) {
    // The lambda captures key and value by copy because it runs later, inside the refusal runner,
    // when the reference parameters of this call may already refer to destroyed temporaries.
    return {what, [key, value](fixture::ModelSpec& s) { s.set(key, value); }, status, log};
}

// Each row pairs a change to the base description with the status and log text expected of the
// load. The first row changes nothing and must load; without it, a broken base file could make the
// refusals below it pass for the wrong reason.
TEST(CanaryLoad, FailureTable) {
    const std::string dec = "stt.canary.decoder.", sp = "stt.canary.special.", fe = "stt.frontend.";
    // The valid token ids are 0 to v - 1, so the rows probe the edges: an id of v is the first one
    // out of range, a declared vocabulary of v + 1 disagrees with the tokenizer by one, and an
    // embedding of v - 1 rows is one short.
    const int64_t v = int64_t(canary_fixture::vocabulary().size());
    // Optional keys have two outcomes: translate_id may be absent and the file loads, while
    // nopnc_id present with the wrong type is refused. Some rows rest on arithmetic: 16 is not a
    // multiple of 3 heads, and 400 lies between the powers 256 and 512. A decoder width of 24
    // against the encoder's 16 is refused only because the file has no projection to join them.
    const std::vector<Refusal> rows{
        {"the base file", nullptr, kOk, ""},
        fixture::key_removed("stt.canary.encoder.d_ff", kRefused,
                             "canary: required KV \"stt.canary.encoder.d_ff\" missing or wrong type"),
        fixture::key_retyped(dec + "activation", uint32_t(1), kRefused, "\"stt.canary.decoder.activation\""),
        fixture::key_retyped(dec + "encoder_decoder_proj", std::string("yes"), kRefused,
                             "canary: optional KV \"stt.canary.decoder.encoder_decoder_proj\" has wrong type"),
        fixture::key_removed(sp + "pad_id", kRefused,
                             "canary: required KV \"stt.canary.special.pad_id\" missing or wrong type"),
        fixture::key_retyped(sp + "endoftext_id", std::string("2"), kRefused,
                             "canary: required KV \"stt.canary.special.endoftext_id\" missing or wrong type"),
        fixture::key_retyped(sp + "nopnc_id", std::string("2"), kRefused,
                             "canary: optional KV \"stt.canary.special.nopnc_id\" has wrong type"),
        fixture::key_removed(sp + "translate_id", kOk, ""),
        fixture::key_retyped(sp + "lang.fr_id", std::string("x"), kRefused,
                             "canary: required KV \"stt.canary.special.lang.fr_id\" missing or wrong type"),
        fixture::key_retyped("stt.translation.pairs", uint32_t(3), kRefused, ""),
        with("a special id past the vocabulary", sp + "pnc_id", uint32_t(v), kRefused, "stt.canary.special.pnc_id"),
        with("a language id past the vocabulary", sp + "lang.de_id", uint32_t(100000), kRefused,
             "stt.canary.special.lang.de_id"),
        with("no encoder layers", "stt.canary.encoder.n_layers", uint32_t(0), kRefused,
             "canary: stt.canary.encoder.n_layers is 0; a count must be within [1, 65536]"),
        with("heads do not divide", dec + "n_heads", uint32_t(3), kRefused,
             "canary: decoder d_model (16) not divisible by n_heads (3)"),
        with("gelu", dec + "activation", std::string("gelu"), kRefused, "canary: unsupported decoder activation"),
        with("fbank", fe + "type", std::string("fbank"), kRefused, "canary: unsupported frontend type \"fbank\""),
        with("hamming", fe + "window", std::string("hamming"), kRefused, "canary: unsupported frontend window"),
        with("global", fe + "normalize", std::string("global"), kRefused, "canary: unsupported frontend normalize"),
        with("a transform of 400", fe + "n_fft", uint32_t(400), kRefused,
             "canary: frontend n_fft (400) must be a power of 2"),
        with("edge padding", fe + "pad_mode", std::string("edge"), kRefused, "canary: unsupported frontend pad_mode"),
        with("a third format", "stt.canary.tokenizer.prompt_format", std::string("canary3"), kRefused,
             "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"),
        with("a vocabulary size the tokenizer does not have", dec + "vocab_size", uint32_t(v + 1), kRefused,
             "canary: tokenizer vocab"),
        with("widths apart without the projection", dec + "d_model", uint32_t(24), kRefused,
             "canary: encoder d_model (16) != decoder d_model (24) without encoder_decoder_proj"),
        {"no end-of-stream token anywhere",
         [](fixture::ModelSpec& s) {
             // Both keys have to go. With only the tokenizer's key erased, the loader takes the
             // endoftext id as end-of-stream and the file still loads, as the last check in this
             // file shows.
             s.erase("tokenizer.ggml.eos_token_id");
             s.erase("stt.canary.special.endoftext_id");
         },
         kRefused, "stt.canary.special.endoftext_id"},
        fixture::tensor_removed("dec.embed.token.weight", kRefused,
                                "canary: missing tensor \"dec.embed.token.weight\""),
        fixture::tensor_reshaped("dec.embed.token.weight", {16, v - 1}, kRefused,
                                 "canary: dec.embed.token.weight shape [16," + std::to_string(v - 1) +
                                     "] expected [16," + std::to_string(v) + "]"),
        fixture::tensor_removed("dec.head.weight", kRefused, "canary: missing tensor \"dec.head.weight\""),
        fixture::tensor_retyped("dec.layer.0.norm2.bias", GGML_TYPE_F16, kRefused, "type mismatch"),
        fixture::tensor_removed("dec.layer.0.cross_attn.o.bias", kRefused, "dec.layer.0.cross_attn.o.bias"),
        with("the projection asked for but absent", dec + "encoder_decoder_proj", true, kRefused,
             "canary: missing tensor \"enc.proj.weight\""),
    };
    // ADD_FAILURE does not end the test, so one run reports every failing row.
    for (const std::string& failure : fixture::run_refusals(base_spec(), rows)) ADD_FAILURE() << failure;
}

// Holds one model at a time in a folder of its own. A pointer returned by load() is valid only
// until the next load() or the end of the test, since both free the model behind it.
class CanaryLoaded : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("canary_load"); }
    // GoogleTest runs this even when an ASSERT ends the test body early, so the model and folder
    // are released on that path too.
    void TearDown() override {
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }
    // Writes the description to the same path each time and loads it through the public API. The
    // status is checked with EXPECT because ASSERT can't be used in a function that returns a
    // value, so a failed load still reaches the return and callers have to allow for a null
    // pointer.
    const auralis::CanaryModel* load(const fixture::ModelSpec& description) {
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        auralis_model_free(model_);
        // Cleared before the load so that a load which fails without setting the pointer can't
        // leave the freed model here for TearDown to free again.
        model_ = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        // The downcast is unchecked. It holds because the descriptions passed in all come from
        // base_spec(), which writes a Canary file.
        return static_cast<const auralis::CanaryModel*>(model_);
    }
    std::string folder_;
    auralis_model* model_ = nullptr;
};

TEST_F(CanaryLoaded, CapabilitiesAndLanguageTable) {
    fixture::ModelSpec description = base_spec();
    // This list disagrees with the expected table on purpose: it leaves out en and names es, yet
    // the table must come out as en, de, fr. The table is therefore not a copy of
    // general.languages.
    description.set("general.languages", std::vector<std::string>{"de", "fr", "es"});
    const auralis::CanaryModel* m = load(description);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "canary");
    EXPECT_TRUE(m->caps.translate);
    EXPECT_EQ(m->caps.max_audio_ms, 5120);
    // The whole mask is compared rather than single bits, so a feature newly set for this format
    // fails here.
    EXPECT_EQ(m->features, uint64_t(AURALIS_FEATURE_PNC | 0x8));  // the first format takes no prefix
    EXPECT_EQ(m->hparams.lang_list, (std::vector<std::string>{"en", "de", "fr"}));
    // lang_ids runs parallel to lang_list: index 2 is "fr" in the list above and its token id
    // here.
    EXPECT_EQ(m->hparams.lang_ids[2], canary_fixture::token_id("<|fr|>"));
    EXPECT_EQ(m->hp.eos_id, canary_fixture::kEos);
    // Encoder and decoder are both 16 wide in this file, so it needs no projection and the weight
    // stays null.
    EXPECT_EQ(m->weights.proj_weight, nullptr);
    EXPECT_NE(m->weights.head_weight, nullptr);
    EXPECT_NE(m->weights.blocks[0].linear_q_bias, nullptr);  // no query-bias fusion
}

TEST_F(CanaryLoaded, PrefixFeatureFollowsTheFormatAndTheSubTokenizers) {
    fixture::ModelSpec second = base_spec("canary2");
    EXPECT_NE(load(second)->features & AURALIS_FEATURE_TRANSCRIPT_PREFIX, 0u);
    // One offset is too few for the file's sub-tokenizers. The load still succeeds, but the
    // language codes are dropped and the prefix feature goes with them.
    second.set("stt.canary.tokenizer.lang_offsets", std::vector<int32_t>{0});
    const auralis::CanaryModel* short_table = load(second);
    ASSERT_NE(short_table, nullptr);
    EXPECT_EQ(short_table->features & AURALIS_FEATURE_TRANSCRIPT_PREFIX, 0u);
    EXPECT_TRUE(short_table->hparams.lang_codes.empty());
    // The short offset table is still in this description, so only the single_sp flag can bring
    // the feature back.
    second.set("stt.canary.tokenizer.single_sp", true);
    EXPECT_NE(load(second)->features & AURALIS_FEATURE_TRANSCRIPT_PREFIX, 0u);
    fixture::ModelSpec no_eos = base_spec();
    no_eos.erase("tokenizer.ggml.eos_token_id");
    EXPECT_EQ(load(no_eos)->hp.eos_id, canary_fixture::token_id("<|endoftext|>"));
}

}  // namespace
