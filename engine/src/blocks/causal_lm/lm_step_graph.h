// The one-token step graph of a decoder-only language model with a tied
// output head, as every audio-LLM architecture builds it: the token's
// embedding through every block (writing its key and value at the given
// cache row, attending to the first n_kv rows under the mask), the output
// norm, the head and its argmax. The graph does not depend on the position,
// so one graph serves a whole decode.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/causal_lm/lm_records.h"

namespace auralis {

inline constexpr int kLmStepGraphNodes = 8192;

// The decoder's weights as its graphs read them.
struct LmDecoderView {
    ggml_tensor* token_embd = nullptr;   // [hidden, vocab]: the embedding and the tied head
    ggml_tensor* output_norm = nullptr;  // [hidden] F32
    std::vector<LmBlockWeights> blocks;
};

struct LmOneStepGraph {
    ggml_tensor* input_id = nullptr;  // I32 [1]: "step.input_id"
    ggml_tensor* position = nullptr;  // I32 [1]: "step.position"
    ggml_tensor* kv_idx = nullptr;    // I64 [1]: "step.kv_idx", the cache row written
    ggml_tensor* mask = nullptr;      // F16 [n_kv, 1]: "step.mask"
    ggml_tensor* argmax = nullptr;    // I32 [1]: "step.argmax"
    ggml_tensor* logits = nullptr;    // [vocab]: "step.logits"
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};

// RMS norm times the output norm, then the tied head: x [hidden, n] gives
// the logits [vocab, n].
ggml_tensor* lm_tied_head(ggml_context* ctx, ggml_tensor* x, const LmDecoderView& decoder, float rms_norm_eps);

// The step over n_kv cache rows. A record without a graph after one line led
// by `who` ("qwen3_asr step") when the window or the cache does not fit.
LmOneStepGraph lm_one_step_graph(ggml_context* ctx, const LmDecoderView& decoder, const LmHparams& hparams,
                                 const LmKvCache& kv, int32_t n_kv, bool flash, const char* who);

}  // namespace auralis
