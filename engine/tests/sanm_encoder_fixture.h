// What the tiny model files of the SAN-M filterbank models (SenseVoice,
// FunASR-Nano) share: the encoder's and the front end's keys, the encoder's
// tensors, and a plain double-precision reference of the encoder over
// given filterbank rows.
//
// The tiny geometry: 8 mels stacked 7 at a stride of 6 (rows of 56), width
// 16, 2 heads, feed-forward 32, memory kernel 5, the first block plus one
// encoder block and one tp block, window 400 and hop 160 at 16 kHz.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "sanm_reference.h"

namespace sanm_encoder_fixture {

struct Geometry {
    int64_t mels = 8, lfr_m = 7, lfr_n = 6;
    int64_t d_model = 16, heads = 2, d_ff = 32, kernel = 5;
    int64_t n_blocks = 2, tp_blocks = 1;
    int64_t win = 400, hop = 160, n_fft = 512;
    int64_t d_input() const { return mels * lfr_m; }
};

struct Types {
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type kernel = GGML_TYPE_F32;
};

// The encoder keys below `prefix` ("stt.sensevoice.encoder.").
inline void add_encoder_keys(fixture::ModelSpec& s, const std::string& prefix, const Geometry& g) {
    s.set(prefix + "n_blocks", uint32_t(g.n_blocks))
        .set(prefix + "tp_blocks", uint32_t(g.tp_blocks))
        .set(prefix + "d_model", uint32_t(g.d_model))
        .set(prefix + "d_input", uint32_t(g.d_input()))
        .set(prefix + "n_heads", uint32_t(g.heads))
        .set(prefix + "d_ff", uint32_t(g.d_ff))
        .set(prefix + "kernel_size", uint32_t(g.kernel))
        .set(prefix + "sanm_shift", uint32_t(0))
        .set(prefix + "attention_type", std::string("sanm"))
        .set(prefix + "normalize_before", true);
}

inline void add_frontend_keys(fixture::ModelSpec& s, const Geometry& g, const std::string& normalize) {
    s.set("stt.frontend.type", std::string("kaldi_fbank_lfr"))
        .set("stt.frontend.num_mels", uint32_t(g.mels))
        .set("stt.frontend.sample_rate", uint32_t(16000))
        .set("stt.frontend.n_fft", uint32_t(g.n_fft))
        .set("stt.frontend.win_length", uint32_t(g.win))
        .set("stt.frontend.hop_length", uint32_t(g.hop))
        .set("stt.frontend.window", std::string("hamming"))
        .set("stt.frontend.normalize", normalize)
        .set("stt.frontend.fbank_style", std::string("kaldi_htk"))
        .set("stt.frontend.dither", 0.0f)
        .set("stt.frontend.upscale_samples", true)
        .set("stt.frontend.snip_edges", true)
        .set("stt.frontend.lfr_m", uint32_t(g.lfr_m))
        .set("stt.frontend.lfr_n", uint32_t(g.lfr_n));
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows (the first block's 56 or 560 inputs).
inline ggml_type matrix_type(const Types& t, int64_t in) {
    return in % ggml_blck_size(t.matrix) == 0 ? t.matrix : GGML_TYPE_F16;
}

inline void add_block(fixture::ModelSpec& s, const std::string& p, int64_t width, const Geometry& g, const Types& t,
                      uint32_t& seed) {
    const int64_t d = g.d_model;
    auto vec = [&](const std::string& n, int64_t len, float offset) {
        s.add_tensor(p + n, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed, 0.2f, offset));
    };
    auto mat = [&](const std::string& n, int64_t in, int64_t out) {
        s.add_tensor(p + n, matrix_type(t, in), {in, out}, fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    vec(".norm_attn.weight", width, 1.0f);
    vec(".norm_attn.bias", width, 0.0f);
    mat(".attn.qkv.weight", width, 3 * d);
    vec(".attn.qkv.bias", 3 * d, 0.0f);
    mat(".attn.out.weight", d, d);
    vec(".attn.out.bias", d, 0.0f);
    s.add_tensor(p + ".attn.fsmn.weight", t.kernel, {g.kernel, 1, d}, fixture::Fill::random(++seed, 0.5f));
    vec(".norm_ffn.weight", d, 1.0f);
    vec(".norm_ffn.bias", d, 0.0f);
    mat(".ffn.fc1.weight", d, g.d_ff);
    vec(".ffn.fc1.bias", g.d_ff, 0.0f);
    mat(".ffn.fc2.weight", g.d_ff, d);
    vec(".ffn.fc2.bias", d, 0.0f);
}

// The stack from "enc.encoders0.0" to "enc.tp_norm".
inline void add_encoder(fixture::ModelSpec& s, const Geometry& g, const Types& t, uint32_t& seed) {
    const int64_t d = g.d_model;
    add_block(s, "enc.encoders0.0", g.d_input(), g, t, seed);
    for (int64_t i = 0; i + 1 < g.n_blocks; ++i) add_block(s, "enc.encoders." + std::to_string(i), d, g, t, seed);
    s.add_tensor("enc.after_norm.weight", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f, 1.0f));
    s.add_tensor("enc.after_norm.bias", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f));
    for (int64_t i = 0; i < g.tp_blocks; ++i) add_block(s, "enc.tp_encoders." + std::to_string(i), d, g, t, seed);
    s.add_tensor("enc.tp_norm.weight", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f, 1.0f));
    s.add_tensor("enc.tp_norm.bias", GGML_TYPE_F32, {d}, fixture::Fill::random(++seed, 0.2f));
}

// A tensor's values as the model holds them.
inline ref::Values values(const fixture::ModelSpec& s, const std::string& name) {
    const std::vector<float> stored = s.stored_values(name);
    return ref::Values(stored.begin(), stored.end());
}

// x [width, rows] scaled by sqrt(d_model), plus the positions from 1: sines
// in the first half of a row, cosines in the second, at the frequencies
// 10000^(-k / (half - 1)).
inline void embed(ref::Values& x, int64_t rows, int64_t width, int64_t d_model) {
    const int64_t half = width / 2;
    for (int64_t t = 0; t < rows; ++t) {
        for (int64_t i = 0; i < width; ++i) {
            double& value = x[size_t(t * width + i)];
            value *= std::sqrt(double(d_model));
            if (i >= 2 * half) continue;
            const int64_t k = i % half;
            const double angle = double(t + 1) * std::exp(-double(k) * std::log(10000.0) / double(half - 1));
            value += i < half ? std::sin(angle) : std::cos(angle);
        }
    }
}

// The encoder's math in index form, one clip at a time.
class EncoderReference {
public:
    EncoderReference(const fixture::ModelSpec& s, const Geometry& g) : s_(s), g_(g) {}

    // The stack over embedded rows [d_input, T] → [d_model, T].
    ref::Values stack(ref::Values x) const {
        const int64_t in = g_.d_input(), d = g_.d_model;
        x = ref::sanm_block(block("enc.encoders0.0"), geometry(in), x, false);
        for (int64_t i = 0; i + 1 < g_.n_blocks; ++i) {
            x = ref::sanm_block(block("enc.encoders." + std::to_string(i)), geometry(d), x, true);
        }
        const ref::Values after_bias = values(s_, "enc.after_norm.bias"), tp_bias = values(s_, "enc.tp_norm.bias");
        x = ref::layer_norm(x, values(s_, "enc.after_norm.weight"), &after_bias, d, 1e-12);
        for (int64_t i = 0; i < g_.tp_blocks; ++i) {
            x = ref::sanm_block(block("enc.tp_encoders." + std::to_string(i)), geometry(d), x, true);
        }
        return ref::layer_norm(x, values(s_, "enc.tp_norm.weight"), &tp_bias, d, 1e-12);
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

}  // namespace sanm_encoder_fixture
