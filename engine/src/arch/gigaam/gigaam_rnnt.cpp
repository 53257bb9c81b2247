/*
 * Decodes encoder states into tokens greedily. The sizes of the head are checked first because the
 * loops index its arrays without bounds tests. Every frame is then projected once into the joint
 * space, and the search walks these projections, alternating between joint network and predictor.
 * The predictor's candidate state is committed only when a token is emitted, so blanks leave the
 * state alone and one predictor output can serve many frames.
 */
#include "arch/gigaam/gigaam_rnnt.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "arch/gigaam/gigaam_matvec.h"
#include "arch/gigaam/gigaam_predictor.h"
#include "base/log.h"

namespace auralis::gigaam {

namespace {

struct SizeCheck {
    const char* name;
    size_t have, want;
};

// Stops at the first mismatch, so a head that does not fit logs a single line.
bool sizes_fit(std::initializer_list<SizeCheck> checks) {
    for (const SizeCheck& c : checks) {
        if (c.have == c.want) continue;
        engine_log(kLogError, "gigaam decoder (rnnt): host head shape mismatch (%s=%zu expected=%zu)", c.name, c.have,
                   c.want);
        return false;
    }
    return true;
}

bool head_fits(const GigaamHostHead& head, const GigaamHparams& hp, int32_t d_model) {
    const size_t h = size_t(hp.pred_hidden), j = size_t(hp.joint_hidden), v = size_t(hp.num_classes);
    // A layer count below 1 in the parameters is taken as one layer, so an empty stack never
    // passes.
    if (!sizes_fit({{"layers", head.lstm.size(), size_t(std::max(hp.pred_n_layers, 1))},
                    {"embed", head.embedding.size(), v * h},
                    {"joint_enc_w", head.joint_enc_weight.size(), j * size_t(d_model)},
                    {"joint_enc_b", head.joint_enc_bias.size(), j},
                    {"joint_pred_w", head.joint_pred_weight.size(), j * h},
                    {"joint_pred_b", head.joint_pred_bias.size(), j},
                    {"joint_out_w", head.joint_out_weight.size(), v * j},
                    {"joint_out_b", head.joint_out_bias.size(), v}})) {
        return false;
    }
    // A layer's input and its hidden state are both h wide, so the two matrices have the same
    // size, one row for each of the 4h gate values.
    for (const GigaamHostLstm& layer : head.lstm) {
        if (!sizes_fit({{"lstm_wx", layer.wx.size(), 4 * h * h},
                        {"lstm_wh", layer.wh.size(), 4 * h * h},
                        {"lstm_b", layer.bias.size(), 4 * h}})) {
            return false;
        }
    }
    return true;
}

// The greedy search over the encoder projections of every frame.
class GreedySearch {
public:
    GreedySearch(const GigaamHostHead& head, const GigaamHparams& hp, const std::vector<float>& projections,
                 int32_t frames, int32_t max_symbols, std::vector<DecodedToken>& out)
        : head_(head),
          hp_(hp),
          projections_(projections),
          frames_(frames),
          max_symbols_(max_symbols),
          out_(out),
          predictor_(head, hp),
          classes_(size_t(kGigaamJointBlock)) {}

    void run() {
        int32_t t = 0;
        bool stale = true;  // the predictor output must be computed for the last token
        while (t < frames_) {
            // After a block of blanks neither the last token nor the committed state has changed,
            // so the earlier projection still holds and the step is skipped.
            if (stale) predictor_.step(last_);
            const int32_t n = std::min(frames_ - t, kGigaamJointBlock);
            rnnt_joint_block(head_, hp_, projection(t), predictor_.projection(), n, scratch_, classes_.data());
            const int32_t* hit =
                std::find_if(classes_.data(), classes_.data() + n, [&](int32_t k) { return k != blank(); });
            if (hit == classes_.data() + n) {
                t += n;
                stale = false;
                continue;
            }
            // Classes after the hit are discarded, since the new token changes the predictor
            // output. With t = 64 and a hit at index 5, the token is emitted at frame 69 and the
            // scan resumes at 70.
            t += int32_t(hit - classes_.data());
            emit(*hit, t);
            stale = emit_more(t);
            ++t;
        }
    }

private:
    int32_t blank() const { return hp_.num_classes - 1; }
    const float* projection(int32_t t) const { return projections_.data() + size_t(t) * size_t(hp_.joint_hidden); }

    void emit(int32_t k, int32_t t) {
        out_.push_back({k, 0.0f, t, 1});
        // The candidate was computed from the token before k. It must be committed before the next
        // step feeds k, or that step would start from a state that lacks the previous token.
        predictor_.commit();
        last_ = k;
    }

    // Further tokens at frame t after the first; true when the predictor
    // output of the last token is still to be computed.
    bool emit_more(int32_t t) {
        for (int32_t j = 1;; ++j) {
            // j counts the tokens already emitted at this frame, the one from run() included. A
            // limit of 10 allows nine more here; a limit of 1 returns at once. No step has been
            // run on the last token then, hence true.
            if (max_symbols_ > 0 && j >= max_symbols_) return true;
            predictor_.step(last_);
            int32_t k = 0;
            rnnt_joint_block(head_, hp_, projection(t), predictor_.projection(), 1, scratch_, &k);
            // The output for the last token is already computed, so false lets run() use it for
            // the following frames. Its candidate state waits for the next emission to be
            // committed.
            if (k == blank()) return false;
            emit(k, t);
        }
    }

    // Everything held by reference is borrowed, so the search must not outlive the call that owns
    // it.
    const GigaamHostHead& head_;
    const GigaamHparams& hp_;
    const std::vector<float>& projections_;
    int32_t frames_;
    int32_t max_symbols_;
    std::vector<DecodedToken>& out_;
    GigaamPredictor predictor_;
    std::vector<int32_t> classes_;
    std::vector<float> scratch_;
    int32_t last_ = -1;
};

}  // namespace

void rnnt_joint_block(const GigaamHostHead& head, const GigaamHparams& hp, const float* projections, const float* p,
                      int32_t n, std::vector<float>& scratch, int32_t* classes) {
    const int32_t width = hp.joint_hidden, v = hp.num_classes;
    // Holds n rows of z followed by n running maxima: 32 frames of width 320 take 32 * 321 = 10272
    // floats. It grows as needed and is reused between calls.
    scratch.resize(size_t(n) * size_t(width + 1));
    float* z = scratch.data();
    float* best = z + size_t(n) * size_t(width);
    for (int32_t f = 0; f < n; ++f) {
        for (int32_t j = 0; j < width; ++j) {
            z[size_t(f) * size_t(width) + size_t(j)] =
                std::max(projections[size_t(f) * size_t(width) + size_t(j)] + p[j], 0.0f);
        }
        classes[f] = 0;
    }
    // Each output row is read once for all n frames.
    for (int32_t k = 0; k < v; ++k) {
        const float* row = head.joint_out_weight.data() + size_t(k) * size_t(width);
        for (int32_t f = 0; f < n; ++f) {
            const float logit = head.joint_out_bias[size_t(k)] + gigaam_dot(row, z + size_t(f) * size_t(width), width);
            // Class 0 seeds the maximum, because `best` may hold values from an earlier call. The
            // strict comparison keeps the lower index on a tie.
            if (k == 0 || logit > best[f]) {
                best[f] = logit;
                classes[f] = k;
            }
        }
    }
}

auralis_status rnnt_greedy_decode(const GigaamHostHead& head, const GigaamHparams& hp, const float* states,
                                  int32_t frames, int32_t d_model, int32_t max_symbols,
                                  std::vector<DecodedToken>& out) {
    // Cleared before the checks, so a rejected call leaves no tokens from an earlier one.
    out.clear();
    if (states == nullptr || frames <= 0 || d_model <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (!head_fits(head, hp, d_model)) return AURALIS_STATUS_INVALID_ARGUMENT;
    const size_t width = size_t(hp.joint_hidden);
    // Projected up front because the search may visit a frame several times, once per token and
    // again after a discarded block.
    std::vector<float> projections(size_t(frames) * width);
    for (int32_t t = 0; t < frames; ++t) {
        matvec_bias(head.joint_enc_weight.data(), head.joint_enc_bias.data(), states + size_t(t) * size_t(d_model),
                    hp.joint_hidden, d_model, projections.data() + size_t(t) * width);
    }
    GreedySearch(head, hp, projections, frames, max_symbols, out).run();
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::gigaam
