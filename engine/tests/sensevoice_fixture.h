// Tiny SenseVoice model files for tests and benchmarks, and a plain
// double-precision reference of the encoder over given filterbank rows.
//
// The tiny geometry: 8 mels stacked 7 at a stride of 6 (rows of 56), width
// 16, 2 heads, feed-forward 32, memory kernel 5, the first block plus one
// encoder block and one tp block, window 400 and hop 160 at 16 kHz. The
// vocabulary has 42 pieces, the blank first; the special ids are the prefix
// rows 0, 3, 4, 7, 11, 12, 13, 14 and 15.
//
// Forced-output variants zero the CTC head's weight and give one piece a
// large bias, so that it wins every frame whatever the audio.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "sanm_reference.h"

namespace sensevoice_fixture {

struct Geometry {
    int64_t mels = 8, lfr_m = 7, lfr_n = 6;
    int64_t d_model = 16, heads = 2, d_ff = 32, kernel = 5;
    int64_t n_blocks = 2, tp_blocks = 1;
    int64_t win = 400, hop = 160, n_fft = 512;
    int64_t d_input() const { return mels * lfr_m; }
};

struct Options {
    Geometry g;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 11;
    int64_t extra_pieces = 0;  // text pieces "▁t<i>" after the fixed vocabulary
    // Non-empty: the CTC head picks this piece on every frame.
    std::string forced_piece;
};

inline constexpr const char* kSpecialKeys[] = {"lang_auto", "lang_zh",       "lang_en", "lang_yue", "lang_ja",
                                               "lang_ko",   "lang_nospeech", "withitn", "woitn"};
inline constexpr int32_t kSpecialRows[] = {0, 3, 4, 7, 11, 12, 13, 14, 15};
inline constexpr int32_t kWithItnRow = 14, kWoItnRow = 15, kAutoRow = 0, kEnRow = 4;

inline const std::string kWordStart = "\xE2\x96\x81";

// The blank first, then controls, then the text pieces.
inline std::vector<std::string> vocabulary(int64_t extra_pieces = 0) {
    std::vector<std::string> v{"<blank>",     "<s>",         "</s>",      "<|zh|>",       "<|en|>",
                               "<|yue|>",     "<|ja|>",      "<|ko|>",    "<|nospeech|>", "<|Speech|>",
                               "<|NEUTRAL|>", "<|withitn|>", "<|woitn|>", kWordStart};
    for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
    v.push_back(kWordStart + "hello");
    v.push_back(kWordStart + "world");
    for (int64_t i = 0; i < extra_pieces; ++i) v.push_back(kWordStart + "t" + std::to_string(i));
    return v;
}

inline int32_t piece_id(const std::string& piece) {
    const std::vector<std::string> v = vocabulary();
    const auto it = std::find(v.begin(), v.end(), piece);
    return it == v.end() ? -1 : int32_t(it - v.begin());
}

inline int32_t vocabulary_size() { return int32_t(vocabulary().size()); }

inline void add_vocabulary(fixture::ModelSpec& description, int64_t extra_pieces) {
    const std::vector<std::string> v = vocabulary(extra_pieces);
    std::vector<int32_t> types(v.size(), 1);
    for (size_t i = 1; i < v.size() && v[i].compare(0, 1, "<") == 0; ++i) types[i] = 3;
    std::vector<float> scores(v.size(), 0.0f);
    for (size_t i = 0; i < v.size(); ++i) scores[i] = -float(i);
    description.set("tokenizer.ggml.model", std::string("unigram"))
        .set("tokenizer.ggml.tokens", v)
        .set("tokenizer.ggml.scores", scores)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.unknown_token_id", uint32_t(0))
        .set("tokenizer.ggml.bos_token_id", uint32_t(1))
        .set("tokenizer.ggml.eos_token_id", uint32_t(2));
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const std::string e = "stt.sensevoice.encoder.";
    s.set("general.architecture", std::string("sensevoice"))
        .set(e + "n_blocks", uint32_t(g.n_blocks))
        .set(e + "tp_blocks", uint32_t(g.tp_blocks))
        .set(e + "d_model", uint32_t(g.d_model))
        .set(e + "d_input", uint32_t(g.d_input()))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "d_ff", uint32_t(g.d_ff))
        .set(e + "kernel_size", uint32_t(g.kernel))
        .set(e + "sanm_shift", uint32_t(0))
        .set(e + "attention_type", std::string("sanm"))
        .set(e + "normalize_before", true);
    for (size_t i = 0; i < std::size(kSpecialKeys); ++i) {
        s.set(std::string("stt.sensevoice.special.") + kSpecialKeys[i], uint32_t(kSpecialRows[i]));
    }
    s.set("stt.frontend.type", std::string("kaldi_fbank_lfr"))
        .set("stt.frontend.num_mels", uint32_t(g.mels))
        .set("stt.frontend.sample_rate", uint32_t(16000))
        .set("stt.frontend.n_fft", uint32_t(g.n_fft))
        .set("stt.frontend.win_length", uint32_t(g.win))
        .set("stt.frontend.hop_length", uint32_t(g.hop))
        .set("stt.frontend.window", std::string("hamming"))
        .set("stt.frontend.normalize", std::string("per_feature"))
        .set("stt.frontend.fbank_style", std::string("kaldi_htk"))
        .set("stt.frontend.dither", 0.0f)
        .set("stt.frontend.upscale_samples", true)
        .set("stt.frontend.snip_edges", true)
        .set("stt.frontend.lfr_m", uint32_t(g.lfr_m))
        .set("stt.frontend.lfr_n", uint32_t(g.lfr_n));
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows (the first block's 56 or 560 inputs).
inline ggml_type matrix_type(const Options& o, int64_t in) {
    return in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F16;
}

inline void add_block(fixture::ModelSpec& s, const std::string& p, int64_t width, const Options& o, uint32_t& seed) {
    const Geometry& g = o.g;
    const int64_t d = g.d_model;
    auto vec = [&](const std::string& n, int64_t len, float offset) {
        s.add_tensor(p + n, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed, 0.2f, offset));
    };
    auto mat = [&](const std::string& n, int64_t in, int64_t out) {
        s.add_tensor(p + n, matrix_type(o, in), {in, out}, fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    vec(".norm_attn.weight", width, 1.0f);
    vec(".norm_attn.bias", width, 0.0f);
    mat(".attn.qkv.weight", width, 3 * d);
    vec(".attn.qkv.bias", 3 * d, 0.0f);
    mat(".attn.out.weight", d, d);
    vec(".attn.out.bias", d, 0.0f);
    s.add_tensor(p + ".attn.fsmn.weight", o.kernel_type, {g.kernel, 1, d}, fixture::Fill::random(++seed, 0.5f));
    vec(".norm_ffn.weight", d, 1.0f);
    vec(".norm_ffn.bias", d, 0.0f);
    mat(".ffn.fc1.weight", d, g.d_ff);
    vec(".ffn.fc1.bias", g.d_ff, 0.0f);
    mat(".ffn.fc2.weight", g.d_ff, d);
    vec(".ffn.fc2.bias", d, 0.0f);
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    const int64_t d = g.d_model, in = g.d_input(), v = int64_t(vocabulary(o.extra_pieces).size());
    add_vocabulary(s, o.extra_pieces);
    add_keys(s, g);
    uint32_t seed = o.seed * 1000;
    // The CMVN of a real model brings log energies near zero mean and unit
    // variance: shift about -10, scale about 0.2.
    s.add_tensor("frontend.cmvn.shift", GGML_TYPE_F32, {in}, fixture::Fill::random(++seed, 1.0f, -10.0f));
    s.add_tensor("frontend.cmvn.scale", GGML_TYPE_F32, {in}, fixture::Fill::random(++seed, 0.05f, 0.2f));
    s.add_tensor("enc.embed.weight", GGML_TYPE_F32, {in, 16}, fixture::Fill::random(++seed, 0.5f));
    add_block(s, "enc.encoders0.0", in, o, seed);
    for (int64_t i = 0; i + 1 < g.n_blocks; ++i) add_block(s, "enc.encoders." + std::to_string(i), d, o, seed);
    s.add_tensor("enc.after_norm.weight", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f, 1.0f));
    s.add_tensor("enc.after_norm.bias", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f));
    for (int64_t i = 0; i < g.tp_blocks; ++i) add_block(s, "enc.tp_encoders." + std::to_string(i), d, o, seed);
    s.add_tensor("enc.tp_norm.weight", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f, 1.0f));
    s.add_tensor("enc.tp_norm.bias", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f));
    if (o.forced_piece.empty()) {
        s.add_tensor("ctc.head.weight", matrix_type(o, d), {d, v}, fixture::Fill::random(++seed, 0.5f));
        s.add_tensor("ctc.head.bias", GGML_TYPE_F32, {v}, fixture::Fill::random(++seed, 0.2f));
    } else {
        std::vector<float> bias(size_t(v), 0.0f);
        bias[size_t(piece_id(o.forced_piece))] = 10.0f;
        s.add_tensor("ctc.head.weight", matrix_type(o, d), {d, v}, fixture::Fill::constant(0.0f));
        s.add_tensor("ctc.head.bias", GGML_TYPE_F32, {v}, fixture::Fill::given(bias));
    }
    return s;
}

inline Options forced(const std::string& piece) {
    Options o;
    o.forced_piece = piece;
    return o;
}

// A tensor's values as the model holds them.
inline ref::Values values(const fixture::ModelSpec& s, const std::string& name) {
    const std::vector<float> stored = s.stored_values(name);
    return ref::Values(stored.begin(), stored.end());
}

// The encoder's math in index form, one clip at a time.
class Reference {
public:
    explicit Reference(const fixture::ModelSpec& s, const Geometry& g = {}) : s_(s), g_(g) {}

    // Log-probabilities [vocab, T + 4] of `frames` rows of d_input features
    // with the given language and normalisation rows.
    ref::Values log_probs(const std::vector<float>& features, int64_t frames, int32_t language,
                          int32_t textnorm) const {
        const int64_t in = g_.d_input(), d = g_.d_model, total = frames + 4;
        const ref::Values table = values(s_, "enc.embed.weight");
        ref::Values x;
        for (int32_t row : {language, 1, 2, textnorm})
            x.insert(x.end(), table.begin() + row * in, table.begin() + (row + 1) * in);
        x.insert(x.end(), features.begin(), features.begin() + frames * in);
        // Positions from 1: sines in the first half of a row, cosines in the
        // second, at the frequencies 10000^(-k / (half - 1)).
        const int64_t half = in / 2;
        for (int64_t t = 0; t < total; ++t) {
            for (int64_t i = 0; i < in; ++i) {
                double& value = x[size_t(t * in + i)];
                value *= std::sqrt(double(d));
                if (i >= 2 * half) continue;
                const int64_t k = i % half;
                const double angle = double(t + 1) * std::exp(-double(k) * std::log(10000.0) / double(half - 1));
                value += i < half ? std::sin(angle) : std::cos(angle);
            }
        }
        x = ref::sanm_block(block("enc.encoders0.0"), geometry(in), x, false);
        for (int64_t i = 0; i + 1 < g_.n_blocks; ++i) {
            x = ref::sanm_block(block("enc.encoders." + std::to_string(i)), geometry(d), x, true);
        }
        const ref::Values after_bias = values(s_, "enc.after_norm.bias"), tp_bias = values(s_, "enc.tp_norm.bias");
        x = ref::layer_norm(x, values(s_, "enc.after_norm.weight"), &after_bias, d, 1e-12);
        for (int64_t i = 0; i < g_.tp_blocks; ++i) {
            x = ref::sanm_block(block("enc.tp_encoders." + std::to_string(i)), geometry(d), x, true);
        }
        x = ref::layer_norm(x, values(s_, "enc.tp_norm.weight"), &tp_bias, d, 1e-12);
        const int64_t v = vocabulary_size();
        const ref::Values bias = values(s_, "ctc.head.bias");
        ref::Values logits = ref::linear(values(s_, "ctc.head.weight"), &bias, x, d, v);
        for (int64_t t = 0; t < total; ++t) {
            double* row = logits.data() + t * v;
            const double top = *std::max_element(row, row + v);
            double sum = 0.0;
            for (int64_t j = 0; j < v; ++j) sum += std::exp(row[j] - top);
            for (int64_t j = 0; j < v; ++j) row[j] = row[j] - top - std::log(sum);
        }
        return logits;
    }

private:
    ref::SanmGeometry geometry(int64_t d_in) const { return {d_in, g_.d_model, g_.heads, g_.kernel, g_.d_ff}; }
    ref::SanmValues block(const std::string& p) const {
        return {
            values(s_, p + ".norm_attn.weight"), values(s_, p + ".norm_attn.bias"),  values(s_, p + ".attn.qkv.weight"),
            values(s_, p + ".attn.qkv.bias"),    values(s_, p + ".attn.out.weight"), values(s_, p + ".attn.out.bias"),
            values(s_, p + ".attn.fsmn.weight"), values(s_, p + ".norm_ffn.weight"), values(s_, p + ".norm_ffn.bias"),
            values(s_, p + ".ffn.fc1.weight"),   values(s_, p + ".ffn.fc1.bias"),    values(s_, p + ".ffn.fc2.weight"),
            values(s_, p + ".ffn.fc2.bias")};
    }
    const fixture::ModelSpec& s_;
    Geometry g_;
};

}  // namespace sensevoice_fixture
