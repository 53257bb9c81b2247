// One streaming step of Sortformer as a single graph over F subsampled
// frames (speaker cache, FIFO, chunk): the conformer blocks with full
// attention, the projection to the transformer width, the post-layer-norm
// transformer blocks and the sigmoid speaker head. The transformer and the
// head are also built on their own, after the whole-clip encoder.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/conformer/conformer_records.h"
#include "blocks/sortformer/sortformer_net.h"

namespace auralis {

inline constexpr int32_t kSortformerGraphNodes = 8192;

struct SortformerStepGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* concat_in = nullptr;   // "stream.concat.in" [E, F]
    ggml_tensor* pos_emb_in = nullptr;  // "stream.pos_emb.in" [E, 2F - 1]
    ggml_tensor* preds = nullptr;       // [S, F]
};

// The convolution switches of the Sortformer graphs on a backend: direct
// pointwise by use_direct_pw_conv, the two direct depthwise switches, the
// rest off.
ConformerConvFlags sortformer_conv_flags(const char* backend_name);

// The relative-position table of R = 2F - 1 rows and width E: row r stands
// for position (R - 1) / 2 - r and holds sin and cos of p inv_freq[j] at 2j
// and 2j + 1, inv_freq[j] = exp(2j (-ln 10000) / E); an odd E leaves the
// last column 0.
void sortformer_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t rows, int64_t e);

// The post-layer-norm transformer blocks on x [H, T].
ggml_tensor* sortformer_transformer(ggml_context* ctx, ggml_tensor* x, const SortformerHparams& hparams,
                                    const SortformerHeadWeights& head);

// ReLU, fc1, ReLU, the single-speaker head and a sigmoid: [H, T] -> [S, T].
ggml_tensor* sortformer_speaker_head(ggml_context* ctx, ggml_tensor* x, const SortformerHeadWeights& head);

// The step graph over f frames; a record without a graph after logging why.
SortformerStepGraph sortformer_build_stream_graph(ggml_context* ctx, const SortformerHparams& hparams,
                                                  const FastConformerConfig& encoder_hparams,
                                                  const FastConformerWeights& encoder,
                                                  const SortformerHeadWeights& head, const char* backend_name,
                                                  int64_t f);

}  // namespace auralis
