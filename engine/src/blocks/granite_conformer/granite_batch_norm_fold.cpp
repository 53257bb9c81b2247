/*
 * Gathers each block's batch-norm statistics with the addresses of its bn_scale and bn_shift
 * handles, and passes the list to the shared fold. The statistics must be bound first, and
 * granite_conv_module needs the folded pair.
 */
#include "blocks/granite_conformer/granite_batch_norm_fold.h"

#include "blocks/conformer/load_conversions.h"

namespace auralis {

auralis_status fold_granite_batch_norms(ggml_backend_t backend, int64_t channels,
                                        std::vector<GraniteBlockWeights>& blocks, const char* tag, ggml_context** ctx,
                                        ggml_backend_buffer_t* buffer) {
    std::vector<BatchNormFold> folds;
    for (GraniteBlockWeights& block : blocks)
        folds.push_back({&block.conv_batch_norm, &block.bn_scale, &block.bn_shift});
    return fold_batch_norms(backend, channels, folds, tag, ctx, buffer);
}

}  // namespace auralis
