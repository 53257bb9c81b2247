// Tiny Canary model files for tests, written with the fixture writer: random
// weights for the numerics, and forced-output variants whose decoder
// follows a known table of token links.
//
// The vocabulary is the tiny SentencePiece one (the English pieces), a German
// copy of "▁" and the letters, and the prompt's controls. Without single_sp a
// sub-tokenizer table gives English the first range and German its copy.
//
// Forced output: every attention's output projection and every feed-forward
// is zero, so the decoder output of a position is a layer norm of its own
// token's embedding. Each linked token owns one embedding dimension, and the
// head maps the dimension of a link's first token to its second token.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cohere_fixture.h"
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"

namespace canary_fixture {

inline const std::vector<std::string>& controls() {
    static const std::vector<std::string> c{
        "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>", "<|nopnc|>",     "<|noitn|>",
        "<|notimestamp|>",    "<|nodiarize|>",         "<|translate|>",     "<|fr|>",  "<|endoftext|>", "<pad>"};
    return c;
}

inline int64_t english_pieces() { return int64_t(fixture::sentencepiece_tokens().size()); }
inline constexpr int64_t kGermanPieces = 27;  // "▁" and a to z

inline std::vector<std::string> vocabulary() {
    std::vector<std::string> tokens = fixture::sentencepiece_tokens();
    tokens.push_back("\xE2\x96\x81");
    for (char c = 'a'; c <= 'z'; ++c) tokens.emplace_back(1, c);
    for (const std::string& c : controls()) tokens.push_back(c);
    return tokens;
}

inline int32_t token_id(const std::string& piece) {
    const std::vector<std::string> v = vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return int32_t(i);
    }
    throw std::invalid_argument("canary fixture: no token " + piece);
}

inline constexpr int32_t kEos = 2;  // "</s>"

struct Options {
    int64_t enc_layers = 2;
    int64_t d_model = 16;
    int64_t heads = 2;
    int64_t d_ff = 32;
    int64_t kernel = 3;
    int64_t channels = 4;
    int64_t pos_emb_max_len = 64;
    int64_t dec_layers = 2;
    int64_t hidden = 16;  // 24 with the projection, in the tests
    int64_t dec_heads = 2;
    int64_t inner = 32;
    int64_t positions = 128;
    bool projection = false;
    std::string activation = "relu";
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 17;
    std::string format = "canary";
    bool single_sp = false;
    // The decoder maps each first token to its second; linked tokens need
    // their own embedding dimension.
    bool forced_output = false;
    std::vector<std::pair<std::string, std::string>> links;
    // More rows than the tiny vocabulary has (the benchmarks' geometry):
    // filler control tokens follow the real ones.
    int64_t vocabulary_rows = 0;
};

namespace detail {

inline void add_keys(fixture::ModelSpec& f, const Options& o, int64_t v) {
    const std::string dec = "stt.canary.decoder.", special = "stt.canary.special.";
    f.set("general.architecture", std::string("canary"));
    f.set("general.languages", std::vector<std::string>{"en", "de", "fr"});
    f.set("stt.translation.pairs", std::vector<std::string>{"de>en"});
    f.set(dec + "n_layers", uint32_t(o.dec_layers)).set(dec + "d_model", uint32_t(o.hidden));
    f.set(dec + "n_heads", uint32_t(o.dec_heads)).set(dec + "d_ff", uint32_t(o.inner));
    f.set(dec + "max_position", uint32_t(o.positions)).set(dec + "vocab_size", uint32_t(v));
    f.set(dec + "activation", o.activation).set(dec + "encoder_decoder_proj", o.projection);
    f.set("stt.canary.tokenizer.prompt_format", o.format).set("stt.canary.tokenizer.single_sp", o.single_sp);
    f.set("stt.canary.tokenizer.lang_codes", std::vector<std::string>{"en", "de"});
    f.set("stt.canary.tokenizer.lang_offsets", std::vector<int32_t>{0, int32_t(english_pieces())});
    f.set("stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{int32_t(english_pieces()), int32_t(kGermanPieces)});
    const std::pair<const char*, const char*> ids[] = {
        {"startoftranscript", "<|startoftranscript|>"},
        {"startofcontext", "<|startofcontext|>"},
        {"endoftext", "<|endoftext|>"},
        {"pad", "<pad>"},
        {"pnc", "<|pnc|>"},
        {"nopnc", "<|nopnc|>"},
        {"noitn", "<|noitn|>"},
        {"notimestamp", "<|notimestamp|>"},
        {"nodiarize", "<|nodiarize|>"},
        {"transcribe", "<|transcribe|>"},
        {"translate", "<|translate|>"},
    };
    for (const auto& [name, piece] : ids) f.set(special + name + "_id", uint32_t(token_id(piece)));
    for (const char* code : {"en", "de", "fr"}) {
        f.set(special + "lang." + code + "_id", uint32_t(token_id(std::string("<|") + code + "|>")));
    }
}

}  // namespace detail

inline fixture::ModelSpec make_canary_file(const Options& o) {
    fixture::ModelSpec f;
    fixture::add_sentencepiece_vocabulary(f);
    std::vector<std::string> tokens = vocabulary();
    for (int64_t i = int64_t(tokens.size()); i < o.vocabulary_rows; ++i) {
        tokens.push_back("<|filler" + std::to_string(i) + "|>");
    }
    const int64_t v = int64_t(tokens.size()), h = o.hidden, inner = o.inner;
    {
        auto scores = std::get<std::vector<float>>(*f.value("tokenizer.ggml.scores"));
        auto types = std::get<std::vector<int32_t>>(*f.value("tokenizer.ggml.token_type"));
        const size_t german = scores.size();
        scores.resize(size_t(v), 0.0f);
        types.resize(size_t(v), 3);
        for (size_t i = german; i < german + size_t(kGermanPieces); ++i) types[i] = 1;
        f.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.scores", scores);
        f.set("tokenizer.ggml.token_type", types);
    }
    detail::add_keys(f, o, v);
    uint32_t seed = o.seed * 1000;
    cohere_fixture::add_encoder(f, o, "stt.canary.encoder.", seed);
    auto random = [&](float scale, float offset = 0.0f) { return fixture::Fill::random(++seed, scale, offset); };
    auto tensor = [&](const std::string& name, std::vector<int64_t> shape, fixture::Fill fill) {
        f.add_tensor(name, GGML_TYPE_F32, std::move(shape), std::move(fill));
    };
    const bool forced = o.forced_output;
    auto matrix = [&](const std::string& name, int64_t in, int64_t out, bool zero = false) {
        const ggml_type type = in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F32;
        f.add_tensor(name, zero ? GGML_TYPE_F32 : type, {in, out},
                     zero ? fixture::Fill::constant(0.0f) : random(1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string& name, int64_t n, bool zero = false) {
        tensor(name, {n}, zero ? fixture::Fill::constant(0.0f) : random(0.1f));
    };
    auto norm = [&](const std::string& base, int64_t n) {
        tensor(base + ".weight", {n}, forced ? fixture::Fill::constant(1.0f) : random(0.2f, 1.0f));
        vec(base + ".bias", n, forced);
    };
    if (o.projection) {
        matrix("enc.proj.weight", o.d_model, h);
        vec("enc.proj.bias", h);
    }
    std::vector<float> embedding, head;
    if (forced) {
        std::vector<int32_t> coded;  // the token of each embedding dimension
        auto code = [&](const std::string& piece) {
            const int32_t id = token_id(piece);
            for (size_t k = 0; k < coded.size(); ++k) {
                if (coded[k] == id) return k;
            }
            coded.push_back(id);
            if (int64_t(coded.size()) > h) throw std::invalid_argument("canary fixture: too many linked tokens");
            return coded.size() - 1;
        };
        head.assign(size_t(h * v), 0.0f);
        for (const auto& [from, to] : o.links) head[size_t(token_id(to)) * size_t(h) + code(from)] = 4.0f;
        code("</s>");
        embedding.assign(size_t(h * v), 0.0f);
        for (size_t k = 0; k < coded.size(); ++k) embedding[size_t(coded[k]) * size_t(h) + k] = 4.0f;
        tensor("dec.embed.token.weight", {h, v}, fixture::Fill::given(embedding));
        tensor("dec.embed.pos_enc", {h, o.positions}, fixture::Fill::constant(0.0f));
    } else {
        matrix("dec.embed.token.weight", h, v);
        tensor("dec.embed.pos_enc", {h, o.positions}, random(0.5f));
    }
    norm("dec.embed.norm", h);
    for (int64_t l = 0; l < o.dec_layers; ++l) {
        const std::string p = "dec.layer." + std::to_string(l) + ".";
        norm(p + "norm1", h);
        for (const char* attn : {"self_attn", "cross_attn"}) {
            for (const char* proj : {"q", "k", "v", "o"}) {
                const bool zero = forced && std::string(proj) == "o";
                matrix(p + attn + "." + proj + ".weight", h, h, zero);
                vec(p + attn + "." + proj + ".bias", h, zero);
            }
            if (std::string(attn) == "self_attn") norm(p + "norm2", h);
        }
        norm(p + "norm3", h);
        matrix(p + "ffn.up.weight", h, inner, forced);
        vec(p + "ffn.up.bias", inner, forced);
        matrix(p + "ffn.down.weight", inner, h, forced);
        vec(p + "ffn.down.bias", h, forced);
    }
    norm("dec.norm", h);
    if (forced) {
        tensor("dec.head.weight", {h, v}, fixture::Fill::given(head));
    } else {
        matrix("dec.head.weight", h, v);
    }
    vec("dec.head.bias", v, forced);
    return f;
}

// A forced model whose chain starts at `first` (the prompt's last token).
inline Options forced(std::vector<std::pair<std::string, std::string>> links) {
    Options o;
    o.forced_output = true;
    o.links = std::move(links);
    return o;
}

}  // namespace canary_fixture
