// Tiny Canary-Qwen model files for tests, benchmarks and fuzz seeds, as a
// model description (which a test may change) written with the fixture
// writer: the shared tiny FastConformer encoder (cohere_fixture.h), the
// perception projection, and the shared tiny causal-LM decoder
// (audio_llm_fixture.h) with its forced-output form.
//
// The vocabulary is the tiny byte-level BPE (fixture/tiny_tokenizers.h) plus
// "user", "assistant" and the audio locator "<|audio|>"; <|im_end|> is
// end-of-stream. The prompt's last token is the byte token of a line feed,
// so a forced chain starts there.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio_llm_fixture.h"
#include "cohere_fixture.h"
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"
#include "qwen3_asr_fixture.h"

namespace canary_qwen_fixture {

struct Options : audio_llm_fixture::DecoderSizes {
    // The encoder (the fields cohere_fixture::add_encoder reads).
    int64_t enc_layers = 2;
    int64_t d_model = 16;
    int64_t heads = 2;
    int64_t d_ff = 32;
    int64_t kernel = 3;
    int64_t channels = 4;
    int64_t pos_emb_max_len = 5000;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    // The decoder, past its shared sizes.
    int64_t dec_heads = 2;
    int64_t positions = 4096;
    uint32_t seed = 23;
};

inline std::vector<std::string> tokens() {
    return audio_llm_fixture::byte_bpe_tokens_and({"user", "assistant", "<|audio|>"});
}

inline int32_t id_of(const std::string& text) { return audio_llm_fixture::index_of(tokens(), text); }

inline int32_t word_id(const std::string& bytes) { return id_of(fixture::byte_symbols(bytes)); }
inline int32_t eos_id() { return id_of("<|im_end|>"); }
inline int32_t locator_id() { return id_of("<|audio|>"); }
inline int32_t nl_id() { return word_id("\n"); }

inline int64_t vocab_size(const Options& o) { return std::max<int64_t>(int64_t(tokens().size()), o.vocab); }

inline audio_llm_fixture::DecoderShape decoder_shape(const Options& o) {
    return audio_llm_fixture::decoder_shape("dec.blocks.", o, o.dec_heads, vocab_size(o), o.matrix_type);
}

inline void add_vocabulary(fixture::ModelSpec& s, const Options& o) {
    fixture::add_byte_bpe_vocabulary(s);
    std::vector<std::string> all = tokens();
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    types.insert(types.end(), {1, 1, 3});
    audio_llm_fixture::pad_vocabulary(all, types, vocab_size(o));
    s.set("tokenizer.ggml.tokens", all).set("tokenizer.ggml.token_type", types);
}

inline void add_decoder_keys(fixture::ModelSpec& s, const Options& o) {
    const auto key = [&s](const std::string& name, fixture::Value v) {
        s.set("stt.canary_qwen." + name, std::move(v));
    };
    key("perception.output_dim", uint32_t(o.hidden));
    key("perception.audio_locator_id", uint32_t(locator_id()));
    key("decoder.n_layers", uint32_t(o.dec_layers));
    key("decoder.hidden_size", uint32_t(o.hidden));
    key("decoder.intermediate_size", uint32_t(o.ffn));
    key("decoder.n_heads", uint32_t(o.dec_heads));
    key("decoder.n_kv_heads", uint32_t(o.kv_heads));
    key("decoder.head_dim", uint32_t(o.head_dim));
    key("decoder.max_position_embeddings", uint32_t(o.positions));
    key("decoder.vocab_size", uint32_t(vocab_size(o)));
    key("decoder.rms_norm_eps", 1e-6f);
    key("decoder.rope_theta", 1000000.0f);
    key("decoder.tie_word_embeddings", true);
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Options& o = {}) {
    fixture::ModelSpec s;
    s.set("general.architecture", std::string("canary_qwen"));
    add_vocabulary(s, o);
    uint32_t seed = o.seed * 1000;
    cohere_fixture::add_encoder(s, o, "stt.canary_qwen.encoder.", seed);
    s.set("stt.frontend.pad_mode", std::string("constant"));
    add_decoder_keys(s, o);
    const bool fits = o.d_model % ggml_blck_size(o.matrix_type) == 0;
    s.add_tensor("enc.proj.weight", fits ? o.matrix_type : GGML_TYPE_F32, {o.d_model, o.hidden},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(o.d_model))));
    s.add_tensor("enc.proj.bias", GGML_TYPE_F32, {o.hidden}, fixture::Fill::random(seed++, 0.1f));
    audio_llm_fixture::add_decoder_tensors(s, decoder_shape(o), seed);
    return s;
}

// " hello world", then end-of-stream; the same for ever; end-of-stream at once.
using audio_llm_fixture::cycling_chain;
using audio_llm_fixture::hello_chain;
using audio_llm_fixture::silent_chain;

inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Options& o = {}) {
    return audio_llm_fixture::forced(model_description(o), decoder_shape(o), o.seed, next);
}

// The public-API model and session of a description (as Qwen3-ASR's).
using Loaded = qwen3_asr_fixture::Loaded;
using qwen3_asr_fixture::clip;
using qwen3_asr_fixture::kNoVulkan;

}  // namespace canary_qwen_fixture
