// Tiny Qwen3-ASR model files for tests, benchmarks and fuzz seeds, described
// as a model description (which a test may change) and then written with the
// fixture writer.
//
// The vocabulary is the tiny byte-level BPE (fixture/tiny_tokenizers.h) plus
// the ChatML words "system", "user", "assistant", the marker "<asr_text>",
// the three audio tokens, and merges that make "language", " English" and
// " hi" one token each. <|im_end|> is end-of-stream.
//
// The forced-output variant is the decoder's of audio_llm_fixture.h.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio_llm_fixture.h"
#include "auralis.h"
#include "gguf_fixture.h"
#include "model_spec.h"
#include "tiny_tokenizers.h"

namespace qwen3_asr_fixture {

struct Geometry : audio_llm_fixture::DecoderSizes {
    int64_t enc_width = 16;
    int64_t enc_heads = 2;
    int64_t enc_ffn = 32;
    int64_t channels = 4;
    int64_t mels = 16;
    int64_t window = 50;
    int64_t enc_layers = 2;
    int64_t heads = 2;  // the decoder's query heads
    int64_t positions = 1304;
    std::vector<uint32_t> mrope{2, 1, 1};
    std::string hidden_act = "silu";
    ggml_type matrix_type = GGML_TYPE_F32;  // where the row length allows it
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 7;
};

inline Geometry long_context() {
    Geometry g;
    g.positions = 8192;
    return g;
}

// The tokens the fixture adds after the tiny byte-level vocabulary, with the
// merges (left, right) that make the three words.
inline const std::vector<std::pair<std::string, std::string>>& extra_merges() {
    static const std::vector<std::pair<std::string, std::string>> merges = [] {
        std::vector<std::pair<std::string, std::string>> m;
        const auto chain = [&m](const std::string& word) {
            for (size_t n = 2; n <= word.size(); ++n) m.emplace_back(word.substr(0, n - 1), word.substr(n - 1, 1));
        };
        chain("language");
        chain(" English");
        m.emplace_back(" h", "i");
        return m;
    }();
    return merges;
}

inline const std::vector<std::string>& extra_words() {
    static const std::vector<std::string> words{"system",          "user",          "assistant",    "<asr_text>",
                                                "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"};
    return words;
}

inline std::vector<std::string> tokens() {
    std::vector<std::string> t = audio_llm_fixture::byte_bpe_tokens_and(extra_words());
    for (const auto& [left, right] : extra_merges()) t.push_back(fixture::byte_symbols(left + right));
    return t;
}

inline int32_t id_of(const std::string& text) { return audio_llm_fixture::index_of(tokens(), text); }

// The id of a word written with the byte table (" hi" is "Ġhi").
inline int32_t word_id(const std::string& bytes) { return id_of(fixture::byte_symbols(bytes)); }

inline int32_t eos_id() { return id_of("<|im_end|>"); }
inline int32_t nl_id() { return word_id("\n"); }
inline int32_t marker_id() { return id_of("<asr_text>"); }

// The vocabulary size of a geometry.
inline int64_t vocab_size(const Geometry& g) { return std::max<int64_t>(int64_t(tokens().size()), g.vocab); }

inline void add_vocabulary(fixture::ModelSpec& s, const Geometry& g) {
    fixture::add_byte_bpe_vocabulary(s);
    std::vector<std::string> all = tokens();
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    std::vector<std::string> merges = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.merges"));
    for (const std::string& w : extra_words()) types.push_back(w[0] == '<' ? 3 : 1);
    for (const auto& [left, right] : extra_merges()) {
        types.push_back(1);
        merges.push_back(fixture::byte_symbols(left) + " " + fixture::byte_symbols(right));
    }
    audio_llm_fixture::pad_vocabulary(all, types, vocab_size(g));
    s.set("tokenizer.ggml.tokens", all).set("tokenizer.ggml.token_type", types).set("tokenizer.ggml.merges", merges);
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const auto key = [&s](const std::string& name, fixture::Value v) { s.set("stt.qwen3_asr." + name, std::move(v)); };
    s.set("general.architecture", std::string("qwen3_asr"));
    key("encoder.n_layers", u32(g.enc_layers));
    key("encoder.d_model", u32(g.enc_width));
    key("encoder.n_heads", u32(g.enc_heads));
    key("encoder.ffn_dim", u32(g.enc_ffn));
    key("encoder.num_mel_bins", u32(g.mels));
    key("encoder.downsample_hidden", u32(g.channels));
    key("encoder.output_dim", u32(g.hidden));
    key("encoder.max_source_positions", uint32_t{1500});
    key("encoder.n_window", u32(g.window));
    key("encoder.n_window_infer", uint32_t{400});
    key("encoder.conv_chunksize", uint32_t{500});
    key("encoder.activation", std::string("gelu"));
    key("decoder.n_layers", u32(g.dec_layers));
    key("decoder.hidden_size", u32(g.hidden));
    key("decoder.intermediate_size", u32(g.ffn));
    key("decoder.n_heads", u32(g.heads));
    key("decoder.n_kv_heads", u32(g.kv_heads));
    key("decoder.head_dim", u32(g.head_dim));
    key("decoder.hidden_act", g.hidden_act);
    key("decoder.rms_norm_eps", 1e-6f);
    key("decoder.rope_theta", 1000000.0f);
    key("decoder.rope_mrope_section_t", g.mrope[0]);
    key("decoder.rope_mrope_section_h", g.mrope[1]);
    key("decoder.rope_mrope_section_w", g.mrope[2]);
    key("decoder.max_position_embeddings", u32(g.positions));
    key("decoder.vocab_size", u32(vocab_size(g)));
    key("audio_token_id", uint32_t(id_of("<|audio_pad|>")));
    key("audio_start_token_id", uint32_t(id_of("<|audio_start|>")));
    key("audio_end_token_id", uint32_t(id_of("<|audio_end|>")));
    s.set("stt.frontend.type", std::string("mel"))
        .set("stt.frontend.num_mels", u32(g.mels))
        .set("stt.frontend.sample_rate", uint32_t{16000})
        .set("stt.frontend.n_fft", uint32_t{400})
        .set("stt.frontend.win_length", uint32_t{400})
        .set("stt.frontend.hop_length", uint32_t{160})
        .set("stt.frontend.window", std::string("hann_periodic"))
        .set("stt.frontend.normalize", std::string("per_feature"))
        .set("stt.frontend.dither", 0.0f)
        .set("stt.frontend.pre_emphasis", 0.0f)
        .set("stt.frontend.f_min", 0.0f)
        .set("stt.frontend.f_max", 8000.0f);
}

inline audio_llm_fixture::DecoderShape decoder_shape(const Geometry& g) {
    return audio_llm_fixture::decoder_shape("dec.blocks.", g, g.heads, vocab_size(g), g.matrix_type);
}

inline void add_tensors(fixture::ModelSpec& s, const Geometry& g) {
    uint32_t seed = g.seed;
    const auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        const bool fits = in % ggml_blck_size(g.matrix_type) == 0;
        s.add_tensor(name, fits ? g.matrix_type : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(in))));
    };
    const auto vec = [&](const std::string& name, int64_t n, float scale, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, scale, offset));
    };
    const int64_t c = g.channels, d = g.enc_width, f = (((g.mels + 1) / 2 + 1) / 2 + 1) / 2;
    s.add_tensor("enc.conv.0.weight", g.kernel_type, {3, 3, 1, c}, fixture::Fill::random(seed++, 0.5f));
    vec("enc.conv.0.bias", c, 0.1f, 0.0f);
    for (const char* n : {"enc.conv.1", "enc.conv.2"}) {
        s.add_tensor(std::string(n) + ".weight", g.kernel_type, {3, 3, c, c},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(9 * c))));
        vec(std::string(n) + ".bias", c, 0.1f, 0.0f);
    }
    matrix("enc.conv_out.weight", c * f, d);
    for (int64_t i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", d, 0.2f, 1.0f);
        vec(p + "norm_attn.bias", d, 0.1f, 0.0f);
        for (const char* m : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            matrix(p + m + ".weight", d, d);
            vec(p + m + ".bias", d, 0.1f, 0.0f);
        }
        vec(p + "norm_ffn.weight", d, 0.2f, 1.0f);
        vec(p + "norm_ffn.bias", d, 0.1f, 0.0f);
        matrix(p + "ffn.fc1.weight", d, g.enc_ffn);
        vec(p + "ffn.fc1.bias", g.enc_ffn, 0.1f, 0.0f);
        matrix(p + "ffn.fc2.weight", g.enc_ffn, d);
        vec(p + "ffn.fc2.bias", d, 0.1f, 0.0f);
    }
    vec("enc.ln_post.weight", d, 0.2f, 1.0f);
    vec("enc.ln_post.bias", d, 0.1f, 0.0f);
    matrix("enc.proj1.weight", d, d);
    vec("enc.proj1.bias", d, 0.1f, 0.0f);
    matrix("enc.proj2.weight", d, g.hidden);
    vec("enc.proj2.bias", g.hidden, 0.1f, 0.0f);
    add_decoder_tensors(s, decoder_shape(g), seed);
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    add_vocabulary(s, g);
    add_keys(s, g);
    add_tensors(s, g);
    return s;
}

using audio_llm_fixture::set_constant;
using audio_llm_fixture::set_values;

// The answer of a model left to name the language: "language English",
// the marker, " hi", end-of-stream.
inline std::map<int32_t, int32_t> hi_chain() {
    return audio_llm_fixture::answer_chain(
        nl_id(), {word_id("language"), word_id(" English"), marker_id(), word_id(" hi")}, eos_id());
}

// The same start, then " hi" and " hello" for ever.
inline std::map<int32_t, int32_t> cycling_chain() {
    std::map<int32_t, int32_t> next = hi_chain();
    next[word_id(" hi")] = word_id(" hello");
    next[word_id(" hello")] = word_id(" hi");
    return next;
}

// End-of-stream at once.
inline std::map<int32_t, int32_t> silent_chain() { return {{nl_id(), eos_id()}, {marker_id(), eos_id()}}; }

// The forced-output variant with the transitions `next` (at most `hidden`
// distinct tokens, at most `ffn` transitions).
inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Geometry& g = {}) {
    return audio_llm_fixture::forced(model_description(g), decoder_shape(g), g.seed, next);
}

// A model file loaded through the public API with one session.
class Loaded : public audio_llm_fixture::LoadedModel {
public:
    explicit Loaded(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU, int32_t n_ctx = 0,
                    int32_t threads = 1)
        : LoadedModel(description, "qwen3_asr", backend, n_ctx, threads) {}

    // A run with the language (or none); its status.
    auralis_status run(const std::vector<float>& samples, const char* language = nullptr) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.language = language;
        return LoadedModel::run(samples, rp);
    }
};

using audio_llm_fixture::clip;
using audio_llm_fixture::kNoVulkan;

}  // namespace qwen3_asr_fixture
