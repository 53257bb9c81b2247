/*
 * Turns one clip's encoder states into tokens on the host. A linear head gives each frame its
 * class logits, and a greedy CTC collapse reduces the frames to tokens. Both dumps read the same
 * buffer, one before and one after the collapse, so their places around that call matter.
 */
#include "arch/gigaam/gigaam_ctc.h"

#include "arch/gigaam/gigaam_matvec.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/decoding/greedy.h"

namespace auralis::gigaam {

namespace {

void dump_logits(const char* name, const std::vector<float>& logits, int32_t frames, int32_t classes,
                 const char* stage) {
    if (!dump_enabled()) return;
    const int64_t dims[2] = {frames, classes};
    dump_host_f32(name, logits.data(), int64_t(logits.size()), dims, 2, stage);
}

}  // namespace

auralis_status gigaam_ctc_decode(const GigaamHostHead& head, const GigaamHparams& hp, const float* states,
                                 int32_t frames, int32_t d_model, std::vector<DecodedToken>& out) {
    // Cleared ahead of the checks, so a refused call leaves no tokens from an earlier clip.
    out.clear();
    const int32_t classes = hp.head_num_classes;
    if (states == nullptr || frames <= 0 || d_model <= 0 || classes <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    const size_t weights = size_t(d_model) * size_t(classes);
    // The product below works on raw pointers, so both sizes must match exactly.
    if (head.ctc_weight.size() != weights || head.ctc_bias.size() != size_t(classes)) {
        engine_log(kLogError,
                   "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%zu, ctc_b=%zu expected=%d)",
                   head.ctc_weight.size(), weights, head.ctc_bias.size(), classes);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> logits(size_t(frames) * size_t(classes));
    for (int32_t t = 0; t < frames; ++t) {
        // Row t starts at t × classes: with 34 classes, frame 2 is written from index 68.
        matvec_bias(head.ctc_weight.data(), head.ctc_bias.data(), states + size_t(t) * size_t(d_model), classes,
                    d_model, logits.data() + size_t(t) * size_t(classes));
    }
    dump_logits("ctc.logits.raw", logits, frames, classes, "decoder.ctc.logits_raw");
    // The last class is the blank, id 33 of 34.
    ctc_greedy_collapse(logits, frames, classes, classes - 1, out);
    dump_logits("ctc.log_probs", logits, frames, classes, "decoder.ctc.log_probs");
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::gigaam
