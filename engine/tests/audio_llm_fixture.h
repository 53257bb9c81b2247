// What the tiny audio-LLM model files of the tests share: the Qwen-style
// decoder's tensors under a layer prefix, the forced-output variant of that
// decoder, and a model file loaded through the public API with one session.
//
// The forced-output decoder makes the transcript known: every attention
// output projection is zero, so each position sees only its own token; the
// tokens of the chain have embeddings on distinct axes (every other token a
// small random one); the first layer's feed-forward adds ten times the
// embedding of next[t] to that of t and the others add nothing, so the tied
// head picks next[t].
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "auralis.h"
#include "forced_decoder_fixture.h"
#include "gguf_fixture.h"
#include "model_spec.h"
#include "tiny_tokenizers.h"

namespace audio_llm_fixture {

// The tiny byte-level vocabulary (tiny_tokenizers.h), then `words`.
inline std::vector<std::string> byte_bpe_tokens_and(const std::vector<std::string>& words) {
    std::vector<std::string> t = fixture::byte_bpe_tokens();
    t.insert(t.end(), words.begin(), words.end());
    return t;
}

// The id of `text` among `tokens`, -1 where it is not one.
inline int32_t index_of(const std::vector<std::string>& tokens, const std::string& text) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == text) return int32_t(i);
    }
    return -1;
}

// Pads a vocabulary and its token types to `size` with unused control
// tokens.
inline void pad_vocabulary(std::vector<std::string>& tokens, std::vector<int32_t>& types, int64_t size) {
    for (int64_t i = int64_t(tokens.size()); i < size; ++i) {
        tokens.push_back("<|unused_" + std::to_string(i) + "|>");
        types.push_back(3);
    }
}

// The transitions of a forced answer: from the prompt's last token `start`
// through `words`, then `last` after the final word (end-of-stream, or a
// word of the answer to make it repeat).
inline std::map<int32_t, int32_t> answer_chain(int32_t start, const std::vector<int32_t>& words, int32_t last) {
    std::map<int32_t, int32_t> next;
    int32_t from = start;
    for (int32_t word : words) {
        next[from] = word;
        from = word;
    }
    next[from] = last;
    return next;
}

// The id of a word of the tiny byte-level vocabulary, written with its
// byte table (" hello" is "Ġhello"); the same in every fixture's
// vocabulary, which begins with it.
inline int32_t byte_bpe_word_id(const std::string& bytes) {
    return index_of(fixture::byte_bpe_tokens(), fixture::byte_symbols(bytes));
}

// End-of-stream, <|im_end|>, and the prompt's last token, a line feed.
inline int32_t byte_bpe_eos_id() { return index_of(fixture::byte_bpe_tokens(), "<|im_end|>"); }
inline int32_t byte_bpe_nl_id() { return byte_bpe_word_id("\n"); }

// " hello world", then end-of-stream.
inline std::map<int32_t, int32_t> hello_chain() {
    return answer_chain(byte_bpe_nl_id(), {byte_bpe_word_id(" hello"), byte_bpe_word_id(" world")}, byte_bpe_eos_id());
}

// " hello world" for ever.
inline std::map<int32_t, int32_t> cycling_chain() {
    return answer_chain(byte_bpe_nl_id(), {byte_bpe_word_id(" hello"), byte_bpe_word_id(" world")},
                        byte_bpe_word_id(" hello"));
}

// End-of-stream at once.
inline std::map<int32_t, int32_t> silent_chain() { return {{byte_bpe_nl_id(), byte_bpe_eos_id()}}; }

// The decoder sizes every audio-LLM fixture's geometry starts from.
struct DecoderSizes {
    int64_t hidden = 16;
    int64_t dec_layers = 2;
    int64_t kv_heads = 1;
    int64_t head_dim = 8;
    int64_t ffn = 32;
    int64_t vocab = 0;  // 0: the fixture's own tokens; more: padded with unused control tokens
};

struct DecoderShape {
    std::string prefix;  // the layers' tensor prefix: "dec.layers."
    int64_t hidden = 16;
    int64_t layers = 2;
    int64_t heads = 2;
    int64_t kv_heads = 1;
    int64_t head_dim = 8;
    int64_t ffn = 32;
    int64_t vocab = 0;
    ggml_type matrix_type = GGML_TYPE_F32;  // where the row length allows it
};

// The decoder of `sizes` with `heads` query heads, its layers' tensors
// under `prefix`.
inline DecoderShape decoder_shape(const std::string& prefix, const DecoderSizes& sizes, int64_t heads, int64_t vocab,
                                  ggml_type matrix_type) {
    return {prefix,    sizes.hidden, sizes.dec_layers, heads, sizes.kv_heads, sizes.head_dim,
            sizes.ffn, vocab,        matrix_type};
}

// The token embedding, the layers and the output norm of random weights.
inline void add_decoder_tensors(fixture::ModelSpec& s, const DecoderShape& d, uint32_t& seed) {
    const auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        const bool fits = in % ggml_blck_size(d.matrix_type) == 0;
        s.add_tensor(name, fits ? d.matrix_type : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(in))));
    };
    const auto vec = [&](const std::string& name, int64_t n) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, 0.2f, 1.0f));
    };
    const int64_t h = d.hidden;
    matrix("dec.token_embd.weight", h, d.vocab);
    for (int64_t i = 0; i < d.layers; ++i) {
        const std::string p = d.prefix + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", h);
        vec(p + "norm_ffn.weight", h);
        matrix(p + "attn.q.weight", h, d.heads * d.head_dim);
        matrix(p + "attn.k.weight", h, d.kv_heads * d.head_dim);
        matrix(p + "attn.v.weight", h, d.kv_heads * d.head_dim);
        matrix(p + "attn.o.weight", d.heads * d.head_dim, h);
        vec(p + "attn.q_norm.weight", d.head_dim);
        vec(p + "attn.k_norm.weight", d.head_dim);
        matrix(p + "ffn.gate.weight", h, d.ffn);
        matrix(p + "ffn.up.weight", h, d.ffn);
        matrix(p + "ffn.down.weight", d.ffn, h);
    }
    vec("dec.output_norm.weight", h);
}

inline void set_values(fixture::ModelSpec& s, const std::string& name, std::vector<float> values) {
    fixture::TensorSpec* t = s.tensor(name);
    t->type = GGML_TYPE_F32;
    t->fill = fixture::Fill::given(std::move(values));
}

inline void set_constant(fixture::ModelSpec& s, const std::string& name, float value) {
    fixture::TensorSpec* t = s.tensor(name);
    t->type = GGML_TYPE_F32;
    t->fill = fixture::Fill::constant(value);
}

// Turns the decoder into the forced-output variant with the transitions
// `next` (at most `hidden` distinct tokens, at most `ffn` transitions).
inline void force_decoder(fixture::ModelSpec& s, const DecoderShape& d, uint32_t seed,
                          const std::map<int32_t, int32_t>& next) {
    const fixture::ForcedDecoder forced = fixture::forced_decoder(d.hidden, d.ffn, d.vocab, seed, next);
    const std::vector<float>&embd = forced.embedding, &gate = forced.gate, &up = forced.up, &down = forced.down;
    set_values(s, "dec.token_embd.weight", embd);
    set_constant(s, "dec.output_norm.weight", 1.0f);
    for (int64_t layer = 0; layer < d.layers; ++layer) {
        const std::string p = d.prefix + std::to_string(layer) + ".";
        set_constant(s, p + "attn.o.weight", 0.0f);
        set_constant(s, p + "norm_ffn.weight", 1.0f);
        if (layer == 0) {
            set_values(s, p + "ffn.gate.weight", gate);
            set_values(s, p + "ffn.up.weight", up);
            set_values(s, p + "ffn.down.weight", down);
        } else {
            for (const char* m : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) set_constant(s, p + m, 0.0f);
        }
    }
}

// A description of random weights turned into the forced-output variant
// of the decoder `d`, which the fixture seeded from `seed`.
inline fixture::ModelSpec forced(fixture::ModelSpec s, const DecoderShape& d, uint32_t seed,
                                 const std::map<int32_t, int32_t>& next) {
    force_decoder(s, d, seed + 99, next);
    return s;
}

// A model file loaded through the public API with one session; the file
// itself is gone once loaded.
class LoadedModel {
public:
    LoadedModel(const fixture::ModelSpec& description, const std::string& stem, int32_t backend, int32_t n_ctx,
                int32_t threads) {
        const std::string folder = fixture::temp_folder(stem);
        const std::string path = folder + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = backend;
        status = auralis_model_load_file(path.c_str(), &mp, &model_);
        std::filesystem::remove_all(folder);
        if (status != AURALIS_STATUS_OK) return;
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = threads;
        sp.n_ctx = n_ctx;
        status = auralis_session_init(model_, &sp, &session_);
    }
    ~LoadedModel() {
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    auralis_model* model() const { return model_; }
    auralis_session* session() const { return session_; }

    auralis_status run(const std::vector<float>& samples, const auralis_run_params& params) {
        return auralis_run(session_, samples.data(), int32_t(samples.size()), &params);
    }
    // A run with the default parameters.
    auralis_status run(const std::vector<float>& samples) {
        auralis_run_params params;
        auralis_run_params_init(&params);
        return run(samples, params);
    }
    std::string text() const { return copy(auralis_result_text); }
    std::string raw_text() const { return copy(auralis_result_raw_text); }
    std::string language() const { return copy(auralis_result_language); }

    auralis_status status = AURALIS_STATUS_OK;

private:
    std::string copy(const char* (*getter)(const auralis_session*)) const {
        const char* text = getter(session_);
        return text != nullptr ? text : "";
    }
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

// n samples of a quiet tone: any audio serves a forced-output model.
inline std::vector<float> clip(size_t n) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = 0.1f * float(std::sin(0.05 * double(i)));
    return samples;
}

inline constexpr const char* kNoVulkan =
    "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";

}  // namespace audio_llm_fixture
