// Plain double-precision references of the three Granite NAR graphs over
// a tiny model file of granite_nar_fixture.h, written from the math with
// obvious loops: the encoder (Granite conformer blocks, the middle CTC
// head's self-conditioning, captures, window pooling and the BPE head), the
// windowed projector and the bidirectional text pass.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "causal_lm_reference.h"
#include "granite_conformer_reference.h"
#include "granite_nar_fixture.h"

namespace granite_nar_fixture {

// What the encoder's reference gives for one clip.
struct EncoderValues {
    // Row t holds frame t of the captures side by side, in the order of layer_indices.
    ref::Values cat_out;       // [H × captures, T]
    // Softmax probability of class 0 at the middle head, one per frame. self_condition fills it,
    // and pool takes its frame count from it.
    ref::Values blank;         // [T]
    // Sum of the non-blank probabilities in a pooling window, a fraction and not a frame count.
    // Empty when the geometry has no BPE head.
    ref::Values masses;        // [n]
    std::vector<int32_t> ids;  // [n]
};

// The three graphs' math in index form, one clip at a time. Frames are
// stored frame-major; a weight [in, out] is w[o * in + i].
class Reference : granite_model_fixture::FileReference {
public:
    Reference(const fixture::ModelSpec& s, const Geometry& g) : FileReference(s, g.proj_eps), g_(g) {}

    // Runs the blocks in order, so a capture of the middle block already holds the
    // self-conditioned frames. The pooling reads the last block's output, not the captures.
    EncoderValues encoder(const std::vector<float>& features) const {
        const int64_t h = g_.hidden;
        ref::Values x = linear("enc.input_linear", ref::Values(features.begin(), features.end()), g_.input_dim(), h);
        const granite_ref::Geometry bg = g_.conformer();
        EncoderValues out;
        std::vector<ref::Values> captures(g_.layer_indices.size());
        for (int64_t i = 0; i < g_.n_layers; ++i) {
            x = granite_ref::block(block(i), bg, x, 1);
            // The division drops the remainder: with 4 or 5 layers the conditioning follows block
            // 1, counted from 0. With a single layer it does not run, and blank stays empty.
            if (i + 1 == g_.n_layers / 2) x = self_condition(x, out.blank);
            // Two indices may name the same block (0 and 1 both mean block 0), so the search goes
            // on after a match. Every index has to name an existing block, because the copy below
            // reads a full set of frames from each capture.
            for (size_t k = 0; k < captures.size(); ++k) {
                if (capture_block(g_.layer_indices[k]) == i) captures[k] = x;
            }
        }
        const int64_t frames = int64_t(x.size()) / h;
        // Turns one array per capture into one row per frame: with h = 2 and captures a and b, row
        // 0 is a0 a1 b0 b1 and row 1 is a2 a3 b2 b3.
        for (int64_t t = 0; t < frames; ++t) {
            for (const ref::Values& part : captures)
                out.cat_out.insert(out.cat_out.end(), part.begin() + t * h, part.begin() + (t + 1) * h);
        }
        pool(x, out);
        return out;
    }

    // The audio embeddings [D, Q × windows] of an encoder output.
    ref::Values projector(const std::vector<float>& encoded) const {
        const int64_t e = g_.hidden, n = g_.captures(), p = g_.proj_hidden, width = e * n;
        // Rounds up, so a partly filled last window counts: 20 frames in blocks of 15 give (20 +
        // 14) / 15 = 2 windows.
        const int64_t frames = int64_t(encoded.size()) / width, windows = (frames + g_.block - 1) / g_.block;
        ref::Values joined;
        for (int64_t t = 0; t < frames; ++t) {
            // Each capture has a norm of its own over its e values. Normalising the joined row
            // would mix the layers' statistics.
            for (int64_t i = 0; i < n; ++i) {
                const ref::Values part(encoded.begin() + t * width + i * e, encoded.begin() + t * width + (i + 1) * e);
                const std::string name = "prj.layer_norms." + std::to_string(i);
                const ref::Values normed = norm(name, part, e);
                joined.insert(joined.end(), normed.begin(), normed.end());
            }
        }
        ref::Values hidden = linear("prj.layer_projector", joined, width, p);
        for (double& v : hidden) v = lmref::gelu(v);
        // Fills the last window with zero frames. This has to follow the projection and the GELU,
        // since a bias would turn zero input into non-zero frames.
        hidden.resize(size_t(windows * g_.block * p), 0.0);
        const ref::Values positions = values("prj.window_positions"), query = values("prj.query");
        ref::Values rows;
        for (int64_t win = 0; win < windows; ++win) {
            const ref::Values frames_of = ref::frames_of(hidden, p, win * g_.block, g_.block);
            // A query starts as the mean of its own run of frames plus its learned vector. With a
            // downsample of 2, query 1 averages frames 2 and 3 of the window. Zero frames from the
            // padding count in the divisor, so one real frame beside a padded one enters at half
            // strength.
            ref::Values x(size_t(g_.queries() * p), 0.0);
            for (int64_t j = 0; j < g_.queries(); ++j) {
                for (int64_t c = 0; c < p; ++c) {
                    double sum = 0.0;
                    for (int64_t f = 0; f < g_.downsample; ++f)
                        sum += frames_of[size_t((j * g_.downsample + f) * p + c)];
                    x[size_t(j * p + c)] = sum / double(g_.downsample) + query[size_t(j * p + c)];
                }
            }
            // The positions go into keys and values but not into the query means above, and they
            // start again at 0 in every window. No mask is applied, so padded frames are attended
            // to as well.
            const ref::Values kv = ref::add(frames_of, positions);
            // The queries change from block to block while kv stays as it was made for the window.
            for (int64_t b = 0; b < g_.proj_layers; ++b) x = projector_block(b, x, kv);
            rows.insert(rows.end(), x.begin(), x.end());
        }
        // Norm and output projection work on single rows, so they can run once over the joined
        // windows.
        return linear("prj.out_linear", norm("prj.out_norm", rows, p), p, g_.dec_hidden);
    }

    // The slots' logits [vocab, S] of audio embeddings (already divided by
    // the embedding scale) and slot ids, every token seeing every token.
    ref::Values text(const std::vector<float>& audio, const std::vector<int32_t>& slots) const {
        const int64_t d = g_.dec_hidden, vocab = vocabulary_size(s_);
        const ref::Values embd = values("dec.token_embd.weight");
        ref::Values x(audio.begin(), audio.end());
        // The slot embeddings follow the audio rows, so the slots are the last rows of the
        // sequence.
        for (int32_t id : slots) x.insert(x.end(), embd.begin() + id * d, embd.begin() + (id + 1) * d);
        // Scales audio and slots alike. As the audio comes in already divided by the same factor,
        // the step cancels out for it and in effect scales the slot embeddings.
        x = lmref::scaled(x, g_.embedding_multiplier);
        for (int64_t b = 0; b < g_.dec_layers; ++b) x = text_block(b, x);
        x = lmref::rms_norm(x, values("dec.output_norm.weight"), d, 1e-5);
        const int64_t tokens = int64_t(x.size()) / d;
        // Drops the audio rows: with 25 audio rows and 8 slots the logits come from rows 25 to 32.
        const ref::Values last = ref::frames_of(x, d, tokens - int64_t(slots.size()), int64_t(slots.size()));
        // The token embedding table serves again as the output matrix, without a bias.
        return lmref::scaled(ref::linear(embd, nullptr, last, d, vocab), 1.0 / g_.logits_scaling);
    }

private:
    // Positive indices count from 1 and negative ones from the end: with 4 layers, 4 and -1 both
    // give block 3, while 0 and 1 give block 0. The result is not checked against the layer count.
    int64_t capture_block(int32_t k) const { return k > 0 ? k - 1 : k == 0 ? 0 : g_.n_layers + k; }

    // Appends the frames' blank probabilities to blank as a side effect, so it must run once per
    // clip for pool to see the right number of frames.
    ref::Values self_condition(const ref::Values& x, ref::Values& blank) const {
        const ref::Values logits = linear("enc.ctc_proj", x, g_.hidden, g_.classes);
        for (size_t t = 0; t < logits.size() / size_t(g_.classes); ++t) {
            const double* row = logits.data() + t * size_t(g_.classes);
            // Taking the largest logit off before exp keeps the sum from overflowing. The factor
            // is in both parts of the ratio below and cancels.
            const double top = *std::max_element(row, row + g_.classes);
            double sum = 0.0;
            for (int64_t j = 0; j < g_.classes; ++j) sum += std::exp(row[j] - top);
            blank.push_back(std::exp(row[0] - top) / sum);
        }
        return ref::add(x, ctc_injection(x, g_.hidden, g_.classes));
    }

    // Windows pooled by their frames' non-blank probability, then the BPE
    // head's first best class per window.
    void pool(const ref::Values& x, EncoderValues& out) const {
        if (g_.bpe_classes <= 0 || g_.pool_window <= 0) return;
        const int64_t h = g_.hidden, w = g_.pool_window, frames = int64_t(out.blank.size());
        // The last window may be short: 5 frames in windows of 2 give 3 windows, the last with
        // frame 4 alone.
        const int64_t n = (frames + w - 1) / w;
        const ref::Values weight = values("enc.ctc_bpe.weight"), bias = values("enc.ctc_bpe.bias");
        for (int64_t j = 0; j < n; ++j) {
            double mass = 0.0;
            for (int64_t f = j * w; f < std::min(frames, (j + 1) * w); ++f) mass += 1.0 - out.blank[size_t(f)];
            out.masses.push_back(mass);
            ref::Values pooled(size_t(h), 0.0);
            for (int64_t f = j * w; f < std::min(frames, (j + 1) * w); ++f) {
                // The shares of a window add up to 1 unless its mass is below the floor. The floor
                // avoids 0 / 0 when every frame is fully blank; the pooled row is then zero and
                // the head's bias alone picks the class.
                const double share = (1.0 - out.blank[size_t(f)]) / std::max(mass, 1e-9);
                for (int64_t c = 0; c < h; ++c) pooled[size_t(c)] += x[size_t(f * h + c)] * share;
            }
            const ref::Values logits = ref::linear(weight, &bias, pooled, h, g_.bpe_classes);
            out.ids.push_back(int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
    }

    ref::Values projector_block(int64_t b, const ref::Values& x, const ref::Values& kv) const {
        const std::string n = "prj.blocks." + std::to_string(b) + ".";
        const int64_t p = g_.proj_hidden;
        // Norm before attention, on the queries only; kv enters its projections as the caller made
        // it.
        const ref::Values a = norm(n + "norm_attn", x, p);
        const ref::Values attended =
            ref::multi_head_attention(linear(n + "cross_attn_q", a, p, p), linear(n + "cross_attn_k", kv, p, p),
                                      linear(n + "cross_attn_v", kv, p, p), p, g_.proj_heads);
        const ref::Values x1 = ref::add(x, linear(n + "cross_attn_o", attended, p, p));
        ref::Values inner = linear(n + "ffn_fc1", norm(n + "norm_ffn", x1, p), p, g_.proj_mlp * p);
        for (double& v : inner) v = ref::silu(v);
        return ref::add(x1, linear(n + "ffn_fc2", inner, g_.proj_mlp * p, p));
    }

    ref::Values text_block(int64_t b, const ref::Values& x) const {
        const std::string n = "dec.blocks." + std::to_string(b) + ".";
        const int64_t d = g_.dec_hidden, hd = g_.dec_head_dim, qw = g_.dec_heads * hd, kw = g_.dec_kv_heads * hd;
        // Number of query heads that share one key/value head: with 4 heads on 2, heads 0 and 1
        // read pair 0, heads 2 and 3 read pair 1.
        const int64_t tokens = int64_t(x.size()) / d, group = g_.dec_heads / g_.dec_kv_heads;
        const ref::Values a = lmref::rms_norm(x, values(n + "norm_attn.weight"), d, 1e-5);
        ref::Values q = ref::linear(values(n + "attn.q.weight"), nullptr, a, d, qw);
        ref::Values k = ref::linear(values(n + "attn.k.weight"), nullptr, a, d, kw);
        const ref::Values v = ref::linear(values(n + "attn.v.weight"), nullptr, a, d, kw);
        // Queries and keys are rotated, values are not. Positions run from 0 through audio and
        // slots as one sequence, so the first slot after 25 audio rows has position 25.
        for (int64_t t = 0; t < tokens; ++t) {
            lmref::rotate(q.data() + t * qw, g_.dec_heads, hd, int32_t(t), 10000.0);
            lmref::rotate(k.data() + t * kw, g_.dec_kv_heads, hd, int32_t(t), 10000.0);
        }
        ref::Values heads(size_t(tokens * qw), 0.0);
        for (int64_t t = 0; t < tokens; ++t) {
            for (int64_t j = 0; j < g_.dec_heads; ++j) {
                const int64_t kv_head = j / group;
                std::vector<double> scores(static_cast<size_t>(tokens));
                // Goes over all tokens, later ones too: there is no causal mask.
                for (int64_t s = 0; s < tokens; ++s) {
                    double dot = 0.0;
                    for (int64_t i = 0; i < hd; ++i)
                        dot += q[size_t(t * qw + j * hd + i)] * k[size_t(s * kw + kv_head * hd + i)];
                    // The model's own multiplier stands where attention usually divides by the
                    // square root of the head width.
                    scores[size_t(s)] = dot * g_.attention_multiplier;
                }
                const double top = *std::max_element(scores.begin(), scores.end());
                double total = 0.0;
                // Replaces each score by its exponential while summing, so the loop below only has
                // to divide by the total.
                for (double& s : scores) total += (s = std::exp(s - top));
                for (int64_t s = 0; s < tokens; ++s) {
                    for (int64_t i = 0; i < hd; ++i)
                        heads[size_t(t * qw + j * hd + i)] +=
                            scores[size_t(s)] / total * v[size_t(s * kw + kv_head * hd + i)];
                }
            }
        }
        // Scales what attention and feed-forward add to the stream, not the stream itself.
        const double r = g_.residual_multiplier;
        const ref::Values x1 =
            ref::add(x, lmref::scaled(ref::linear(values(n + "attn.o.weight"), nullptr, heads, qw, d), r));
        const ref::Values f = lmref::rms_norm(x1, values(n + "norm_ffn.weight"), d, 1e-5);
        const ref::Values gate = ref::linear(values(n + "ffn.gate.weight"), nullptr, f, d, g_.dec_inner);
        const ref::Values up = ref::linear(values(n + "ffn.up.weight"), nullptr, f, d, g_.dec_inner);
        ref::Values act(gate.size());
        // Gated feed-forward: the SiLU goes on the gate branch alone, which then weights the up
        // branch value by value.
        for (size_t i = 0; i < act.size(); ++i) act[i] = ref::silu(gate[i]) * up[i];
        return ref::add(x1,
                        lmref::scaled(ref::linear(values(n + "ffn.down.weight"), nullptr, act, g_.dec_inner, d), r));
    }

    // The block's tensors under this file's names: the branch name joined to
    // the tensor name by an underscore ("ff1_up.weight", "attn_q.weight").
    granite_ref::BlockValues block(int64_t i) const {
        return granite_ref::block_values(
            [this](const std::string& name) {
                std::string own = name;
                // Finds the dot that ends the block number, which may have several digits, then
                // the one that ends the branch name. "enc.blocks.0.ff1.up.weight" has them at 12
                // and 16, and changing the second gives "enc.blocks.0.ff1_up.weight". Names with
                // another branch part pass unchanged.
                const size_t at = own.find('.', std::string("enc.blocks.").size());
                const size_t branch = own.find('.', at + 1);
                const std::string head = own.substr(at + 1, branch - at - 1);
                if (head == "ff1" || head == "ff2" || head == "attn" || head == "conv") own[branch] = '_';
                return values(own);
            },
            {"enc.blocks.", "up", "down", "norm_post"}, i);
    }

    Geometry g_;
};

}  // namespace granite_nar_fixture
