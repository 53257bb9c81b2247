// Forced-output Granite speech models, whose transcript is known before the
// run: every attention output and feed-forward down projection is zero, so
// the last hidden state is the current token's embedding times the
// embedding multiplier; the tokens of a chain get embeddings on distinct
// axes, and the head `dec.output.weight` is a next-token table that gives
// next[t] after t. The prompt ends with "<|end_of_role|>" (the role layout)
// or the transcript prefix's last token, so a chain starts there.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio_llm_fixture.h"
#include "fixture/tiny_tokenizers.h"
#include "forced_decoder_fixture.h"
#include "granite_speech_fixture.h"

namespace granite_speech_fixture {

inline std::vector<std::string> tokens(const fixture::ModelSpec& s) {
    return std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
}

inline int32_t piece_id(const fixture::ModelSpec& s, const std::string& piece) {
    const std::vector<std::string> all = tokens(s);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == piece) return int32_t(i);
    }
    return -1;
}

// The id of a word written with the byte table (" hello" is "Ġhello").
inline int32_t word_id(const fixture::ModelSpec& s, const std::string& bytes) {
    return piece_id(s, fixture::byte_symbols(bytes));
}

inline int32_t eos_id(const fixture::ModelSpec& s) { return piece_id(s, "<|end_of_text|>"); }
inline int32_t prompt_end_id(const fixture::ModelSpec& s) { return piece_id(s, "<|end_of_role|>"); }

// " hello world", then end-of-text.
inline std::map<int32_t, int32_t> hello_chain(const fixture::ModelSpec& s) {
    return {{prompt_end_id(s), word_id(s, " hello")},
            {word_id(s, " hello"), word_id(s, " world")},
            {word_id(s, " world"), eos_id(s)}};
}

// " hello world" for ever.
inline std::map<int32_t, int32_t> cycling_chain(const fixture::ModelSpec& s) {
    std::map<int32_t, int32_t> next = hello_chain(s);
    next[word_id(s, " world")] = word_id(s, " hello");
    return next;
}

// End-of-text at once.
inline std::map<int32_t, int32_t> silent_chain(const fixture::ModelSpec& s) { return {{prompt_end_id(s), eos_id(s)}}; }

// Makes the decoder of `s` (with a head of its own) follow `next`: at most
// as many distinct tokens as the decoder is wide.
inline void force_decoder(fixture::ModelSpec& s, const Geometry& g, const std::map<int32_t, int32_t>& next) {
    const int64_t hidden = g.dec_hidden, vocab = int64_t(tokens(s).size());
    const fixture::ForcedDecoder forced = fixture::forced_decoder(hidden, g.dec_inner, vocab, 7, next);
    // The head row of next[t] reads the axis of t.
    std::vector<float> head(size_t(hidden * vocab), 0.0f);
    for (const auto& [from, to] : next) {
        for (int64_t a = 0; a < hidden; ++a) {
            if (forced.embedding[size_t(from * hidden + a)] == 1.0f) head[size_t(to * hidden + a)] = 1.0f;
        }
    }
    audio_llm_fixture::set_values(s, "dec.token_embd.weight", forced.embedding);
    audio_llm_fixture::set_values(s, "dec.output.weight", head);
    audio_llm_fixture::set_constant(s, "dec.output_norm.weight", 1.0f);
    for (int64_t layer = 0; layer < g.dec_layers; ++layer) {
        const std::string p = "dec.blocks." + std::to_string(layer) + ".";
        audio_llm_fixture::set_constant(s, p + "attn.o.weight", 0.0f);
        audio_llm_fixture::set_constant(s, p + "ffn.down.weight", 0.0f);
    }
}

// The model of `o` forced by the chain `chain` makes of its vocabulary.
template <class Chain>
fixture::ModelSpec forced_file(const Chain& chain, const Options& o = {}) {
    fixture::ModelSpec s = make_file(o);
    force_decoder(s, o.g, chain(s));
    return s;
}

}  // namespace granite_speech_fixture
