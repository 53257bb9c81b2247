// Tiny FunASR-Nano model files for tests and fuzz seeds, described as a
// model description (which a test may change) and then written with the
// fixture writer.
//
// The encoder is sanm_encoder_fixture.h's geometry with the first block,
// two encoder blocks and one tp block; the adaptor has one block of 2 heads
// of 8, feed-forwards of 32 (before the blocks) and 16 (in them); the
// decoder is two layers of 16 with 2 query heads and 1 key/value head of 8.
// The vocabulary is the tiny byte-level BPE (fixture/tiny_tokenizers.h)
// plus the ChatML words "system", "user" and "assistant"; <|im_end|> is
// end-of-stream. Forced outputs use audio_llm_fixture.h's decoder.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio_llm_fixture.h"
#include "auralis.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"
#include "sanm_encoder_fixture.h"

namespace funasr_nano_fixture {

struct Geometry : audio_llm_fixture::DecoderSizes {
    sanm_encoder_fixture::Geometry encoder = [] {
        sanm_encoder_fixture::Geometry g;
        g.n_blocks = 3;
        return g;
    }();
    int64_t adaptor_blocks = 1, adaptor_heads = 2, adaptor_d_head = 8, pre_ffn = 32, block_ffn = 16;
    int64_t heads = 2;  // the decoder's query heads
    int64_t positions = 2048;
    bool low_frame_rate = true;
    std::string variant;  // empty: no stt.variant key
    sanm_encoder_fixture::Types types;
    uint32_t seed = 5;
    int64_t llm_dim() const { return adaptor_heads * adaptor_d_head; }
};

inline std::vector<std::string> tokens() {
    return audio_llm_fixture::byte_bpe_tokens_and({"system", "user", "assistant"});
}

inline int32_t id_of(const std::string& text) { return audio_llm_fixture::index_of(tokens(), text); }

// The id of a word written with the byte table (" hello" is "Ġhello").
inline int32_t word_id(const std::string& bytes) { return id_of(fixture::byte_symbols(bytes)); }
inline int32_t eos_id() { return id_of("<|im_end|>"); }
inline int32_t nl_id() { return word_id("\n"); }
inline int64_t vocab_size(const Geometry& g = {}) { return std::max<int64_t>(int64_t(tokens().size()), g.vocab); }

inline void add_vocabulary(fixture::ModelSpec& s, const Geometry& g) {
    fixture::add_byte_bpe_vocabulary(s);
    std::vector<std::string> all = tokens();
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    types.insert(types.end(), 3, 1);
    audio_llm_fixture::pad_vocabulary(all, types, vocab_size(g));
    s.set("tokenizer.ggml.tokens", all).set("tokenizer.ggml.token_type", types);
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const auto key = [&s](const std::string& name, fixture::Value v) {
        s.set("stt.funasr_nano." + name, std::move(v));
    };
    s.set("general.architecture", std::string("funasr_nano"));
    if (!g.variant.empty()) s.set("stt.variant", g.variant);
    sanm_encoder_fixture::add_encoder_keys(s, "stt.funasr_nano.encoder.", g.encoder);
    key("adaptor.n_blocks", u32(g.adaptor_blocks));
    key("adaptor.encoder_dim", u32(g.encoder.d_model));
    key("adaptor.llm_dim", u32(g.llm_dim()));
    key("adaptor.pre_ffn_dim", u32(g.pre_ffn));
    key("adaptor.block_ffn_dim", u32(g.block_ffn));
    key("adaptor.n_heads", u32(g.adaptor_heads));
    key("adaptor.d_head", u32(g.adaptor_d_head));
    key("adaptor.layer_norm_eps", 1e-5f);
    key("adaptor.activation", std::string("relu"));
    key("adaptor.downsample_rate", uint32_t{1});
    key("adaptor.use_low_frame_rate", g.low_frame_rate);
    key("decoder.n_layers", u32(g.dec_layers));
    key("decoder.hidden_size", u32(g.hidden));
    key("decoder.intermediate_size", u32(g.ffn));
    key("decoder.n_heads", u32(g.heads));
    key("decoder.n_kv_heads", u32(g.kv_heads));
    key("decoder.head_dim", u32(g.head_dim));
    key("decoder.vocab_size", u32(vocab_size(g)));
    key("decoder.max_position_embeddings", u32(g.positions));
    key("decoder.rms_norm_eps", 1e-6f);
    key("decoder.rope_theta", 1000000.0f);
    key("decoder.activation", std::string("silu"));
    sanm_encoder_fixture::add_frontend_keys(s, g.encoder, "none");
}

inline void add_adaptor(fixture::ModelSpec& s, const Geometry& g, uint32_t& seed) {
    const ggml_type matrix = g.types.matrix;
    const auto mat = [&](const std::string& name, int64_t in, int64_t out) {
        const bool fits = in % ggml_blck_size(matrix) == 0;
        s.add_tensor(name, fits ? matrix : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    const auto vec = [&](const std::string& name, int64_t n, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(++seed, 0.2f, offset));
    };
    const int64_t D = g.llm_dim();
    mat("adaptor.linear1.weight", g.encoder.d_model, g.pre_ffn);
    vec("adaptor.linear1.bias", g.pre_ffn, 0.0f);
    mat("adaptor.linear2.weight", g.pre_ffn, D);
    vec("adaptor.linear2.bias", D, 0.0f);
    for (int64_t i = 0; i < g.adaptor_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", D, 1.0f);
        vec(p + "norm_attn.bias", D, 0.0f);
        for (const char* m : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            mat(p + m + ".weight", D, D);
            vec(p + m + ".bias", D, 0.0f);
        }
        vec(p + "norm_ffn.weight", D, 1.0f);
        vec(p + "norm_ffn.bias", D, 0.0f);
        mat(p + "ffn.fc1.weight", D, g.block_ffn);
        vec(p + "ffn.fc1.bias", g.block_ffn, 0.0f);
        mat(p + "ffn.fc2.weight", g.block_ffn, D);
        vec(p + "ffn.fc2.bias", D, 0.0f);
    }
}

inline audio_llm_fixture::DecoderShape decoder_shape(const Geometry& g) {
    return audio_llm_fixture::decoder_shape("dec.layers.", g, g.heads, vocab_size(g), g.types.matrix);
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    add_vocabulary(s, g);
    add_keys(s, g);
    uint32_t seed = g.seed * 1000;
    sanm_encoder_fixture::add_encoder(s, g.encoder, g.types, seed);
    add_adaptor(s, g, seed);
    audio_llm_fixture::add_decoder_tensors(s, decoder_shape(g), seed);
    return s;
}

// " hello world", then end-of-stream; the same for ever; end-of-stream at once.
using audio_llm_fixture::cycling_chain;
using audio_llm_fixture::hello_chain;
using audio_llm_fixture::silent_chain;

inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Geometry& g = {}) {
    return audio_llm_fixture::forced(model_description(g), decoder_shape(g), g.seed, next);
}

class Loaded : public audio_llm_fixture::LoadedModel {
public:
    explicit Loaded(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU, int32_t n_ctx = 0,
                    int32_t threads = 1)
        : LoadedModel(description, "funasr_nano", backend, n_ctx, threads) {}

    auralis_status run(const std::vector<float>& samples) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        return LoadedModel::run(samples, rp);
    }
    using LoadedModel::run;
};

using audio_llm_fixture::clip;
using audio_llm_fixture::kNoVulkan;

}  // namespace funasr_nano_fixture
