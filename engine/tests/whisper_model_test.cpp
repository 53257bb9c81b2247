// Loading Whisper GGUF files: every key and tensor refused with its status
// and message, the checks on values, the ids the decoder can be fed, the
// language table, and what an accepted file becomes (hyper-parameters,
// capabilities, variant, tokenizer, front end, sessions).
#include "arch/whisper/whisper_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "log_capture.h"
#include "refusal_runner.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace {

using auralis::whisper::WhisperModel;
using fixture::ModelSpec;
using fixture::Refusal;

constexpr auralis_status kOk = AURALIS_STATUS_OK;
constexpr auralis_status kRefused = AURALIS_STATUS_GGUF_LOAD_ERROR;

using whisper_loading::ModelPtr;
using whisper_loading::whisper;

// A small model with a short token list: the refusal rows write and load
// it many times.
whisper_fixture::Options compact_options() {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 8;
    o.ffn = 16;
    o.compact_vocabulary = true;
    return o;
}

whisper_fixture::Options small_options() { return whisper_fixture::tiny_options(); }

class WhisperModelTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("whisper_model"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    auralis_status load(const ModelSpec& description, ModelPtr* out = nullptr) {
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        description.write(path);
        return whisper_loading::load(path, AURALIS_BACKEND_CPU, out);
    }

    std::string folder_;
    int count_ = 0;
};

// What removing each key of the fixture does; every refusal names the key.
const std::map<std::string, auralis_status>& removal_rules() {
    static const std::map<std::string, auralis_status> rules = [] {
        std::map<std::string, auralis_status> r;
        for (const char* key : {"general.architecture",
                                "stt.whisper.encoder.n_layers",
                                "stt.whisper.encoder.d_model",
                                "stt.whisper.encoder.n_heads",
                                "stt.whisper.encoder.ffn_dim",
                                "stt.whisper.encoder.num_mel_bins",
                                "stt.whisper.encoder.max_source_positions",
                                "stt.whisper.encoder.activation",
                                "stt.whisper.decoder.n_layers",
                                "stt.whisper.decoder.d_model",
                                "stt.whisper.decoder.n_heads",
                                "stt.whisper.decoder.ffn_dim",
                                "stt.whisper.decoder.max_target_positions",
                                "stt.whisper.decoder.vocab_size",
                                "stt.whisper.decoder.activation",
                                "stt.whisper.decoder_start_token_id",
                                "stt.whisper.no_timestamps_token_id",
                                "stt.frontend.type",
                                "stt.frontend.num_mels",
                                "stt.frontend.sample_rate",
                                "stt.frontend.n_fft",
                                "stt.frontend.win_length",
                                "stt.frontend.hop_length",
                                "stt.frontend.window",
                                "stt.frontend.normalize",
                                "tokenizer.ggml.model",
                                "tokenizer.ggml.tokens"}) {
            r[key] = kRefused;
        }
        for (const char* key :
             {"stt.whisper.sot_token_id", "stt.whisper.transcribe_token_id", "stt.whisper.translate_token_id",
              "stt.whisper.prev_sot_token_id", "stt.whisper.suppress_tokens", "stt.whisper.begin_suppress_tokens",
              "stt.frontend.n_samples", "stt.capability.lang_detect", "stt.capability.translate",
              "stt.capability.timestamps", "general.languages", "tokenizer.ggml.pre", "tokenizer.ggml.token_type",
              "tokenizer.ggml.merges", "tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id"}) {
            r[key] = kOk;
        }
        // The default window of 3000 frames is past the fixture's positions.
        r["stt.frontend.nb_max_frames"] = kRefused;
        return r;
    }();
    return rules;
}

TEST(WhisperRefusals, EveryKeyRemovedOrRetyped) {
    const ModelSpec base = whisper_fixture::gguf_spec(compact_options());
    std::vector<Refusal> rows{{"the base file", nullptr, kOk, ""}};
    for (const auto& [key, value] : base.keys) {
        const auto rule = removal_rules().find(key);
        ASSERT_NE(rule, removal_rules().end()) << "the fixture has a key without a rule here: " << key;
        rows.push_back(fixture::key_removed(key, rule->second, rule->second == kOk ? "" : key));
        rows.push_back(fixture::key_retyped(key, fixture::other_type(value), kRefused, key));
    }
    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

// Every catalog tensor removed, and one tensor of each type class retyped,
// reshaped and given a rank too high.
TEST(WhisperRefusals, EveryTensorRemovedAndEachClassMistypedOrMisshaped) {
    const ModelSpec base = whisper_fixture::gguf_spec(compact_options());
    std::vector<Refusal> rows;
    for (const fixture::TensorSpec& t : base.tensors) {
        rows.push_back(fixture::tensor_removed(t.name, kRefused, "whisper: missing tensor \"" + t.name + "\""));
    }
    const struct {
        const char* name;
        ggml_type wrong;
        const char* accepted;
    } classes[] = {
        {"enc.pos_emb.weight", GGML_TYPE_F16, "{f32}"},
        {"enc.conv.1.weight", GGML_TYPE_BF16, "{f32,f16}"},
        {"enc.blocks.0.attn.q.weight", GGML_TYPE_I32, "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}"},
        {"dec.blocks.0.cross_attn.v.bias", GGML_TYPE_F16, "{f32}"},
        {"dec.token_embd.weight", GGML_TYPE_I32, "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}"},
    };
    for (const auto& c : classes) {
        const std::string name = c.name;
        std::vector<int64_t> shape = base.tensor(name)->shape;
        rows.push_back(fixture::tensor_retyped(
            name, c.wrong, kRefused, "whisper: tensor \"" + name + "\" type mismatch: expected one of " + c.accepted));
        std::vector<int64_t> wider = shape;
        wider[0] += 1;
        rows.push_back(fixture::tensor_reshaped(name, wider, kRefused,
                                                "whisper: tensor \"" + name + "\" shape mismatch: expected ne[0]="));
        std::vector<int64_t> deeper = shape;
        deeper.push_back(2);
        rows.push_back(fixture::tensor_reshaped(name, deeper, kRefused,
                                                "whisper: tensor \"" + name + "\" has unexpected non-1 ne[" +
                                                    std::to_string(shape.size()) + "]=2 (rank too high)"));
    }
    for (const std::string& failure : fixture::run_refusals(base, rows)) ADD_FAILURE() << failure;
}

struct ValueCase {
    const char* what;
    std::function<void(ModelSpec&)> change;
    const char* message;  // the whole log line
};

TEST_F(WhisperModelTest, RefusesEachCheckedValueWithItsLine) {
    using V = fixture::Value;
    auto set = [](const char* key, V value) { return [=](ModelSpec& s) { s.set(key, value); }; };
    const ValueCase cases[] = {
        {"no encoder layers", set("stt.whisper.encoder.n_layers", uint32_t(0)),
         "whisper: stt.whisper.encoder.n_layers is 0; a count must be within [1, 65536]"},
        {"encoder heads", set("stt.whisper.encoder.n_heads", uint32_t(3)),
         "whisper: encoder d_model (8) not divisible by n_heads (3)"},
        {"no vocabulary", set("stt.whisper.decoder.vocab_size", uint32_t(0)),
         "whisper: stt.whisper.decoder.vocab_size is 0; a size must be within [1, 16777216]"},
        {"decoder heads", set("stt.whisper.decoder.n_heads", uint32_t(3)),
         "whisper: decoder d_model (8) not divisible by n_heads (3)"},
        {"unequal widths", set("stt.whisper.decoder.d_model", uint32_t(16)),
         "whisper: encoder d_model (8) != decoder d_model (16); cross-attention would mismatch"},
        {"activation", set("stt.whisper.decoder.activation", std::string("relu")),
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied head", set("stt.whisper.decoder.tie_word_embeddings", false),
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
         "the catalog)"},
        {"scaled embedding", set("stt.whisper.decoder.scale_embedding", true),
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
         "sqrt(d_model) embed scale)"},
        {"no hop", set("stt.frontend.hop_length", uint32_t(0)),
         "whisper: stt.frontend.hop_length is 0; a hop must be within [1, 65536]"},
        {"short window", set("stt.frontend.n_fft", uint32_t(512)),
         "whisper: frontend win_length (400) != n_fft (512); only full-length window is supported"},
        {"band count", set("stt.frontend.num_mels", uint32_t(128)),
         "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        {"front-end type", set("stt.frontend.type", std::string("stft")),
         "whisper: unsupported frontend type \"stft\" (only \"mel\")"},
        {"window", set("stt.frontend.window", std::string("hamming")),
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"normalisation", set("stt.frontend.normalize", std::string("per_feature")),
         "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        {"mel norm", set("stt.frontend.mel_norm", std::string("htk")),
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"padding", set("stt.frontend.pad_mode", std::string("constant")),
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"not centred", set("stt.frontend.center", false), "whisper: non-centered STFT is not supported"},
        {"dither", set("stt.frontend.dither", 0.5f),
         "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        {"dither NaN", set("stt.frontend.dither", std::numeric_limits<float>::quiet_NaN()),
         "whisper: stt.frontend.dither is nan; a real must be finite"},
        {"signed sot", set("stt.whisper.sot_token_id", int32_t(50258)),
         "whisper: optional KV \"stt.whisper.sot_token_id\" has wrong type"},
        {"f_max as integer", set("stt.frontend.f_max", uint32_t(8000)),
         "whisper: optional KV \"stt.frontend.f_max\" has wrong type"},
        {"missing language token", set("general.languages", std::vector<std::string>{"en", "xx"}),
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        {"a window past the positions", set("stt.frontend.nb_max_frames", uint32_t(202)),
         "whisper: stt.frontend.nb_max_frames=202 does not fit the encoder, which takes an even count of at most "
         "twice stt.whisper.encoder.max_source_positions=100 frames"},
        {"an odd window", set("stt.frontend.nb_max_frames", uint32_t(199)),
         "whisper: stt.frontend.nb_max_frames=199 does not fit the encoder"},
        {"filterbank miscounted",
         [](ModelSpec& s) {
             s.replace_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, 79});
         },
         "frontend.mel_filterbank"},
    };
    const ModelSpec base = whisper_fixture::gguf_spec(compact_options());
    for (const ValueCase& c : cases) {
        ModelSpec description = base;
        c.change(description);
        log_capture::LogCapture log;
        EXPECT_EQ(load(description), kRefused) << c.what;
        EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what << "\n" << log.all();
    }
}

// A fed id past the token table would abort the process in the decoder.
TEST_F(WhisperModelTest, RefusesEveryFedIdOutsideTheVocabulary) {
    const ModelSpec base = whisper_fixture::gguf_spec(compact_options());
    const uint32_t past = 51865;
    const char* keys[] = {"stt.whisper.decoder_start_token_id", "stt.whisper.sot_token_id",
                          "stt.whisper.no_timestamps_token_id", "tokenizer.ggml.eos_token_id",
                          "stt.whisper.transcribe_token_id",    "stt.whisper.translate_token_id",
                          "stt.whisper.prev_sot_token_id"};
    for (const char* key : keys) {
        ModelSpec description = base;
        description.set(key, past);
        log_capture::LogCapture log;
        EXPECT_EQ(load(description), kRefused) << key;
        EXPECT_TRUE(log.has(auralis::kLogError, std::string("whisper: ") + key +
                                                    " (51865) is not below "
                                                    "stt.whisper.decoder.vocab_size (51865)"))
            << key << "\n"
            << log.all();
    }
    // Without an end-of-text id the run decodes towards 50257, which a
    // vocabulary that small does not hold.
    ModelSpec small = base;
    small.erase("tokenizer.ggml.eos_token_id");
    small.set("stt.whisper.decoder.vocab_size", uint32_t(50257));
    small.replace_tensor("dec.token_embd.weight", GGML_TYPE_F32, {8, 50257});
    for (const char* key :
         {"stt.whisper.decoder_start_token_id", "stt.whisper.sot_token_id", "stt.whisper.no_timestamps_token_id",
          "stt.whisper.transcribe_token_id", "stt.whisper.translate_token_id", "stt.whisper.prev_sot_token_id"}) {
        small.set(key, uint32_t(3));
    }
    log_capture::LogCapture log;
    EXPECT_EQ(load(small), kRefused);
    EXPECT_TRUE(log.has("whisper: tokenizer.ggml.eos_token_id (50257) is not below")) << log.all();
}

// A short clip is padded to the window and then analysed whole: without
// stt.frontend.n_samples the window is the samples its frames hop over, not
// thirty seconds whose features the run would compute only to refuse them.
TEST_F(WhisperModelTest, WithoutASampleCountTheWindowIsWhatItsFramesHopOver) {
    const ModelSpec base = whisper_fixture::gguf_spec(compact_options());
    ModelSpec erased = base, zero = base;
    erased.erase("stt.frontend.n_samples");
    zero.set("stt.frontend.n_samples", uint32_t(0));
    for (const ModelSpec* description : {&erased, &zero}) {
        ModelPtr model(nullptr, auralis_model_free);
        ASSERT_EQ(load(*description, &model), kOk);
        EXPECT_EQ(auralis::whisper::whisper_window_samples(whisper(model).hparams), 200 * 160);
    }
}

// A language token past the decoder's vocabulary, in the full token layout.
TEST_F(WhisperModelTest, LanguageTokensOfTheFullLayout) {
    const ModelSpec base = whisper_fixture::gguf_spec(small_options());
    ModelSpec language = base;
    std::vector<std::string> tokens = std::get<std::vector<std::string>>(*base.value("tokenizer.ggml.tokens"));
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*base.value("tokenizer.ggml.token_type"));
    tokens.push_back("<|xx|>");
    types.push_back(3);
    language.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.token_type", types);
    language.set("general.languages", std::vector<std::string>{"en", "xx"});
    log_capture::LogCapture log;
    EXPECT_EQ(load(language), kRefused);
    EXPECT_TRUE(log.has("whisper: general.languages: the token '<|xx|>' (51865) is not below")) << log.all();
}

TEST_F(WhisperModelTest, AcceptedFileBecomesTheModelItDescribes) {
    const whisper_fixture::Description d = whisper_fixture::describe(small_options());
    ModelPtr model(nullptr, auralis_model_free);
    ASSERT_EQ(load(whisper_fixture::gguf_spec(d), &model), kOk);
    const WhisperModel& m = whisper(model);
    const auto& h = m.hparams;
    EXPECT_EQ(h.enc_n_layers, 1);
    EXPECT_EQ(h.enc_d_model, 8);
    EXPECT_EQ(h.enc_ffn_dim, 16);
    EXPECT_EQ(h.enc_max_source_positions, 100);
    EXPECT_EQ(h.dec_max_target_positions, 448);
    EXPECT_EQ(h.dec_vocab_size, 51865);
    EXPECT_EQ(h.decoder_start_token_id, 50258);
    EXPECT_EQ(h.sot_token_id, 50258);
    EXPECT_EQ(h.no_timestamps_token_id, 50363);
    EXPECT_EQ(h.transcribe_token_id, 50359);
    EXPECT_EQ(h.translate_token_id, 50358);
    EXPECT_EQ(h.prev_sot_token_id, 50361);
    EXPECT_EQ(h.suppress_tokens, d.suppress_tokens);
    EXPECT_EQ(h.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
    EXPECT_EQ(h.fe_f_max, 8000.0f);
    EXPECT_EQ(h.fe_pad_mode, "reflect");
    EXPECT_EQ(h.fe_mel_norm, "slaney");
    EXPECT_EQ(h.fe_n_samples, 32000);
    EXPECT_EQ(h.fe_nb_max_frames, 200);
    EXPECT_EQ(h.fe_chunk_length, 0);
    EXPECT_TRUE(h.cap_timestamps);

    EXPECT_EQ(m.variant, "whisper");
    EXPECT_EQ(m.backend_name, "CPU");
    EXPECT_EQ(m.features & 0x58F, 0x58Fu);
    EXPECT_GT(m.load_us, 0);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, AURALIS_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.language_names, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(m.language_token_ids, (std::vector<int32_t>{50259, 50261, 50265}));
    ASSERT_EQ(m.caps.n_languages, 3);
    EXPECT_STREQ(m.caps.languages[2], "fr");
    EXPECT_EQ(m.roles, uint32_t(AURALIS_ROLE_ASR));

    EXPECT_EQ(m.vocabulary.pretokenizer_name, "gpt2");
    EXPECT_EQ(m.vocabulary.token_id("<|notimestamps|>"), 50363);
    std::vector<int32_t> ids;
    ASSERT_EQ(m.vocabulary.encode(" hello world", ids), kOk);
    EXPECT_EQ(m.vocabulary.decode(ids.data(), int64_t(ids.size())), " hello world");
    EXPECT_EQ(ids.size(), 2u);

    ASSERT_NE(m.frontend, nullptr);
    EXPECT_EQ(m.frontend->config.normalize, "per_utterance");
    EXPECT_EQ(m.frontend->config.n_fft, 400);
    EXPECT_EQ(m.frontend->filterbank, d.weight("frontend.mel_filterbank").values);
    ASSERT_EQ(m.weights.enc_blocks.size(), 1u);
    ASSERT_EQ(m.weights.dec_blocks.size(), 1u);
    EXPECT_STREQ(ggml_get_name(m.weights.dec_blocks[0].ffn_fc2_b), "dec.blocks.0.ffn.fc2.bias");
}

// The Part's edge cases of an accepted file, one change each.
TEST_F(WhisperModelTest, DefaultsOfOptionalKeys) {
    const ModelSpec base = whisper_fixture::gguf_spec(small_options());
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> change;
        std::function<void(const WhisperModel&)> check;
    };
    const Case cases[] = {
        {"no sot", [](ModelSpec& s) { s.erase("stt.whisper.sot_token_id"); },
         [](const WhisperModel& m) { EXPECT_EQ(m.hparams.sot_token_id, m.hparams.decoder_start_token_id); }},
        {"no pre-tokenizer", [](ModelSpec& s) { s.erase("tokenizer.ggml.pre"); },
         [](const WhisperModel& m) { EXPECT_EQ(m.vocabulary.pretokenizer_name, "gpt2"); }},
        {"other pre-tokenizer", [](ModelSpec& s) { s.set("tokenizer.ggml.pre", std::string("llama3")); },
         [](const WhisperModel& m) { EXPECT_EQ(m.vocabulary.pretokenizer_name, "gpt2"); }},
        {"dither zero", [](ModelSpec& s) { s.set("stt.frontend.dither", 0.0f); },
         [](const WhisperModel& m) { EXPECT_EQ(m.hparams.fe_dither, 0.0f); }},
        {"variant", [](ModelSpec& s) { s.set("stt.variant", std::string("whisper-small")); },
         [](const WhisperModel& m) { EXPECT_EQ(m.variant, "whisper-small"); }},
        {"empty variant", [](ModelSpec& s) { s.set("stt.variant", std::string()); },
         [](const WhisperModel& m) { EXPECT_EQ(m.variant, "whisper"); }},
        {"no languages", [](ModelSpec& s) { s.erase("general.languages"); },
         [](const WhisperModel& m) {
             EXPECT_TRUE(m.language_names.empty());
             EXPECT_TRUE(m.language_token_ids.empty());
         }},
        {"an empty language entry",
         [](ModelSpec& s) {
             s.set("general.languages", std::vector<std::string>{"en", "", "de"});
         },
         [](const WhisperModel& m) {
             EXPECT_EQ(m.language_names, (std::vector<std::string>{"en", "de"}));
             EXPECT_EQ(m.language_token_ids, (std::vector<int32_t>{50259, 50261}));
         }},
        {"no detection: no lookups",
         [](ModelSpec& s) {
             s.set("stt.capability.lang_detect", false);
             s.set("general.languages", std::vector<std::string>{"en", "xx"});
         },
         [](const WhisperModel& m) {
             EXPECT_FALSE(m.caps.lang_detect);
             EXPECT_EQ(m.language_names, (std::vector<std::string>{"en", "xx"}));
             EXPECT_TRUE(m.language_token_ids.empty());
         }},
    };
    for (const Case& c : cases) {
        ModelSpec description = base;
        c.change(description);
        ModelPtr model(nullptr, auralis_model_free);
        log_capture::LogCapture log;
        ASSERT_EQ(load(description, &model), kOk) << c.what << "\n" << log.all();
        c.check(whisper(model));
    }
}

// A Q8_0 matrix loads; a Q8_0 convolution kernel is refused listing only the
// two kernel types; "hann" gives the same front end as "hann_periodic",
// because the window comes from the file's tensor.
TEST_F(WhisperModelTest, StorageTypesAndWindowNames) {
    whisper_fixture::Options o = small_options();
    o.d_model = 32;
    o.ffn = 64;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    const ModelSpec quantised = whisper_fixture::gguf_spec(o);
    ModelPtr periodic(nullptr, auralis_model_free);
    ASSERT_EQ(load(quantised, &periodic), kOk);
    EXPECT_EQ(whisper(periodic).weights.enc_blocks[0].attn_q_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(whisper(periodic).weights.enc_conv0_w->type, GGML_TYPE_F16);

    ModelSpec hann = quantised;
    hann.set("stt.frontend.window", std::string("hann"));
    ModelPtr symmetric_name(nullptr, auralis_model_free);
    ASSERT_EQ(load(hann, &symmetric_name), kOk);
    EXPECT_EQ(whisper(symmetric_name).frontend->analysis_window, whisper(periodic).frontend->analysis_window);

    // A Q8_0 row holds a multiple of 32 values, so the kernel is stored
    // 32 taps wide: the type is refused before the shape.
    ModelSpec conv = quantised;
    conv.replace_tensor("enc.conv.0.weight", GGML_TYPE_Q8_0, {32, 80, 32});
    log_capture::LogCapture log;
    EXPECT_EQ(load(conv), kRefused);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "whisper: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"))
        << log.all();
}

TEST_F(WhisperModelTest, SessionsOpenOnlyOnWhisperModels) {
    ModelPtr model(nullptr, auralis_model_free);
    ASSERT_EQ(load(whisper_fixture::gguf_spec(small_options()), &model), kOk);
    auralis_session_params params;
    auralis_session_params_init(&params);
    params.n_threads = 2;
    params.kv_type = AURALIS_KV_F16;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model.get(), &params, &session), kOk);
    const auto* whisper_session = static_cast<const auralis::whisper::WhisperSession*>(session);
    EXPECT_EQ(whisper_session->n_threads, 2);
    EXPECT_EQ(whisper_session->kv_type, AURALIS_KV_F16);
    EXPECT_TRUE(whisper_session->enc_flash);
    EXPECT_TRUE(whisper_session->dec_flash);
    auralis_session_free(session);

    auralis_model other;
    auralis_session* refused = nullptr;
    EXPECT_EQ(auralis::whisper::whisper_init_context(&other, &params, &refused), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused, nullptr);
}

TEST_F(WhisperModelTest, FlashSwitchesChooseTheSessionsAttention) {
    ModelPtr model(nullptr, auralis_model_free);
    ASSERT_EQ(load(whisper_fixture::gguf_spec(small_options()), &model), kOk);
    const std::optional<std::string> on = "1", off = "0", unset;
    const struct {
        std::optional<std::string> no_flash;
        std::optional<std::string> force_flash;
        bool flash;
    } cases[] = {{on, unset, false}, {on, on, true}, {unset, on, true}, {off, unset, true}};
    for (const auto& c : cases) {
        log_capture::ScopedEnv no_flash("AURALIS_NO_FLASH", c.no_flash);
        log_capture::ScopedEnv force_flash("AURALIS_FORCE_FLASH", c.force_flash);
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(model.get(), nullptr, &session), kOk);
        const auto* s = static_cast<const auralis::whisper::WhisperSession*>(session);
        EXPECT_EQ(s->enc_flash, c.flash);
        EXPECT_EQ(s->dec_flash, c.flash);
        auralis_session_free(session);
    }
}

}  // namespace
