// Tiny Voxtral model files for tests and fuzz seeds, described as a model
// description (which a test may change) and then written with the fixture
// writer.
//
// The encoder has two blocks of width 16 (2 heads of 8, feed-forward 32)
// over 16 mel bands, 8 positions per window (16 mel frames of 160 samples:
// 2560 samples), and the projector joins 4 frames into one audio token, so a
// window gives 2 tokens. The decoder is two layers of 16 with 2 query heads
// and 1 key/value head of 8, feed-forward 32, and 1536 positions. The
// vocabulary is the tiny byte-level BPE (fixture/tiny_tokenizers.h) plus the
// controls <s> (bos), [BEGIN_AUDIO], [/INST], [TRANSCRIBE], the audio
// placeholder [AUDIO] and the words " hi" and " salut"; <|im_end|> is
// end-of-stream. Forced outputs use audio_llm_fixture.h's decoder with the
// head equal to the embedding.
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
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"

namespace voxtral_fixture {

// The one source of sizes for both the metadata keys and the tensor shapes, so a test that changes
// a field changes both together. Two divisions are expected to come out even: d_model by
// enc_heads, which gives the head width, and positions_per_window by downsample, which gives the
// token count.
struct Geometry {
    int64_t d_model = 16, enc_heads = 2, enc_ffn = 32, mels = 16, positions_per_window = 8, downsample = 4;
    int64_t enc_blocks = 2;
    int64_t hidden = 16, dec_layers = 2, heads = 2, kv_heads = 1, head_dim = 8, ffn = 32;
    int64_t positions = 1536;
    int64_t vocab = 0;  // 0: the fixture's own tokens; more: padded with unused control tokens
    std::string activation = "silu";
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type kernel = GGML_TYPE_F32;
    uint32_t seed = 7;
    // Twice the positions, because the encoder's second convolution has stride 2 and halves the
    // frame count.
    int64_t window_frames() const { return 2 * positions_per_window; }
    int64_t window_samples() const { return window_frames() * 160; }
    int64_t tokens_per_window() const { return positions_per_window / downsample; }
};

// A token's index in this list is its id, so the order is part of the model. add_vocabulary
// appends five control types and two word types in this same order; a token added here needs its
// type added there.
inline std::vector<std::string> tokens() {
    std::vector<std::string> t = fixture::byte_bpe_tokens();
    for (const char* w : {"<s>", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]"}) t.emplace_back(w);
    // The words are stored in the form byte_symbols gives, so they are looked up with word_id,
    // which applies the same mapping, while the controls are looked up by their plain text with
    // id_of.
    for (const char* w : {" hi", " salut"}) t.push_back(fixture::byte_symbols(w));
    return t;
}

// Searches a newly built list on each call and returns the first match, or -1 when the text is no
// token. Callers that store the result as uint32_t would turn that -1 into 4294967295.
inline int32_t id_of(const std::string& text) {
    const std::vector<std::string> t = tokens();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == text) return int32_t(i);
    }
    return -1;
}

inline int32_t word_id(const std::string& bytes) { return id_of(fixture::byte_symbols(bytes)); }
inline int32_t eos_id() { return id_of("<|im_end|>"); }
inline int32_t bos_id() { return id_of("<s>"); }
inline int32_t audio_id() { return id_of("[AUDIO]"); }
// g.vocab can only enlarge the vocabulary: a value below the fixture's own token count has no
// effect.
inline int64_t vocab_size(const Geometry& g = {}) { return std::max<int64_t>(int64_t(tokens().size()), g.vocab); }

inline void add_vocabulary(fixture::ModelSpec& s, const Geometry& g) {
    fixture::add_byte_bpe_vocabulary(s);
    // The base vocabulary has to be in the description already, since its token types are read
    // back here and extended.
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    types.insert(types.end(), 5, 3);  // the controls
    types.insert(types.end(), 2, 1);  // the words
    std::vector<std::string> all = tokens();
    // Padding goes after the real tokens, so their ids stay the same for any g.vocab. The number
    // in each padding name is that token's own id.
    for (int64_t i = int64_t(all.size()); i < vocab_size(g); ++i) {
        all.push_back("<unused_" + std::to_string(i) + ">");
        types.push_back(3);
    }
    // Both lists are replaced together, which keeps one type for each token.
    s.set("tokenizer.ggml.tokens", all)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.bos_token_id", uint32_t(bos_id()));
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const auto key = [&s](const std::string& name, fixture::Value v) { s.set("stt.voxtral." + name, std::move(v)); };
    s.set("general.architecture", std::string("voxtral"));
    key("encoder.n_layers", u32(g.enc_blocks));
    key("encoder.d_model", u32(g.d_model));
    key("encoder.n_heads", u32(g.enc_heads));
    key("encoder.head_dim", u32(g.d_model / g.enc_heads));
    key("encoder.ffn_dim", u32(g.enc_ffn));
    key("encoder.num_mel_bins", u32(g.mels));
    key("encoder.max_source_positions", u32(g.positions_per_window));
    key("encoder.activation", std::string("gelu"));
    key("projector.downsample_factor", u32(g.downsample));
    // One projector input row is several encoder positions side by side: 16 * 4 = 64 values, the
    // input width of proj.linear_1.
    key("projector.input_dim", u32(g.d_model * g.downsample));
    key("projector.hidden_act", std::string("gelu"));
    key("decoder.n_layers", u32(g.dec_layers));
    key("decoder.hidden_size", u32(g.hidden));
    key("decoder.intermediate_size", u32(g.ffn));
    key("decoder.n_heads", u32(g.heads));
    key("decoder.n_kv_heads", u32(g.kv_heads));
    key("decoder.head_dim", u32(g.head_dim));
    key("decoder.hidden_act", g.activation);
    key("decoder.rms_norm_eps", 1e-5f);
    key("decoder.rope_theta", 1000000.0f);
    key("decoder.max_position_embeddings", u32(g.positions));
    // Includes the padding, so that it agrees with the row count of dec.output.weight.
    key("decoder.vocab_size", u32(vocab_size(g)));
    key("audio_token_id", u32(audio_id()));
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
        .set("stt.frontend.f_max", 8000.0f)
        .set("stt.frontend.n_samples", u32(g.window_samples()))
        .set("stt.frontend.nb_max_frames", u32(g.window_frames()));
}

// The seed is taken by reference and raised before each tensor, so no two tensors here share a
// fill and the caller goes on from the last value. Adding or moving a tensor therefore changes the
// random values of those after it.
inline void add_encoder(fixture::ModelSpec& s, const Geometry& g, uint32_t& seed) {
    // A quantized row must be a whole number of blocks. With Q8_0, whose block is 32 values, the
    // 16-wide attention matrices fall back to F32, while ffn.fc2 with its 32 inputs is quantized.
    // Scaling by one over the root of the input width keeps outputs near the size of the inputs.
    const auto mat = [&](const std::string& name, int64_t in, int64_t out) {
        const bool fits = in % ggml_blck_size(g.matrix) == 0;
        s.add_tensor(name, fits ? g.matrix : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    // Norm scales pass an offset of 1 and biases an offset of 0, so a norm starts close to leaving
    // its input's scale alone.
    const auto vec = [&](const std::string& name, int64_t n, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(++seed, 0.2f, offset));
    };
    const int64_t D = g.d_model;
    // The kernel's first dimension is 3 and there is no fallback as in mat, so g.kernel has to be
    // a type with a block size of one, such as F32 or F16. The fan-in is 3 * 16 = 48.
    s.add_tensor("enc.conv.0.weight", g.kernel, {3, g.mels, D},
                 fixture::Fill::random(++seed, 1.0f / std::sqrt(float(3 * g.mels))));
    vec("enc.conv.0.bias", D, 0.0f);
    s.add_tensor("enc.conv.1.weight", g.kernel, {3, D, D},
                 fixture::Fill::random(++seed, 1.0f / std::sqrt(float(3 * D))));
    vec("enc.conv.1.bias", D, 0.0f);
    s.add_tensor("enc.pos_emb.weight", GGML_TYPE_F32, {D, g.positions_per_window}, fixture::Fill::random(++seed, 0.5f));
    for (int64_t i = 0; i < g.enc_blocks; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", D, 1.0f);
        vec(p + "norm_attn.bias", D, 0.0f);
        mat(p + "attn.q.weight", D, D);
        vec(p + "attn.q.bias", D, 0.0f);
        // The key projection is the one attention matrix without a bias.
        mat(p + "attn.k.weight", D, D);
        mat(p + "attn.v.weight", D, D);
        vec(p + "attn.v.bias", D, 0.0f);
        mat(p + "attn.out.weight", D, D);
        vec(p + "attn.out.bias", D, 0.0f);
        vec(p + "norm_ffn.weight", D, 1.0f);
        vec(p + "norm_ffn.bias", D, 0.0f);
        mat(p + "ffn.fc1.weight", D, g.enc_ffn);
        vec(p + "ffn.fc1.bias", g.enc_ffn, 0.0f);
        mat(p + "ffn.fc2.weight", g.enc_ffn, D);
        vec(p + "ffn.fc2.bias", D, 0.0f);
    }
    vec("enc.ln_post.weight", D, 1.0f);
    vec("enc.ln_post.bias", D, 0.0f);
    mat("proj.linear_1.weight", D * g.downsample, g.hidden);
    mat("proj.linear_2.weight", g.hidden, g.hidden);
}

inline audio_llm_fixture::DecoderShape decoder_shape(const Geometry& g) {
    // The values are matched by position, so their order must follow the fields of DecoderShape.
    return {"dec.blocks.", g.hidden, g.dec_layers, g.heads, g.kv_heads, g.head_dim, g.ffn, vocab_size(g), g.matrix};
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    add_vocabulary(s, g);
    add_keys(s, g);
    // Spreads the seeds out: 7 starts its tensors at 7001 and 8 at 8001, so nearby geometry seeds
    // do not reuse each other's fills while a model has fewer than a thousand tensors.
    uint32_t seed = g.seed * 1000;
    add_encoder(s, g, seed);
    audio_llm_fixture::add_decoder_tensors(s, decoder_shape(g), seed);
    // This decoder has no query or key norms, so they are taken out of what the shared builder
    // added. The prefix must be the one given in decoder_shape.
    for (int64_t i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        s.erase_tensor(p + "attn.q_norm.weight");
        s.erase_tensor(p + "attn.k_norm.weight");
    }
    const bool fits = g.hidden % ggml_blck_size(g.matrix) == 0;
    s.add_tensor("dec.output.weight", fits ? g.matrix : GGML_TYPE_F32, {g.hidden, vocab_size(g)},
                 fixture::Fill::random(++seed, 1.0f / std::sqrt(float(g.hidden))));
    return s;
}

// [TRANSCRIBE] → " hi" → end; [/INST] → " salut" → end.
inline std::map<int32_t, int32_t> greeting_chain() {
    // Maps a token to the one forced after it. The last prompt token picks the entry, so a prompt
    // ending in [TRANSCRIBE] and one ending in [/INST] give different words.
    return {{id_of("[TRANSCRIBE]"), word_id(" hi")},
            {word_id(" hi"), eos_id()},
            {id_of("[/INST]"), word_id(" salut")},
            {word_id(" salut"), eos_id()}};
}

// " hi salut" for ever.
inline std::map<int32_t, int32_t> cycling_chain() {
    // Both entry points are kept and only the two edges to end-of-stream are replaced, so a run
    // has to be stopped by some other limit.
    std::map<int32_t, int32_t> next = greeting_chain();
    next[word_id(" hi")] = word_id(" salut");
    next[word_id(" salut")] = word_id(" hi");
    return next;
}

inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Geometry& g = {}) {
    fixture::ModelSpec s = model_description(g);
    audio_llm_fixture::force_decoder(s, decoder_shape(g), g.seed + 99, next);
    // Done after force_decoder so that the head copies the embedding's final fill. Each logit is
    // then the product of the hidden state with that token's own embedding row. The type is set to
    // F32 because model_description may have made the head quantized.
    fixture::TensorSpec* head = s.tensor("dec.output.weight");
    head->type = GGML_TYPE_F32;
    head->fill = s.tensor("dec.token_embd.weight")->fill;
    return s;
}

class Loaded : public audio_llm_fixture::LoadedModel {
public:
    explicit Loaded(const fixture::ModelSpec& description, int32_t backend = AURALIS_BACKEND_CPU, int32_t n_ctx = 0,
                    int32_t threads = 1)
        : LoadedModel(description, "voxtral", backend, n_ctx, threads) {}
    using LoadedModel::run;
};

using audio_llm_fixture::clip;

}  // namespace voxtral_fixture
