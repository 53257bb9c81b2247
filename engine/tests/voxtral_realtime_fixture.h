// Tiny Voxtral Realtime model files for tests, benchmarks and fuzz seeds,
// described as a model description (which a test may change) and then
// written with the fixture writer.
//
// The vocabulary is the tiny byte-level BPE (fixture/tiny_tokenizers.h) plus
// a bos control token "<s>", the streaming pad control token and a merge
// that makes " hi" one token. <|im_end|> is end-of-stream.
//
// The forced-output variant makes the transcript known: the projector and
// every ada network output zero, every attention output projection is zero,
// and the first decoder layer's feed-forward is a token-to-next-token table
// (forced_decoder_fixture.h).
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

#include "forced_decoder_fixture.h"
#include "gguf_fixture.h"
#include "model_spec.h"
#include "tiny_tokenizers.h"

namespace voxtral_realtime_fixture {

// The sizes of a tiny model. add_keys and add_tensors both read them, so changing a field moves
// the metadata and the tensor shapes together and the file stays consistent.
struct Geometry {
    int64_t enc_width = 16;
    int64_t enc_heads = 2;
    int64_t enc_head_dim = 8;
    int64_t enc_ffn = 32;
    int64_t mels = 16;
    int64_t n_fft = 400;  // also the window length
    // Small enough that short test clips outgrow it: 37 mel frames already make 18 encoder frames.
    int64_t enc_window = 8;
    int64_t enc_layers = 2;
    // Encoder frames joined into one projector input, here 4 * 16 = 64 values wide.
    int64_t downsample = 4;
    int64_t hidden = 16;
    int64_t dec_layers = 2;
    int64_t heads = 2;
    // Fewer than `heads`, so the decoder's key and value matrices are 8 wide where its query
    // matrix is 16.
    int64_t kv_heads = 1;
    int64_t head_dim = 8;
    int64_t ffn = 32;
    int64_t ada = 4;
    int64_t dec_window = 256;
    int64_t positions = 4096;
    int64_t default_delay = 6;
    std::string hidden_act = "silu";
    int64_t vocab = 0;                      // 0: the fixture's own tokens; more: padded with unused control tokens
    ggml_type matrix_type = GGML_TYPE_F32;  // where the row length allows it
    ggml_type kernel_type = GGML_TYPE_F32;
    // The first tensor's seed; each randomly filled tensor after it takes the next number.
    uint32_t seed = 11;
};

// The geometry of tests that look past the features: a power-of-two
// transform costs the front end a fraction of the model's 400.
inline Geometry quick_front_end() {
    Geometry g;
    g.n_fft = 256;
    return g;
}

// The order here fixes the token ids: these words follow the byte-level tokens directly, and
// tokens() puts " hi" after them.
inline const std::vector<std::string>& extra_words() {
    static const std::vector<std::string> words{"<s>", "[STREAMING_PAD]"};
    return words;
}

// The position in this list is the token id. add_vocabulary appends token types in the same order,
// so a token added here needs its type added there.
inline std::vector<std::string> tokens() {
    std::vector<std::string> t = fixture::byte_bpe_tokens();
    for (const std::string& w : extra_words()) t.push_back(w);
    t.push_back(fixture::byte_symbols(" hi"));
    return t;
}

// Gives the first match, or -1 for a text that is no token. The padding tokens that add_vocabulary
// may append are not searched.
inline int32_t id_of(const std::string& text) {
    const std::vector<std::string> t = tokens();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == text) return int32_t(i);
    }
    return -1;
}

inline int32_t bos_id() { return id_of("<s>"); }
inline int32_t pad_id() { return id_of("[STREAMING_PAD]"); }
inline int32_t eos_id() { return id_of("<|im_end|>"); }
// The token is stored in its byte-level spelling, so the plain text " hi" would not be found.
inline int32_t hi_id() { return id_of(fixture::byte_symbols(" hi")); }
// Never less than the fixture's own tokens: with 282 of them, a `vocab` of 0 or 100 gives 282 and
// one of 300 gives 300.
inline int64_t vocab_size(const Geometry& g = {}) { return std::max<int64_t>(int64_t(tokens().size()), g.vocab); }

// Input samples per audio token: eight hops of 160.
inline constexpr int32_t kSamplesPerToken = 1280;

// Extends the byte-level vocabulary by reading its lists back, appending to them and setting them
// again. Tokens and types are parallel lists and must end up equally long.
inline void add_vocabulary(fixture::ModelSpec& s, const Geometry& g) {
    fixture::add_byte_bpe_vocabulary(s);
    std::vector<int32_t> types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    std::vector<std::string> merges = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.merges"));
    // Type 3 marks a control token and type 1 a normal one, so the extra words are control tokens
    // and " hi" is ordinary text.
    for (size_t i = 0; i < extra_words().size(); ++i) types.push_back(3);
    types.push_back(1);
    // Joins " h" and "i" into " hi". Being last in the list, it ranks below all the merges already
    // there.
    merges.push_back(fixture::byte_symbols(" h") + " " + fixture::byte_symbols("i"));
    std::vector<std::string> all = tokens();
    // The padding goes after the named tokens, so their ids do not move. A `vocab` of 284 adds
    // "<|unused_282|>" and "<|unused_283|>".
    for (int64_t i = int64_t(all.size()); i < vocab_size(g); ++i) {
        all.push_back("<|unused_" + std::to_string(i) + "|>");
        types.push_back(3);
    }
    s.set("tokenizer.ggml.tokens", all)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.merges", merges)
        .set("tokenizer.ggml.bos_token_id", uint32_t(bos_id()));
}

// Several keys are derived from others because the loader refuses a file where they disagree: the
// encoder's key/value heads equal its heads, the projector input is width times downsample (16 * 4
// = 64), and the time embedding is as wide as the decoder.
inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const auto key = [&s](const std::string& name, fixture::Value v) {
        s.set("stt.voxtral_realtime." + name, std::move(v));
    };
    s.set("general.architecture", std::string("voxtral_realtime"));
    key("encoder.n_layers", u32(g.enc_layers));
    key("encoder.d_model", u32(g.enc_width));
    key("encoder.n_heads", u32(g.enc_heads));
    key("encoder.n_kv_heads", u32(g.enc_heads));
    key("encoder.head_dim", u32(g.enc_head_dim));
    key("encoder.ffn_dim", u32(g.enc_ffn));
    key("encoder.num_mel_bins", u32(g.mels));
    key("encoder.max_position_embeddings", uint32_t{8192});
    key("encoder.sliding_window", u32(g.enc_window));
    key("encoder.rope_theta", 1000000.0f);
    key("encoder.rms_norm_eps", 1e-5f);
    key("encoder.hidden_act", std::string("silu"));
    key("projector.downsample_factor", u32(g.downsample));
    key("projector.input_dim", u32(g.enc_width * g.downsample));
    key("projector.hidden_act", std::string("gelu"));
    // Mel frames per audio token: two for each encoder frame, so 8 with a downsample of 4.
    key("projector.audio_length_per_tok", u32(2 * g.downsample));
    key("decoder.n_layers", u32(g.dec_layers));
    key("decoder.hidden_size", u32(g.hidden));
    key("decoder.intermediate_size", u32(g.ffn));
    key("decoder.n_heads", u32(g.heads));
    key("decoder.n_kv_heads", u32(g.kv_heads));
    key("decoder.head_dim", u32(g.head_dim));
    key("decoder.hidden_act", g.hidden_act);
    key("decoder.rms_norm_eps", 1e-5f);
    key("decoder.rope_theta", 1000000.0f);
    key("decoder.sliding_window", u32(g.dec_window));
    key("decoder.max_position_embeddings", u32(g.positions));
    key("decoder.vocab_size", u32(vocab_size(g)));
    key("time.default_num_delay_tokens", u32(g.default_delay));
    key("time.embed_theta", 10000.0f);
    key("time.embed_dim", u32(g.hidden));
    key("time.ada_hidden", u32(g.ada));
    key("streaming_pad_token_id", uint32_t(pad_id()));
    // The mel count repeats the encoder's, and n_fft serves as the window length too. A hop of 160
    // samples at 16 kHz is 10 ms, which makes a token of eight hops 80 ms long.
    s.set("stt.frontend.type", std::string("mel"))
        .set("stt.frontend.num_mels", u32(g.mels))
        .set("stt.frontend.sample_rate", uint32_t{16000})
        .set("stt.frontend.n_fft", u32(g.n_fft))
        .set("stt.frontend.win_length", u32(g.n_fft))
        .set("stt.frontend.hop_length", uint32_t{160})
        .set("stt.frontend.window", std::string("hann_periodic"))
        .set("stt.frontend.normalize", std::string("global"))
        .set("stt.frontend.global_log_mel_max", 1.5f)
        .set("stt.frontend.dither", 0.0f)
        .set("stt.frontend.pre_emphasis", 0.0f)
        .set("stt.frontend.f_min", 0.0f)
        .set("stt.frontend.f_max", 8000.0f);
}

// Seeds are handed out in the order of the calls, so a tensor inserted in the middle changes the
// random values of all those filled after it.
inline void add_tensors(fixture::ModelSpec& s, const Geometry& g) {
    uint32_t seed = g.seed;
    const auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        // A quantized row must be a whole number of blocks. Q8_0 has blocks of 32, so the 32-wide
        // input of ffn.down takes it, while gate and up, with rows of 16, stay F32.
        const bool fits = in % ggml_blck_size(g.matrix_type) == 0;
        // Dividing by the root of the input width, 0.25 for 16 inputs, keeps the size of the
        // products from growing with the row length.
        s.add_tensor(name, fits ? g.matrix_type : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(in))));
    };
    // Vectors are F32 whatever the matrix type. Norm weights are spread around 1 and biases around
    // 0.
    const auto vec = [&](const std::string& name, int64_t n, float scale, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, scale, offset));
    };
    // The attention width is kept apart from the encoder width, although both are 16 by default:
    // q, k and v map e to a, and attn.out maps back.
    const int64_t e = g.enc_width, a = g.enc_heads * g.enc_head_dim;
    // The shape is kernel length, input channels, output channels, so each output sums 3 * mels
    // products and the scale follows that number.
    s.add_tensor("enc.conv.0.weight", g.kernel_type, {3, g.mels, e},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(3 * g.mels))));
    vec("enc.conv.0.bias", e, 0.1f, 0.0f);
    s.add_tensor("enc.conv.1.weight", g.kernel_type, {3, e, e},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(3 * e))));
    vec("enc.conv.1.bias", e, 0.1f, 0.0f);
    vec("enc.final_norm.weight", e, 0.2f, 1.0f);
    for (int64_t i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", e, 0.2f, 1.0f);
        matrix(p + "attn.q.weight", e, a);
        vec(p + "attn.q.bias", a, 0.1f, 0.0f);
        matrix(p + "attn.k.weight", e, a);
        matrix(p + "attn.v.weight", e, a);
        vec(p + "attn.v.bias", a, 0.1f, 0.0f);
        matrix(p + "attn.out.weight", a, e);
        vec(p + "attn.out.bias", e, 0.1f, 0.0f);
        vec(p + "norm_ffn.weight", e, 0.2f, 1.0f);
        matrix(p + "ffn.gate.weight", e, g.enc_ffn);
        matrix(p + "ffn.up.weight", e, g.enc_ffn);
        matrix(p + "ffn.down.weight", g.enc_ffn, e);
        vec(p + "ffn.down.bias", e, 0.1f, 0.0f);
    }
    const int64_t h = g.hidden;
    matrix("proj.linear_1.weight", e * g.downsample, h);
    matrix("proj.linear_2.weight", h, h);
    // No separate output head is written: the decoder is tied, so this matrix both embeds the
    // tokens and scores them.
    matrix("dec.token_embd.weight", h, vocab_size(g));
    for (int64_t i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", h, 0.2f, 1.0f);
        vec(p + "norm_ffn.weight", h, 0.2f, 1.0f);
        matrix(p + "attn.q.weight", h, g.heads * g.head_dim);
        matrix(p + "attn.k.weight", h, g.kv_heads * g.head_dim);
        matrix(p + "attn.v.weight", h, g.kv_heads * g.head_dim);
        matrix(p + "attn.o.weight", g.heads * g.head_dim, h);
        matrix(p + "ffn.gate.weight", h, g.ffn);
        matrix(p + "ffn.up.weight", h, g.ffn);
        matrix(p + "ffn.down.weight", g.ffn, h);
        matrix(p + "ada.linear_1.weight", h, g.ada);
        matrix(p + "ada.linear_2.weight", g.ada, h);
    }
    vec("dec.output_norm.weight", h, 0.2f, 1.0f);
    // Falls from 1 in equal ratios: with h = 16 the eight values end at 10000^(-14/16), about
    // 0.000316. The base has to stay equal to the time.embed_theta key.
    std::vector<float> inv_freq;
    for (int64_t i = 0; i < h / 2; ++i) inv_freq.push_back(float(std::pow(10000.0, -2.0 * double(i) / double(h))));
    s.add_tensor("dec.time_embed.inv_freq", GGML_TYPE_F32, {h / 2}, fixture::Fill::given(inv_freq));
}

// A model of random weights.
inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    add_vocabulary(s, g);
    add_keys(s, g);
    add_tensors(s, g);
    return s;
}

// Gives the tensor F32 values from `fill`.
inline void set_f32(fixture::ModelSpec& s, const std::string& name, fixture::Fill fill) {
    // The name must belong to a tensor already in the description. Its shape stays, so given
    // values must fill it exactly; the type becomes F32 even where the geometry asked for a
    // quantized matrix.
    fixture::TensorSpec* t = s.tensor(name);
    t->type = GGML_TYPE_F32;
    t->fill = std::move(fill);
}

// The forced-output variant with the transitions `next`.
inline fixture::ModelSpec forced_description(const std::map<int32_t, int32_t>& next, const Geometry& g = {}) {
    fixture::ModelSpec s = model_description(g);
    // The offset of 99 keeps this seed clear of those the default geometry uses for its tensors,
    // which run from 11 to 67.
    const fixture::ForcedDecoder forced = fixture::forced_decoder(g.hidden, g.ffn, vocab_size(g), g.seed + 99, next);
    using fixture::Fill;
    // With the tied head this one matrix gives the token that goes in and scores the one that
    // comes out, so the feed-forward table has to be built from the same embedding.
    set_f32(s, "dec.token_embd.weight", Fill::given(forced.embedding));
    set_f32(s, "dec.output_norm.weight", Fill::constant(1.0f));
    // The projector has no bias tensor, so a zero last matrix gives zero embeddings for any clip.
    // The encoder keeps its random weights and still runs in full.
    set_f32(s, "proj.linear_2.weight", Fill::constant(0.0f));
    for (int64_t layer = 0; layer < g.dec_layers; ++layer) {
        const std::string p = "dec.blocks." + std::to_string(layer) + ".";
        // With no attention output, a prediction depends on the current token alone and not on
        // those before it.
        set_f32(s, p + "attn.o.weight", Fill::constant(0.0f));
        set_f32(s, p + "norm_ffn.weight", Fill::constant(1.0f));
        set_f32(s, p + "ada.linear_2.weight", Fill::constant(0.0f));
        // Only the first layer holds the table; the feed-forward of later layers adds zero and
        // passes its result on unchanged.
        const bool table = layer == 0;
        set_f32(s, p + "ffn.gate.weight", table ? Fill::given(forced.gate) : Fill::constant(0.0f));
        set_f32(s, p + "ffn.up.weight", table ? Fill::given(forced.up) : Fill::constant(0.0f));
        set_f32(s, p + "ffn.down.weight", table ? Fill::given(forced.down) : Fill::constant(0.0f));
    }
    return s;
}

// pad → " hi" → end-of-stream: the transcript "hi".
inline std::map<int32_t, int32_t> hi_chain() { return {{pad_id(), hi_id()}, {hi_id(), eos_id()}}; }

// pad → pad: nothing but pads until the audio ends.
inline std::map<int32_t, int32_t> pad_chain() { return {{pad_id(), pad_id()}}; }

// n samples of a quiet tone: any audio serves a forced-output model.
inline std::vector<float> clip(size_t n) {
    // The tone starts at phase zero and has no randomness, so a shorter clip equals the start of a
    // longer one.
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = 0.1f * float(std::sin(0.05 * double(i)));
    return samples;
}

inline constexpr const char* kNoVulkan =
    "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";

}  // namespace voxtral_realtime_fixture
