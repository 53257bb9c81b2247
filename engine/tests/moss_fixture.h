// Tiny MOSS model files for tests and fuzz seeds, described as a model
// description (which a test may change) and then written with the fixture
// writer.
//
// The front end has 16 mel bands at a hop of 160 with per-utterance
// normalisation, and a chunk of 3200 samples (20 frames, 5 audio tokens);
// the encoder is 2 blocks of width 16 with 2 heads, a feed-forward of 32
// and 16 positions (whisper_fixture.h's encoder weights); the adaptor merges
// 2 frames; the decoder is audio_llm_fixture.h's two layers of 16. 25 audio
// tokens a second and a time marker every second. The vocabulary is the
// tiny byte-level BPE plus the placeholder <|audio|> and the words "[0.00]",
// "[S1]", "Hello." and "[1.50]"; <|im_end|> is end-of-stream. The prompt's
// instruction " hello world" re-encodes to the suffix between its head
// <|im_start|> and its tail "\n".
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
#include "mel_frontend_fixture.h"

namespace moss_fixture {

// The sizes depend on each other, so a test that changes one has to keep the rest in step: the
// encoder's width is also the decoder's hidden size, and the vocabulary and the adaptor's input
// width are worked out from these fields.
struct Geometry {
    // The encoder halves the mel frames, so 16 positions hold at most 32 frames; a chunk's 20
    // frames use 10 of them.
    int64_t d_model = 16, enc_layers = 2, heads = 2, ffn = 32, mels = 16, positions = 16;
    int64_t merge = 2;
    // Two heads of 8 make up the width of 16, and both share the single key and value head.
    int64_t dec_layers = 2, dec_heads = 2, kv_heads = 1, head_dim = 8, intermediate = 32;
    int64_t context = 2048;
    // 3200 samples are 20 frames, 10 encoder positions and, merged by two, 5 audio tokens.
    int64_t n_samples = 3200;
    // Follows from the sizes above: a token covers 160 * 2 * 2 = 640 samples, and 16000 / 640 =
    // 25.
    float tokens_per_second = 25.0f;
    uint32_t marker_every = 1;
    int64_t vocab = 0;  // 0: the fixture's own tokens; more: padded with unused control tokens
    // A wish, not a promise: a matrix whose rows are not a multiple of the type's block size is
    // written as F32.
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 11;
};

// The order counts, because the words' ids follow from their place in the list. Built at the first
// call, so it can also be used while other statics are being set up.
inline const std::vector<std::string>& added_words() {
    static const std::vector<std::string> words{"[0.00]", "[S1]", "Hello.", "[1.50]"};
    return words;
}

// The position in this list is the token's id. add_vocabulary appends its token types in the same
// order: bytes, placeholder, words.
inline std::vector<std::string> tokens() {
    std::vector<std::string> t = fixture::byte_bpe_tokens();
    t.emplace_back("<|audio|>");
    for (const std::string& w : added_words()) t.push_back(w);
    return t;
}

// Builds the list anew and searches it from the front, which is fast enough for a tiny vocabulary.
// Gives -1 for an unknown text, the padding tokens of a larger vocabulary included, as they are
// not in tokens().
inline int32_t id_of(const std::string& text) {
    const std::vector<std::string> t = tokens();
    const auto found = std::find(t.begin(), t.end(), text);
    return found == t.end() ? -1 : int32_t(found - t.begin());
}

// For text as it is written: byte-level BPE stores some bytes, such as the space in " hello", as
// other symbols, so the text is converted first. Special tokens and the added words are stored as
// they stand and go straight to id_of.
inline int32_t word_id(const std::string& bytes) { return id_of(fixture::byte_symbols(bytes)); }
inline int32_t eos_id() { return id_of("<|im_end|>"); }
inline int32_t nl_id() { return word_id("\n"); }
inline int32_t audio_id() { return id_of("<|audio|>"); }
inline int32_t start_id() { return id_of("<|im_start|>"); }
// A requested size below the fixture's own token count has no effect, so no token is ever cut off.
inline int64_t vocab_size(const Geometry& g = {}) { return std::max<int64_t>(int64_t(tokens().size()), g.vocab); }

// With the 4 suffix tokens this makes a prompt of 6 tokens plus the audio: 8 for 2 audio tokens,
// 11 for 5.
inline std::vector<int32_t> prefix_tokens() { return {start_id(), nl_id()}; }
// Has to stay equal to the head token, the encoded instruction and the tail token that add_keys
// writes, as the suffix can be rebuilt from those.
inline std::vector<int32_t> suffix_tokens() { return {start_id(), word_id(" hello"), word_id(" world"), nl_id()}; }
// The index in the list is the digit's value, so the order from 0 to 9 must be kept.
inline std::vector<int32_t> digit_tokens() {
    std::vector<int32_t> d;
    for (char c = '0'; c <= '9'; ++c) d.push_back(word_id(std::string(1, c)));
    return d;
}

inline void add_vocabulary(fixture::ModelSpec& s, const Geometry& g) {
    fixture::add_byte_bpe_vocabulary(s);
    std::vector<std::string> all = tokens();
    // Reads back the types that the BPE vocabulary has just set, so that call must come first.
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    // The placeholder is a control token (3), while the four words after it are normal tokens (1)
    // and so come out as text.
    types.push_back(3);
    types.insert(types.end(), added_words().size(), 1);
    // Starts at the present count, so the number in each padding name is that token's id and no
    // two names are alike.
    for (int64_t i = int64_t(all.size()); i < vocab_size(g); ++i) {
        all.push_back("<|unused_" + std::to_string(i) + "|>");
        types.push_back(3);
    }
    // Both lists are replaced together, as they must have the same length.
    s.set("tokenizer.ggml.tokens", all).set("tokenizer.ggml.token_type", types);
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    // The fields are 64-bit for tensor shapes, while these keys are stored as 32-bit unsigned
    // numbers.
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const auto key = [&s](const std::string& name, fixture::Value v) { s.set("stt.moss." + name, std::move(v)); };
    s.set("general.architecture", std::string("moss"));
    key("encoder.n_layers", u32(g.enc_layers));
    key("encoder.d_model", u32(g.d_model));
    key("encoder.n_heads", u32(g.heads));
    key("encoder.ffn_dim", u32(g.ffn));
    key("encoder.num_mel_bins", u32(g.mels));
    key("encoder.max_source_positions", u32(g.positions));
    key("encoder.activation", std::string("gelu"));
    // Two frames of 16 laid side by side give 32, which must match the row length of
    // adaptor.fc1.weight.
    key("adaptor.input_dim", u32(g.merge * g.d_model));
    key("audio_merge_size", u32(g.merge));
    key("decoder.n_layers", u32(g.dec_layers));
    key("decoder.hidden_size", u32(g.d_model));
    key("decoder.intermediate_size", u32(g.intermediate));
    key("decoder.n_heads", u32(g.dec_heads));
    key("decoder.n_kv_heads", u32(g.kv_heads));
    key("decoder.head_dim", u32(g.head_dim));
    key("decoder.hidden_act", std::string("silu"));
    key("decoder.rms_norm_eps", 1e-6f);
    key("decoder.rope_theta", 10000.0f);
    key("decoder.max_position_embeddings", u32(g.context));
    // Taken from vocab_size and not from g.vocab, which is 0 by default, so that it agrees with
    // the token list and the decoder's tensors.
    key("decoder.vocab_size", u32(vocab_size(g)));
    key("audio_token_id", u32(audio_id()));
    key("audio_tokens_per_second", g.tokens_per_second);
    key("time_marker_every_seconds", g.marker_every);
    key("prompt_prefix_tokens", prefix_tokens());
    key("prompt_suffix_tokens", suffix_tokens());
    key("digit_tokens", digit_tokens());
    key("prompt_instruction", std::string(" hello world"));
    key("prompt_instruction_head_tokens", std::vector<int32_t>{start_id()});
    key("prompt_instruction_tail_tokens", std::vector<int32_t>{nl_id()});
    mel_frontend_fixture::add_mel_frontend_keys(s, g.mels, "per_utterance");
    s.set("stt.frontend.n_samples", u32(g.n_samples));
}

// The Whisper-style encoder: two convolutions, positions, the blocks (the
// key projection without bias) and the final norm.
inline void add_encoder(fixture::ModelSpec& s, const Geometry& g, uint32_t& seed) {
    const int64_t D = g.d_model;
    // Random values around an offset: 1 for norm weights, so that a norm starts near the identity,
    // and 0 for biases. Each tensor uses up one seed.
    const auto vec = [&](const std::string& name, int64_t n, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, 0.1f, offset));
    };
    // Scaling by one over the root of the input width keeps the output at about the size of the
    // input, so values neither die out nor blow up through the blocks.
    const auto linear = [&](const std::string& p, int64_t in, int64_t out, bool bias) {
        // Block types need whole blocks in a row. With blocks of 32 the second feed-forward
        // matrix, with rows of 32, takes the type, and those with rows of 16 stay F32.
        const bool fits = in % ggml_blck_size(g.matrix_type) == 0;
        s.add_tensor(p + ".weight", fits ? g.matrix_type : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(in))));
        if (bias) vec(p + ".bias", out, 0.0f);
    };
    // In ggml's order: kernel width 3, input channels, output channels. The first convolution goes
    // from mel bands to the model width, the second keeps the width.
    s.add_tensor("enc.conv.0.weight", g.kernel_type, {3, g.mels, D},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(3 * g.mels))));
    vec("enc.conv.0.bias", D, 0.0f);
    s.add_tensor("enc.conv.1.weight", g.kernel_type, {3, D, D},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(3 * D))));
    vec("enc.conv.1.bias", D, 0.0f);
    s.add_tensor("enc.pos_emb.weight", GGML_TYPE_F32, {D, g.positions}, fixture::Fill::random(seed++, 0.5f));
    vec("enc.final_norm.weight", D, 1.0f);
    vec("enc.final_norm.bias", D, 0.0f);
    for (int64_t i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", D, 1.0f);
        vec(p + "norm_attn.bias", D, 0.0f);
        linear(p + "attn.q", D, D, true);
        linear(p + "attn.k", D, D, false);
        linear(p + "attn.v", D, D, true);
        linear(p + "attn.out", D, D, true);
        vec(p + "norm_ffn.weight", D, 1.0f);
        vec(p + "norm_ffn.bias", D, 0.0f);
        linear(p + "ffn.fc1", D, g.ffn, true);
        linear(p + "ffn.fc2", g.ffn, D, true);
    }
}

inline void add_adaptor(fixture::ModelSpec& s, const Geometry& g, uint32_t& seed) {
    const int64_t H = g.d_model, A = g.merge * g.d_model;
    // Decided for each matrix by its own row length: with blocks of 32, fc1 (rows of 32) takes the
    // type while fc2 (rows of 16) stays F32.
    const auto type = [&](int64_t in) {
        return in % ggml_blck_size(g.matrix_type) == 0 ? g.matrix_type : GGML_TYPE_F32;
    };
    s.add_tensor("adaptor.fc1.weight", type(A), {A, H}, fixture::Fill::random(seed++, 0.3f));
    s.add_tensor("adaptor.fc1.bias", GGML_TYPE_F32, {H}, fixture::Fill::random(seed++, 0.1f));
    s.add_tensor("adaptor.fc2.weight", type(H), {H, H}, fixture::Fill::random(seed++, 0.3f));
    s.add_tensor("adaptor.fc2.bias", GGML_TYPE_F32, {H}, fixture::Fill::random(seed++, 0.1f));
    s.add_tensor("adaptor.norm_out.weight", GGML_TYPE_F32, {H}, fixture::Fill::random(seed++, 0.2f, 1.0f));
    s.add_tensor("adaptor.norm_out.bias", GGML_TYPE_F32, {H}, fixture::Fill::random(seed++, 0.1f));
}

inline audio_llm_fixture::DecoderShape decoder_shape(const Geometry& g) {
    // Filled by position, so the order has to follow the fields of DecoderShape; several are plain
    // integers and a swap would still compile.
    return {"dec.blocks.", g.d_model,      g.dec_layers,  g.dec_heads,  g.kv_heads,
            g.head_dim,    g.intermediate, vocab_size(g), g.matrix_type};
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    add_vocabulary(s, g);
    add_keys(s, g);
    // The tensors count up from here, so seed 11 starts at 11000 and models of neighbouring seeds
    // share no values as long as one has fewer than 1000 tensors. The count is passed on by
    // reference: a tensor added in the middle changes the values of all that follow.
    uint32_t seed = g.seed * 1000;
    add_encoder(s, g, seed);
    add_adaptor(s, g, seed);
    audio_llm_fixture::add_decoder_tensors(s, decoder_shape(g), seed);
    return s;
}

// "[0.00][S1]Hello.[1.50]", then end-of-stream.
inline std::map<int32_t, int32_t> tagged_chain() {
    const auto w = [](const char* t) { return id_of(t); };
    // Each entry maps the last token to the next one. The newline comes first because it ends the
    // prompt's suffix, so it is the token that the first output follows.
    return {{nl_id(), w("[0.00]")},
            {w("[0.00]"), w("[S1]")},
            {w("[S1]"), w("Hello.")},
            {w("Hello."), w("[1.50]")},
            {w("[1.50]"), eos_id()}};
}

// "Hello." for ever.
inline std::map<int32_t, int32_t> cycling_chain() {
    // The second entry maps the word to itself, so the chain has no way to end-of-stream.
    return {{nl_id(), id_of("Hello.")}, {id_of("Hello."), id_of("Hello.")}};
}

// End-of-stream at once.
inline std::map<int32_t, int32_t> silent_chain() { return {{nl_id(), eos_id()}}; }

inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Geometry& g = {}) {
    // Only the decoder is forced, and it needs the finished description. The encoder and the
    // adaptor keep their random weights, so the audio still goes through the whole path.
    fixture::ModelSpec s = model_description(g);
    audio_llm_fixture::force_decoder(s, decoder_shape(g), g.seed + 99, next);
    return s;
}

class Loaded : public audio_llm_fixture::LoadedModel {
public:
    // Fixes the architecture name and leaves the rest to the caller. One thread is the default.
    explicit Loaded(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU, int32_t n_ctx = 0,
                    int32_t threads = 1)
        : LoadedModel(description, "moss", backend, n_ctx, threads) {}
};

using audio_llm_fixture::clip;

}  // namespace moss_fixture
