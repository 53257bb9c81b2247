// Tiny SenseVoice model files for tests and benchmarks, and a plain
// double-precision reference of the encoder over given filterbank rows.
//
// The tiny geometry is sanm_encoder_fixture.h's. The vocabulary has 42 pieces, the blank first; the special ids are the
// prefix rows 0, 3, 4, 7, 11, 12, 13, 14 and 15.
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
#include "sanm_encoder_fixture.h"

namespace sensevoice_fixture {

using sanm_encoder_fixture::Geometry;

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
    s.set("general.architecture", std::string("sensevoice"));
    sanm_encoder_fixture::add_encoder_keys(s, "stt.sensevoice.encoder.", g);
    for (size_t i = 0; i < std::size(kSpecialKeys); ++i) {
        s.set(std::string("stt.sensevoice.special.") + kSpecialKeys[i], uint32_t(kSpecialRows[i]));
    }
    sanm_encoder_fixture::add_frontend_keys(s, g, "per_feature");
}

inline sanm_encoder_fixture::Types types(const Options& o) { return {o.matrix_type, o.kernel_type}; }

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
    sanm_encoder_fixture::add_encoder(s, g, types(o), seed);
    if (o.forced_piece.empty()) {
        s.add_tensor("ctc.head.weight", sanm_encoder_fixture::matrix_type(types(o), d), {d, v},
                     fixture::Fill::random(++seed, 0.5f));
        s.add_tensor("ctc.head.bias", GGML_TYPE_F32, {v}, fixture::Fill::random(++seed, 0.2f));
    } else {
        std::vector<float> bias(size_t(v), 0.0f);
        bias[size_t(piece_id(o.forced_piece))] = 10.0f;
        s.add_tensor("ctc.head.weight", sanm_encoder_fixture::matrix_type(types(o), d), {d, v},
                     fixture::Fill::constant(0.0f));
        s.add_tensor("ctc.head.bias", GGML_TYPE_F32, {v}, fixture::Fill::given(bias));
    }
    return s;
}

inline Options forced(const std::string& piece) {
    Options o;
    o.forced_piece = piece;
    return o;
}

using sanm_encoder_fixture::values;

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
        sanm_encoder_fixture::embed(x, total, in, d);
        x = sanm_encoder_fixture::EncoderReference(s_, g_).stack(x);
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
    const fixture::ModelSpec& s_;
    Geometry g_;
};

}  // namespace sensevoice_fixture
