// The two graphs that turn one clip's low-frame-rate filterbank rows into
// audio embeddings of the decoder's width: the SAN-M encoder and the
// adaptor (two linear layers, then transformer blocks over the whole clip).
// Each is built and computed in its own compute context; the builders only
// build, the caller allocates, uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/funasr_nano/funasr_nano_hparams.h"
#include "arch/funasr_nano/funasr_nano_weights.h"
#include "blocks/sanm/sanm_encoder.h"

namespace auralis::funasr_nano {

inline constexpr int kEncoderGraphNodes = 8192;
inline constexpr int kAdaptorGraphNodes = 2048;

struct EncoderGraph {
    ggml_tensor* features = nullptr;   // F32 [d_input, T_lfr]: "frontend.fbank.lfr.cmvn.out"
    ggml_tensor* positions = nullptr;  // F32 [d_input, T_lfr]: "pe.in"
    ggml_tensor* output = nullptr;     // [d_model, T_lfr]: the tp_norm output
    SanmEncoderTaps stages;            // the named intermediate values, from "enc.embed.out"
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* input = nullptr;    // F32 [encoder_dim, T_in]: "adaptor.enc_in"
    ggml_tensor* output = nullptr;   // [llm_dim, T_in]: "adaptor.out"
    ggml_tensor* linear1 = nullptr;  // "adaptor.linear1.out", before the ReLU
    ggml_tensor* linear2 = nullptr;  // "adaptor.linear2.out"
    ggml_tensor* block0 = nullptr;   // "adaptor.blocks.0.out"
    ggml_cgraph* graph = nullptr;
};

// The encoder over T_lfr rows. The caller sets the features (kaldi_fbank's
// rows) and the positions (sinusoid_positions of width d_input). A record
// without a graph after one line.
EncoderGraph funasr_nano_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                       int32_t T_lfr);

// The adaptor over T_in encoder rows. A record without a graph after one
// line.
AdaptorGraph funasr_nano_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                       int32_t T_in);

// The audio embeddings that enter the prompt: every eighth row with the low
// frame rate ((T_in - 1) / 8 + 1), else all T_in.
int32_t funasr_nano_audio_tokens(int32_t T_in, bool use_low_frame_rate);

}  // namespace auralis::funasr_nano
