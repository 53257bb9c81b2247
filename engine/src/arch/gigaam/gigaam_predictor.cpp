/*
 * Advances the LSTM stack by one token and projects its output for the joint network. step() reads
 * the committed state and writes only the candidate buffers and scratch, so a step can be
 * abandoned without losing the committed state. To accept a token, commit() comes first and step()
 * with that token after it.
 */
#include "arch/gigaam/gigaam_predictor.h"

#include <algorithm>
#include <cmath>

#include "arch/gigaam/gigaam_matvec.h"

namespace auralis::gigaam {

namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

void lstm_cell_step(const float* x, const float* h, const float* c, const GigaamHostLstm& layer, int32_t hidden,
                    float* h_out, float* c_out, float* gates) {
    const int32_t rows = 4 * hidden;
    // Rows come in four groups of `hidden`: with hidden = 320, rows 640 to 959 feed the tanh of
    // the cell input.
    for (int32_t r = 0; r < rows; ++r) {
        const float* wx = layer.wx.data() + size_t(r) * size_t(hidden);
        const float* wh = layer.wh.data() + size_t(r) * size_t(hidden);
        gates[r] = layer.bias[size_t(r)] + gigaam_dot(wx, x, hidden) + gigaam_dot(wh, h, hidden);
    }
    for (int32_t k = 0; k < hidden; ++k) {
        const float cell = sigmoid(gates[k]) * std::tanh(gates[2 * hidden + k]) + sigmoid(gates[hidden + k]) * c[k];
        c_out[k] = cell;
        h_out[k] = sigmoid(gates[3 * hidden + k]) * std::tanh(cell);
    }
}

// The zero state stands for nothing emitted yet. The head is held by reference and must outlive
// the predictor.
GigaamPredictor::GigaamPredictor(const GigaamHostHead& head, const GigaamHparams& hp)
    : head_(head), hidden_(hp.pred_hidden), joint_hidden_(hp.joint_hidden) {
    const size_t state = head.lstm.size() * size_t(hidden_);
    h_.assign(state, 0.0f);
    c_.assign(state, 0.0f);
    next_h_.assign(state, 0.0f);
    next_c_.assign(state, 0.0f);
    input_.assign(size_t(hidden_), 0.0f);
    gates_.assign(4 * size_t(hidden_), 0.0f);
    projection_.assign(size_t(joint_hidden_), 0.0f);
}

void GigaamPredictor::step(int32_t token) {
    const size_t width = size_t(hidden_);
    if (token < 0) {
        std::fill(input_.begin(), input_.end(), 0.0f);
    } else {
        // The token is a direct row index, so it must be below the embedding's row count.
        const float* row = head_.embedding.data() + size_t(token) * width;
        std::copy(row, row + width, input_.begin());
    }
    const float* x = input_.data();
    for (size_t l = 0; l < head_.lstm.size(); ++l) {
        float* h = next_h_.data() + l * width;
        lstm_cell_step(x, h_.data() + l * width, c_.data() + l * width, head_.lstm[l], hidden_, h,
                       next_c_.data() + l * width, gates_.data());
        // The next layer reads this layer's new hidden state; after the loop x points to the last
        // layer's, which is projected.
        x = h;
    }
    matvec_bias(head_.joint_pred_weight.data(), head_.joint_pred_bias.data(), x, joint_hidden_, hidden_,
                projection_.data());
}

void GigaamPredictor::commit() {
    // Swapping copies no values. The candidate buffers then hold the older state, which the next
    // step overwrites in full.
    h_.swap(next_h_);
    c_.swap(next_c_);
}

}  // namespace auralis::gigaam
