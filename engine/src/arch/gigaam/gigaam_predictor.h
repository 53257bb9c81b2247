// The RNN-T predictor of GigaAM on the host: a stack of LSTM layers fed the
// embedding of the last emitted token (a zero vector before the first),
// each layer l fed layer l - 1's new hidden state, and the predictor output
// g (the last layer's new hidden state) projected once by the joint
// network's predictor matrix. A step computes a candidate state from the
// committed one; commit() makes the candidate the committed state.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_host_head.h"
#include "arch/gigaam/gigaam_hparams.h"

namespace auralis::gigaam {

// One LSTM cell with the gate order input, forget, cell, output (H rows
// each): gates = b + Wx·x + Wh·h; c' = σ(i)·tanh(g) + σ(f)·c; h' = σ(o)·tanh(c').
// `gates` is scratch of 4H values.
void lstm_cell_step(const float* x, const float* h, const float* c, const GigaamHostLstm& layer, int32_t hidden,
                    float* h_out, float* c_out, float* gates);

class GigaamPredictor {
public:
    // The head must hold at least one layer of the model's sizes.
    GigaamPredictor(const GigaamHostHead& head, const GigaamHparams& hp);

    // Runs the stack on `token` (-1: none yet) into the candidate state.
    void step(int32_t token);
    // The candidate state becomes the committed one.
    void commit();
    // joint.pred · g + bias of the last step, joint_hidden values.
    const float* projection() const { return projection_.data(); }

private:
    const GigaamHostHead& head_;
    int32_t hidden_ = 0;
    int32_t joint_hidden_ = 0;
    std::vector<float> h_, c_;            // committed: one row of H per layer
    std::vector<float> next_h_, next_c_;  // candidate
    std::vector<float> input_, gates_, projection_;
};

}  // namespace auralis::gigaam
