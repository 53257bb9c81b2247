// A plain double-precision Whisper forward pass written from the math, for
// checking the engine's graphs: the encoder (two convolutions with exact
// GELU, learned positions, pre-norm blocks of unmasked attention and
// feed-forward, final norm) and the decoder (token and position
// embeddings, causal self-attention, cross-attention over the encoder
// states, feed-forward, final norm, the tied head) over a whole token
// history at once. Weights are the fixture description's values after a
// round trip through their storage type. Matrices are row-major
// [rows][columns]: a state of T rows of D values is x[t * D + d].
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "whisper_fixture.h"

namespace whisper_reference {

using Matrix = std::vector<double>;

class Reference {
public:
    explicit Reference(const whisper_fixture::Description& d) : d_(d) {
        for (const whisper_fixture::Weight& w : d.weights) {
            const std::vector<float> stored = fixture::round_trip(w.type, w.values);
            weights_[w.name] = Matrix(stored.begin(), stored.end());
        }
    }

    // frames: n_frames rows of n_mels values → T_enc rows of D values.
    Matrix encoder(const std::vector<float>& frames, int64_t n_frames) const {
        const auto& o = d_.o;
        Matrix x(frames.begin(), frames.end());
        x = gelu(conv(x, n_frames, o.mels, "enc.conv.0", 1));
        x = gelu(conv(x, n_frames, o.d_model, "enc.conv.1", 2));
        const int64_t T = n_frames / 2, D = o.d_model;
        const Matrix& pos = w("enc.pos_emb.weight");
        for (int64_t i = 0; i < T * D; ++i) x[size_t(i)] += pos[size_t(i)];
        for (int64_t b = 0; b < o.enc_layers; ++b) {
            const std::string p = "enc.blocks." + std::to_string(b) + ".";
            const Matrix h = norm(x, T, p + "norm_attn");
            add(x, attention(h, T, h, T, p + "attn", false));
            add(x, feed_forward(norm(x, T, p + "norm_ffn"), T, p));
        }
        return norm(x, T, "enc.final_norm");
    }

    // The logits of every position of `tokens` (n rows of n_vocab values),
    // or of the last position only.
    Matrix decoder(const Matrix& enc, int64_t T_enc, const std::vector<int32_t>& tokens, bool last_only = false) const {
        const auto& o = d_.o;
        const int64_t n = int64_t(tokens.size()), D = o.d_model;
        const Matrix& embd = w("dec.token_embd.weight");
        const Matrix& pos = w("dec.pos_emb.weight");
        Matrix x(size_t(n * D));
        for (int64_t t = 0; t < n; ++t) {
            for (int64_t c = 0; c < D; ++c) {
                x[size_t(t * D + c)] = embd[size_t(tokens[size_t(t)] * D + c)] + pos[size_t(t * D + c)];
            }
        }
        for (int64_t b = 0; b < o.dec_layers; ++b) {
            const std::string p = "dec.blocks." + std::to_string(b) + ".";
            const Matrix h = norm(x, n, p + "norm_self");
            add(x, attention(h, n, h, n, p + "self_attn", true));
            add(x, attention(norm(x, n, p + "norm_cross"), n, enc, T_enc, p + "cross_attn", false));
            add(x, feed_forward(norm(x, n, p + "norm_ffn"), n, p));
        }
        const Matrix out = norm(x, n, "dec.final_norm");
        const int64_t first = last_only ? n - 1 : 0;
        Matrix logits(size_t((n - first) * o.vocab));
        for (int64_t t = first; t < n; ++t) {
            for (int64_t v = 0; v < o.vocab; ++v) {
                double s = 0;
                for (int64_t c = 0; c < D; ++c) s += embd[size_t(v * D + c)] * out[size_t(t * D + c)];
                logits[size_t((t - first) * o.vocab + v)] = s;
            }
        }
        return logits;
    }

private:
    const Matrix& w(const std::string& name) const { return weights_.at(name); }

    static Matrix gelu(Matrix x) {
        for (double& v : x) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        return x;
    }

    static void add(Matrix& x, const Matrix& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }

    // x [T][in] · W (stored [out][in]) + b → [T][out].
    Matrix linear(const Matrix& x, int64_t T, const std::string& name, bool bias = true) const {
        const Matrix& W = w(name + ".weight");
        const int64_t out = int64_t(W.size()) / (int64_t(x.size()) / T), in = int64_t(x.size()) / T;
        Matrix y(size_t(T * out));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t o = 0; o < out; ++o) {
                double s = bias ? w(name + ".bias")[size_t(o)] : 0.0;
                for (int64_t i = 0; i < in; ++i) s += W[size_t(o * in + i)] * x[size_t(t * in + i)];
                y[size_t(t * out + o)] = s;
            }
        }
        return y;
    }

    // Kernel [3][C_in][C_out] as stored (tap fastest), padding 1.
    Matrix conv(const Matrix& x, int64_t L, int64_t C, const std::string& name, int stride) const {
        const Matrix& K = w(name + ".weight");
        const Matrix& b = w(name + ".bias");
        const int64_t out = int64_t(b.size()), L_out = (L - 1) / stride + 1;
        Matrix y(size_t(L_out * out));
        for (int64_t t = 0; t < L_out; ++t) {
            for (int64_t o = 0; o < out; ++o) {
                double s = b[size_t(o)];
                for (int64_t c = 0; c < C; ++c) {
                    for (int64_t k = 0; k < 3; ++k) {
                        const int64_t src = t * stride + k - 1;
                        if (src < 0 || src >= L) continue;
                        s += K[size_t((o * C + c) * 3 + k)] * x[size_t(src * C + c)];
                    }
                }
                y[size_t(t * out + o)] = s;
            }
        }
        return y;
    }

    Matrix norm(const Matrix& x, int64_t T, const std::string& name) const {
        const int64_t D = int64_t(x.size()) / T;
        const Matrix& g = w(name + ".weight");
        const Matrix& b = w(name + ".bias");
        Matrix y(x.size());
        for (int64_t t = 0; t < T; ++t) {
            double mean = 0, var = 0;
            for (int64_t c = 0; c < D; ++c) mean += x[size_t(t * D + c)];
            mean /= double(D);
            for (int64_t c = 0; c < D; ++c) var += std::pow(x[size_t(t * D + c)] - mean, 2);
            var /= double(D);
            for (int64_t c = 0; c < D; ++c) {
                y[size_t(t * D + c)] = (x[size_t(t * D + c)] - mean) / std::sqrt(var + 1e-5) * g[size_t(c)] + b[size_t(c)];
            }
        }
        return y;
    }

    // Queries from h [n][D], keys and values from src [m][D]; causal lets
    // query t see keys 0 … t.
    Matrix attention(const Matrix& h, int64_t n, const Matrix& src, int64_t m, const std::string& p, bool causal) const {
        const int64_t D = d_.o.d_model, H = d_.o.heads, hd = D / H;
        const Matrix q = linear(h, n, p + ".q"), k = linear(src, m, p + ".k", false), v = linear(src, m, p + ".v");
        Matrix out(size_t(n * D), 0.0);
        const double scale = 1.0 / std::sqrt(double(hd));
        for (int64_t head = 0; head < H; ++head) {
            for (int64_t t = 0; t < n; ++t) {
                const int64_t visible = causal ? t + 1 : m;
                std::vector<double> s(static_cast<size_t>(visible));
                double top = -INFINITY;
                for (int64_t j = 0; j < visible; ++j) {
                    double dot = 0;
                    for (int64_t c = 0; c < hd; ++c) dot += q[size_t(t * D + head * hd + c)] * k[size_t(j * D + head * hd + c)];
                    s[size_t(j)] = dot * scale;
                    top = std::max(top, s[size_t(j)]);
                }
                double sum = 0;
                for (double& e : s) sum += (e = std::exp(e - top));
                for (int64_t j = 0; j < visible; ++j) {
                    for (int64_t c = 0; c < hd; ++c) {
                        out[size_t(t * D + head * hd + c)] += s[size_t(j)] / sum * v[size_t(j * D + head * hd + c)];
                    }
                }
            }
        }
        return linear(out, n, p + ".out");
    }

    Matrix feed_forward(const Matrix& h, int64_t T, const std::string& p) const {
        return linear(gelu(linear(h, T, p + "ffn.fc1")), T, p + "ffn.fc2");
    }

    const whisper_fixture::Description& d_;
    std::map<std::string, Matrix> weights_;
};

// sqrt(sum (a - b)^2 / sum b^2).
template <typename A, typename B>
double relative_rms(const A& got, const B& want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        num += std::pow(double(got[i]) - double(want[i]), 2);
        den += std::pow(double(want[i]), 2);
    }
    return std::sqrt(num / std::max(den, 1e-300));
}

}  // namespace whisper_reference
