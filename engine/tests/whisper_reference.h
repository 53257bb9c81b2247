// A plain double-precision Whisper forward pass written from the math, for
// checking the engine's graphs on random weights: the two convolutions with
// exact GELU, the learned positions, the pre-norm encoder blocks and final
// norm; the decoder's causal self-attention, cross-attention over the
// encoder states, feed-forward and tied head. Values come from a fixture
// description; weights stored in a lossy type are first rounded through it,
// so the reference computes with what the engine loads.
//
// Layouts: a sequence of T frames of width D is stored frame-major
// (frame t at t * D); a weight of ggml shape [in, out] maps x to
// y[o] = sum_i W[o * in + i] x[i].
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "whisper_fixture.h"

namespace whisper_reference {

using Values = std::vector<double>;

// A description's weight values as the file's type stores them.
inline std::vector<float> stored(const whisper_fixture::Weight& w) {
    if (w.type == GGML_TYPE_F32) return w.values;
    const int64_t row = w.shape[0], rows = int64_t(w.values.size()) / row;
    std::vector<uint8_t> bytes(size_t(rows) * ggml_row_size(w.type, row));
    ggml_quantize_init(w.type);
    ggml_quantize_chunk(w.type, w.values.data(), bytes.data(), 0, rows, row, nullptr);
    std::vector<float> out(w.values.size());
    ggml_get_type_traits(w.type)->to_float(bytes.data(), out.data(), int64_t(out.size()));
    return out;
}

class Model {
public:
    explicit Model(const whisper_fixture::Description& d) : d_(d) {}

    const whisper_fixture::Description& description() const { return d_; }

    // mel: n_frames frames of n_mels bands, frame-major → [T_enc, D].
    Values encode(const std::vector<float>& mel, int64_t n_frames) const {
        const int64_t mels = d_.o.mels, D = d_.o.d_model;
        Values x(mel.begin(), mel.end());
        x = conv_gelu(x, n_frames, mels, "enc.conv.0", 1);
        x = conv_gelu(x, n_frames, D, "enc.conv.1", 2);
        const int64_t T = n_frames / 2;
        const std::vector<float>& pos = w("enc.pos_emb.weight");
        for (int64_t i = 0; i < T * D; ++i) x[size_t(i)] += pos[size_t(i)];
        for (int64_t b = 0; b < d_.o.enc_layers; ++b) {
            const std::string p = "enc.blocks." + std::to_string(b) + ".";
            const Values h = norm(x, p + "norm_attn");
            add_into(x, attention(h, h, T, T, p + "attn", nullptr));
            add_into(x, feed_forward(norm(x, p + "norm_ffn"), T, p + "ffn"));
        }
        return norm(x, "enc.final_norm");
    }

    // The logits [n, vocab] of every position of `tokens` (positions from
    // 0) over the encoder states enc [T_enc, D].
    Values logits(const std::vector<int32_t>& tokens, const Values& enc) const { return head(decode(tokens, enc), 0); }

    // The logits [vocab] of the last position only, for decoders that look
    // at one row per token.
    Values last_logits(const std::vector<int32_t>& tokens, const Values& enc) const {
        return head(decode(tokens, enc), int64_t(tokens.size()) - 1);
    }

private:
    // The final-norm states [n, D] of every position of `tokens`.
    Values decode(const std::vector<int32_t>& tokens, const Values& enc) const {
        const int64_t D = d_.o.d_model, n = int64_t(tokens.size()), T_enc = int64_t(enc.size()) / D;
        const std::vector<float>& embd = w("dec.token_embd.weight");
        const std::vector<float>& pos = w("dec.pos_emb.weight");
        Values x(size_t(n * D));
        for (int64_t t = 0; t < n; ++t) {
            for (int64_t c = 0; c < D; ++c) {
                x[size_t(t * D + c)] = double(embd[size_t(tokens[size_t(t)] * D + c)]) + pos[size_t(t * D + c)];
            }
        }
        const auto causal = [](int64_t query, int64_t key) { return key <= query; };
        for (int64_t b = 0; b < d_.o.dec_layers; ++b) {
            const std::string p = "dec.blocks." + std::to_string(b) + ".";
            const Values h = norm(x, p + "norm_self");
            add_into(x, attention(h, h, n, n, p + "self_attn", causal));
            add_into(x, attention(norm(x, p + "norm_cross"), enc, n, T_enc, p + "cross_attn", nullptr));
            add_into(x, feed_forward(norm(x, p + "norm_ffn"), n, p + "ffn"));
        }
        return norm(x, "dec.final_norm");
    }

    // The tied head over the states h [n, D] from position `from` on.
    Values head(const Values& h, int64_t from) const {
        const std::vector<float>& embd = w("dec.token_embd.weight");
        const int64_t D = d_.o.d_model, V = d_.o.vocab, n = int64_t(h.size()) / D;
        Values out(size_t((n - from) * V));
        for (int64_t t = from; t < n; ++t) {
            for (int64_t v = 0; v < V; ++v) {
                double s = 0.0;
                for (int64_t c = 0; c < D; ++c) s += double(embd[size_t(v * D + c)]) * h[size_t(t * D + c)];
                out[size_t((t - from) * V + v)] = s;
            }
        }
        return out;
    }

    const std::vector<float>& w(const std::string& name) const {
        auto found = cache_.find(name);
        if (found == cache_.end()) found = cache_.emplace(name, stored(d_.weight(name))).first;
        return found->second;
    }

    static void add_into(Values& x, const Values& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }

    static double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

    // x [L, C_in] frame-major → [L / stride, C_out]: kernel 3, padding 1.
    Values conv_gelu(const Values& x, int64_t L, int64_t C_in, const std::string& prefix, int64_t stride) const {
        const std::vector<float>& k = w(prefix + ".weight");
        const std::vector<float>& bias = w(prefix + ".bias");
        const int64_t C_out = int64_t(bias.size()), L_out = (L + 2 - 3) / stride + 1;
        Values y(size_t(L_out * C_out));
        for (int64_t t = 0; t < L_out; ++t) {
            for (int64_t o = 0; o < C_out; ++o) {
                double s = bias[size_t(o)];
                for (int64_t c = 0; c < C_in; ++c) {
                    for (int64_t j = 0; j < 3; ++j) {
                        const int64_t src = t * stride + j - 1;
                        if (src < 0 || src >= L) continue;
                        s += double(k[size_t((o * C_in + c) * 3 + j)]) * x[size_t(src * C_in + c)];
                    }
                }
                y[size_t(t * C_out + o)] = gelu(s);
            }
        }
        return y;
    }

    // Layer norm of every frame (epsilon 1e-5), times weight, plus bias.
    Values norm(const Values& x, const std::string& prefix) const {
        const std::vector<float>& g = w(prefix + ".weight");
        const std::vector<float>& b = w(prefix + ".bias");
        const size_t D = g.size(), T = x.size() / D;
        Values y(x.size());
        for (size_t t = 0; t < T; ++t) {
            double mean = 0.0, var = 0.0;
            for (size_t c = 0; c < D; ++c) mean += x[t * D + c];
            mean /= double(D);
            for (size_t c = 0; c < D; ++c) var += (x[t * D + c] - mean) * (x[t * D + c] - mean);
            var /= double(D);
            for (size_t c = 0; c < D; ++c) {
                y[t * D + c] = (x[t * D + c] - mean) / std::sqrt(var + 1e-5) * g[c] + b[c];
            }
        }
        return y;
    }

    // x [T, in] → [T, out] through the weight and, when present, the bias.
    Values linear(const Values& x, int64_t T, const std::string& prefix, bool bias) const {
        const std::vector<float>& W = w(prefix + ".weight");
        const whisper_fixture::Weight& shape = d_.weight(prefix + ".weight");
        const int64_t in = shape.shape[0], out = shape.shape[1];
        const std::vector<float>* b = bias ? &w(prefix + ".bias") : nullptr;
        Values y(size_t(T * out));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t o = 0; o < out; ++o) {
                double s = b != nullptr ? double((*b)[size_t(o)]) : 0.0;
                for (int64_t i = 0; i < in; ++i) s += double(W[size_t(o * in + i)]) * x[size_t(t * in + i)];
                y[size_t(t * out + o)] = s;
            }
        }
        return y;
    }

    Values feed_forward(const Values& h, int64_t T, const std::string& prefix) const {
        Values f = linear(h, T, prefix + ".fc1", true);
        for (double& v : f) v = gelu(v);
        return linear(f, T, prefix + ".fc2", true);
    }

    // Queries from x [Tq, D] over keys and values from src [Tk, D]; a query
    // sees the keys `visible` allows (all when null). Keys have no bias.
    template <class Visible>
    Values attention(const Values& x, const Values& src, int64_t Tq, int64_t Tk, const std::string& prefix,
                     Visible visible) const {
        const int64_t D = d_.o.d_model, H = d_.o.heads, hd = D / H;
        const Values q = linear(x, Tq, prefix + ".q", true);
        const Values k = linear(src, Tk, prefix + ".k", false);
        const Values v = linear(src, Tk, prefix + ".v", true);
        Values context(size_t(Tq * D), 0.0);
        const double scale = 1.0 / std::sqrt(double(hd));
        Values scores(static_cast<size_t>(Tk));
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t i = 0; i < Tq; ++i) {
                double top = -1e300;
                for (int64_t j = 0; j < Tk; ++j) {
                    double s = 0.0;
                    for (int64_t c = h * hd; c < (h + 1) * hd; ++c) s += q[size_t(i * D + c)] * k[size_t(j * D + c)];
                    const bool seen = call(visible, i, j);
                    scores[size_t(j)] = seen ? s * scale : -1e300;
                    if (seen && scores[size_t(j)] > top) top = scores[size_t(j)];
                }
                double sum = 0.0;
                for (int64_t j = 0; j < Tk; ++j) {
                    scores[size_t(j)] = scores[size_t(j)] <= -1e299 ? 0.0 : std::exp(scores[size_t(j)] - top);
                    sum += scores[size_t(j)];
                }
                for (int64_t j = 0; j < Tk; ++j) {
                    const double p = scores[size_t(j)] / sum;
                    for (int64_t c = h * hd; c < (h + 1) * hd; ++c)
                        context[size_t(i * D + c)] += p * v[size_t(j * D + c)];
                }
            }
        }
        return linear(context, Tq, prefix + ".out", true);
    }

    template <class Visible>
    static bool call(const Visible& visible, int64_t i, int64_t j) {
        if constexpr (std::is_same_v<Visible, std::nullptr_t>) {
            return true;
        } else {
            return visible(i, j);
        }
    }

    const whisper_fixture::Description& d_;
    mutable std::map<std::string, std::vector<float>> cache_;
};

// The row `row` of a [n, V] logits table.
inline Values row_of(const Values& table, int64_t V, int64_t row) {
    return Values(table.begin() + row * V, table.begin() + (row + 1) * V);
}

}  // namespace whisper_reference
