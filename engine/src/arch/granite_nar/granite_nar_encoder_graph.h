// The Granite NAR encoder graph over one clip's stacked features: the
// input projection, the Granite conformer blocks with a CTC head after the
// middle block whose class beliefs are fed back (self-conditioning), the
// captures of chosen blocks joined for the projector, and a BPE head over
// windows of frames pooled by their non-blank probability. Only the window
// ids and masses leave the device for the first-pass hypothesis.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite_nar/granite_nar_hparams.h"
#include "arch/granite_nar/granite_nar_weights.h"

namespace auralis::granite_nar {

struct GraniteNarEncoderGraph {
    ggml_tensor* mel_in = nullptr;           // "enc.mel_in" F32 [enc_input_dim, T]
    ggml_tensor* pos_rows = nullptr;         // "enc.pos_rows" I32 [2c − 1]
    ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" F32 [c, c, nb]
    ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" F32 [H, c × nb − T], only when T < c × nb
    ggml_tensor* cat_out = nullptr;          // "enc.cat_out" [H × captures, T]
    ggml_tensor* ctc_logits = nullptr;       // "enc.ctc_logits" [enc_output_dim, T] after the middle block
    ggml_tensor* mid_blank_probs = nullptr;  // "enc.mid_blank_probs" [T]
    std::vector<ggml_tensor*> bpe_ids;       // I32 [≤ 256] per chunk of windows
    ggml_tensor* bpe_window_mass = nullptr;  // "enc.bpe_window_mass" [1, n]
    int32_t windows = 0;                     // n
    ggml_cgraph* graph = nullptr;
    std::vector<std::pair<std::string, ggml_tensor*>> named;  // the debug tensors, for the dumps
    int32_t blocks = 0;                                       // nb
    int32_t last_block_frames = 0;                            // L

    bool usable() const { return graph != nullptr && cat_out != nullptr; }
};

// The graph of T stacked frames. A block that does not build or a layer
// index that names no block logs one line and leaves the record without a
// graph.
GraniteNarEncoderGraph granite_nar_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                 const GraniteNarHparams& hp, int32_t frames);

// The first pass read from the BPE windows: a window whose non-blank mass is
// at most 1e-9 counts as blank, repeats merge unless a blank separates them,
// blanks drop, and with blank class 0 a class c is token c − 1. False when
// the ids and the masses do not pair up.
bool granite_nar_bpe_hypothesis(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                                std::vector<int32_t>& tokens);

}  // namespace auralis::granite_nar
