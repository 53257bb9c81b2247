// The Granite 5 CTC encoder graph: the stacked features of one clip or of a
// batch padded to its longest clip, the input projection, the conformer
// blocks (some of which halve the frames, so the graph works at several
// time resolutions, its levels, each with its own masks), the CTC
// self-conditioning after a configured block, and the CTC head's logits.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_hparams.h"
#include "arch/granite5_ctc/granite5_ctc_weights.h"

namespace auralis::granite5_ctc {

// One time resolution of the graph and its inputs.
struct Granite5CtcLevel {
    int32_t frames = 0;                 // T_l
    int32_t chunks = 0;                 // ceil(T_l / context)
    std::vector<int32_t> counts;        // each clip's real frames at this level
    ggml_tensor* pad_mask = nullptr;    // "enc.pad_mask.<l>" F32 [c, c, chunks × B]
    ggml_tensor* zero_pad = nullptr;    // "enc.zero_pad.<l>" F32 [hidden, chunks × c − T_l, B], when that is > 0
    ggml_tensor* frame_mask = nullptr;  // "enc.frame_mask.<l>" F32 [1, T_l, B], ragged batches only
};

// The levels the blocks use, in the order they first use them.
struct Granite5CtcLevelPlan {
    std::vector<Granite5CtcLevel> levels;
    std::vector<int32_t> block_levels;  // per block
    std::vector<int32_t> final_counts;  // each clip's real frames after the last halving
    bool collapsed = false;             // a halving left no frame
};

// counts empty: one clip of T rows.
Granite5CtcLevelPlan granite5_ctc_level_plan(const Granite5CtcHparams& hp, int32_t frames,
                                             std::span<const int32_t> counts);

struct Granite5CtcEncoderGraph {
    ggml_tensor* mel_in = nullptr;    // "mel.in" F32 [input_dim, T, B]
    ggml_tensor* pos_rows = nullptr;  // "enc.pos_rows" I32 [2c − 1]
    Granite5CtcLevelPlan plan;
    ggml_tensor* enc_out = nullptr;     // "enc.out" [hidden, T_final, B]
    ggml_tensor* ctc_logits = nullptr;  // "enc.ctc_logits" [output_dim, T_final, B]
    ggml_cgraph* graph = nullptr;
    int32_t batch = 1;
    std::vector<std::pair<std::string, ggml_tensor*>> named;  // for the dumps

    bool usable() const { return graph != nullptr && enc_out != nullptr && ctc_logits != nullptr; }
};

// The graph for B clips of T rows (padded to T), B = counts.size() or 1
// when counts is empty. A collapse or a block that does not build logs one
// line and leaves the record without a graph.
Granite5CtcEncoderGraph granite5_ctc_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                                   const Granite5CtcHparams& hp, int32_t frames,
                                                   std::span<const int32_t> counts);

}  // namespace auralis::granite5_ctc
