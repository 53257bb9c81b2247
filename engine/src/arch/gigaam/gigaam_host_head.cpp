/*
 * Reads the head's weights back from their ggml tensors into plain float vectors, choosing the
 * predictor and joint or the CTC projection by head kind, so that decoding needs no graph.
 */
#include "arch/gigaam/gigaam_host_head.h"

#include <utility>

#include "runtime/tensor_binding.h"

namespace auralis::gigaam {

namespace {

using Copy = std::pair<const ggml_tensor*, std::vector<float>*>;

// Stops at the first tensor that cannot be read; vectors filled before it keep their values, so a
// head whose load failed must not be used.
bool copy_all(std::initializer_list<Copy> copies) {
    for (const auto& [tensor, values] : copies) {
        if (!tensor_to_f32(tensor, *values, kGigaamLogPrefix)) return false;
    }
    return true;
}

bool copy_transducer(const GigaamWeights& w, GigaamHostHead& head) {
    if (!copy_all({{w.embedding, &head.embedding}})) return false;
    // Replaces any layers from an earlier load, leaving exactly one empty entry per predictor
    // layer for the loop to fill.
    head.lstm.assign(w.lstm.size(), GigaamHostLstm{});
    for (size_t l = 0; l < w.lstm.size(); ++l) {
        GigaamHostLstm& layer = head.lstm[l];
        if (!copy_all({{w.lstm[l].wx, &layer.wx}, {w.lstm[l].wh, &layer.wh}, {w.lstm[l].bias, &layer.bias}})) {
            return false;
        }
    }
    return copy_all({{w.joint_enc_weight, &head.joint_enc_weight},
                     {w.joint_enc_bias, &head.joint_enc_bias},
                     {w.joint_pred_weight, &head.joint_pred_weight},
                     {w.joint_pred_bias, &head.joint_pred_bias},
                     {w.joint_out_weight, &head.joint_out_weight},
                     {w.joint_out_bias, &head.joint_out_bias}});
}

}  // namespace

auralis_status gigaam_host_head_load(const GigaamWeights& w, const GigaamHparams& hp, GigaamHostHead& head) {
    const bool ok = hp.head_kind == GigaamHeadKind::kRnnt
                        ? copy_transducer(w, head)
                        : copy_all({{w.ctc_weight, &head.ctc_weight}, {w.ctc_bias, &head.ctc_bias}});
    return ok ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::gigaam
