// The Moonshine Streaming encoder: the frame embedder (per-frame
// normalisation, a learned inverse-hyperbolic-sine compression, a linear
// layer and two causal stride-2 convolutions) and a transformer whose layers
// attend inside per-layer sliding windows given as host masks. No position
// encoding enters the encoder: order reaches it only through the causal
// convolutions and the masks.
//
// encode_window runs the graph over one slice of samples; the windowed
// encode cuts a long input into windows padded with their context, so that
// masks and attention stay bounded while every frame comes out as the whole
// input would give it.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"

namespace auralis {

struct MoonshineStreamingEncoderGraph {
    ggml_tensor* audio_in = nullptr;  // F32 [n], "enc.audio.in"
    ggml_tensor* cmvn_out = nullptr;
    ggml_tensor* comp_out = nullptr;
    ggml_tensor* linear_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    std::vector<ggml_tensor*> masks;  // F32 [T, T] per layer, "enc.swa_mask.<i>"
    std::vector<int32_t> dumped_blocks;
    std::vector<ggml_tensor*> block_outs;  // the outputs of dumped_blocks, "enc.block.<i>.out"
    ggml_tensor* output = nullptr;         // [E, T], "enc.final"
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

// The mask of one layer over T frames: (q, k) at q * T + k is 0 when
// 0 <= q - k < left or 0 < k - q < right, else -inf.
void moonshine_streaming_swa_mask(int32_t T, int32_t left, int32_t right, float* mask);

// Whether block `index` of `layers` is dumped: all of up to eight, else the
// first, the last and the ones nearest to a quarter, half and three
// quarters of the way (ties to even).
bool moonshine_streaming_dump_block(int32_t index, int32_t layers);

// The graph over n samples (a multiple of fl); a record without graph after
// one error line for bad arguments or an input too short for a frame.
MoonshineStreamingEncoderGraph moonshine_streaming_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                                 const MoonshineStreamingHparams& hp, int32_t n,
                                                                 bool flash);

// The encoder over n samples (a positive multiple of fl) in one graph: T
// frames of E values into `out`. 1 for a bad count, 4, 7 or 8 otherwise.
auralis_status encode_window(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                             const float* samples, int32_t n, bool dump, std::vector<float>& out, int32_t& T);

// The encoder over any number of samples (a multiple of fl), in windows of
// AURALIS_MOONSHINE_STREAMING_ENC_WINDOW frames (1024 by default) when the
// input is longer than a window and its context. 13 when aborted.
auralis_status moonshine_streaming_encode(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                          const float* samples, int32_t n, bool dump, std::vector<float>& out,
                                          int32_t& T);

// The window the windowed encode uses, from the environment.
int32_t moonshine_streaming_encoder_window();

}  // namespace auralis
