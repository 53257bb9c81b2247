// The compute graphs of the attention encoder-decoder family: the encoder
// with its projection to the decoder width, the cross-attention keys and
// values of a clip, the decoder pass over several tokens that writes the
// self-attention cache (the prompt, and every step on a CPU), and the
// reusable one-token step graph with a mask and an on-device argmax. Each
// builder works in the given compute context; one that refuses its arguments
// logs why (led by the architecture's name) and leaves the graph null.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

#include "blocks/conformer/fastconformer_encoder.h"
#include "family/encdec/encdec_model.h"

namespace auralis {

// Decoder layers whose outputs a decoder pass keeps for the dumps.
inline constexpr int32_t kDumpedDecoderLayers = 64;

struct EncDecEncoderGraph {
    EncoderGraph encoder;           // mel.in, pos_emb.in, the dumped stages and the graph
    ggml_tensor* output = nullptr;  // [H, T_enc]: what the decoder attends over
    ggml_tensor* mid_block_out = nullptr;
    int32_t mid_block = -1;

    bool usable() const { return encoder.usable() && output != nullptr; }
};

// The encoder over n_frames mel frames; `attention_type` is a kKvType*
// value. Only subsampling by 8 of 128 mels is built.
EncDecEncoderGraph build_encdec_encoder(ggml_context* ctx, const EncDecModel& model, int32_t n_frames,
                                        int32_t attention_type);

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" [H, T, B]
    ggml_cgraph* graph = nullptr;
};

// The cross keys and values of every decoder layer for B clips of T encoder
// frames (padded to T), written into the cache (laid out for B sequences).
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache, int32_t T,
                                  int32_t B);

// The sub-layer outputs of one decoder layer, kept for the dumps.
struct DecoderLayerParts {
    int32_t layer = -1;
    ggml_tensor* self_attn = nullptr;  // "dec.layer.<l>.self_attn.out"
    ggml_tensor* cross_attn = nullptr;
    ggml_tensor* ffn = nullptr;
};

// The middle encoder block the dumps keep of `blocks`: blocks / 2 + offset
// when that is neither the first nor beyond the last; else -1.
int32_t dumped_mid_block(int32_t blocks, int32_t offset);

// The layers whose sub-layer outputs a decoder of n layers keeps: the first,
// the middle (n / 2) and the last, each once and below kDumpedDecoderLayers.
std::vector<int32_t> dumped_decoder_layers(int32_t n_layers);

struct DecoderPassGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n]; none for one token
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    std::array<ggml_tensor*, kDumpedDecoderLayers> layer_out{};
    std::vector<DecoderLayerParts> layer_parts;  // with the traits' layer_part_dumps
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;  // [V, n]
    ggml_tensor* logits = nullptr;      // "dec.logits": log-probabilities where the traits ask for them
    ggml_tensor* argmax = nullptr;      // "dec.argmax" I32 [1] of the last position, when asked
    ggml_cgraph* graph = nullptr;
};

// n_tokens tokens at positions n_past onward: their keys and values go to the
// self cache, the attention runs over positions 0 .. n_past + n_tokens - 1.
// Refused when the cache cannot hold those positions.
DecoderPassGraph build_decoder_graph_kv(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache,
                                        int32_t n_tokens, int32_t n_past, int32_t T_enc, bool argmax, bool flash);

struct StepGraph {
    ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]: the cache row written
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

// One token attending over the first max_n_kv cache rows under the mask: the
// same graph serves every step of a clip, the caller changing its inputs.
StepGraph build_step_graph(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache, int32_t max_n_kv,
                           int32_t T_enc, bool flash);

struct BatchedStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]: the row each sequence writes
    ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, B]: kept from compute to compute
    ggml_tensor* logits = nullptr;      // "step.logits" [V, B]
    ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [B]
    int32_t n_kv = 0;
    int32_t batch = 0;
    ggml_cgraph* graph = nullptr;
};

// One token for each of the cache's B sequences: sequence b attends over its
// first n_kv self rows under its self-mask row and over its T_max cross rows
// under its cross-mask row. Fused attention only: refused without flash.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const EncDecModel& model, const EncDecKvCache& cache,
                                          int32_t n_kv, int32_t T_max, int32_t B, bool flash);

}  // namespace auralis
