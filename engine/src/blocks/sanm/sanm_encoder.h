// The SAN-M encoder stack of the filterbank models (SenseVoice,
// FunASR-Nano): a first block that changes the width from the front end's
// rows to d_model, further blocks, a layer norm, the tp blocks and a final
// layer norm. Its catalogue, its graph over an embedded input and the dumps
// of the stages it names.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/sanm/sanm_records.h"
#include "runtime/tensor_binding.h"

namespace auralis {

// The sizes the catalogue checks its tensors against.
struct SanmEncoderShape {
    int32_t d_input = 0;      // the first block's input width
    int32_t d_model = 0;      // every block's width
    int32_t d_ff = 0;         // feed-forward width
    int32_t kernel_size = 0;  // memory kernel length
    int32_t n_blocks = 0;     // the first block included
    int32_t tp_blocks = 0;
};

struct SanmEncoderWeights {
    SanmBlockWeights first_block;              // "enc.encoders0.0", input width d_input
    std::vector<SanmBlockWeights> blocks;      // "enc.encoders.%d", n_blocks - 1 of them
    ggml_tensor* after_norm_weight = nullptr;  // "enc.after_norm.*" [d_model]
    ggml_tensor* after_norm_bias = nullptr;
    std::vector<SanmBlockWeights> tp_blocks;  // "enc.tp_encoders.%d"
    ggml_tensor* tp_norm_weight = nullptr;    // "enc.tp_norm.*" [d_model]
    ggml_tensor* tp_norm_bias = nullptr;
};

// Binds the stack in catalogue order. The block counts, read from the keys
// `key_prefix` + "n_blocks" and + "tp_blocks", are checked against the
// blocks the file holds before the lists are sized. False after the line
// naming the first tensor or count that does not fit.
bool bind_sanm_encoder(Binder& bind, const std::string& key_prefix, const SanmEncoderShape& shape,
                       SanmEncoderWeights& w);

// The named outputs of one list of blocks: block 0, the middle one
// (count / 2) and the last one, each only when it is not an earlier one.
struct SanmStackTaps {
    ggml_tensor* first = nullptr;
    ggml_tensor* mid = nullptr;
    ggml_tensor* last = nullptr;
    int32_t mid_index = -1;
    int32_t last_index = -1;
};

// Every stage of the stack the dumps read, named and marked for dumping.
struct SanmEncoderTaps {
    ggml_tensor* embed_out = nullptr;        // "enc.embed.out": the input as given
    ggml_tensor* first_block_out = nullptr;  // "enc.encoders0.0.out"
    SanmStackTaps blocks;                    // "enc.encoders.%d.out"
    ggml_tensor* after_norm_out = nullptr;   // "enc.after_norm.out"
    SanmStackTaps tp_blocks;                 // "enc.tp_encoders.%d.out"
    ggml_tensor* tp_norm_out = nullptr;      // "enc.tp_norm.out": the result
};

// The stack over `embedded` [d_input, T, B] (the scaled features plus
// positions) → [d_model, T, B], the tp_norm output. Null after the line of
// the block that does not fit.
ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* embedded, const SanmEncoderWeights& w,
                                const SanmBlockContext& context, SanmEncoderTaps& taps);

// Dumps the stages of a computed stack when dumping is on, from
// "encoder.embed.pos_added" to "encoder.tp_norm".
void dump_sanm_encoder(const SanmEncoderTaps& taps);

}  // namespace auralis
