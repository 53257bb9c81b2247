// The Whisper encoder: two convolutions with GELU over the log-mel frames of
// one window, learned positions, pre-norm transformer blocks and a final
// layer norm. build_whisper_encoder builds the graph in a compute context;
// whisper_encode runs it on the model's devices and leaves the states in the
// session's persistent `enc_out`, where the decoder's cross pass reads them.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "blocks/attention/projected_attention.h"

namespace auralis::whisper {

// Nodes of the encoder graph.
inline constexpr int32_t kEncoderGraphNodes = 8192;

// Tensor handles into the compute context the graph was built in. A refused
// build leaves `input` null.
struct WhisperEncoderGraph {
    ggml_tensor* input = nullptr;   // "enc.mel.in" F32 [n_mels, n_mel_frames]
    ggml_tensor* output = nullptr;  // "enc.final" [D, T_enc]
    // The named stages, kept for the dumps.
    ggml_tensor* mel_in = nullptr;            // the same tensor as input
    ggml_tensor* conv1 = nullptr;             // "enc.conv1.out" [D, n_mel_frames]
    ggml_tensor* conv2 = nullptr;             // "enc.conv2.out" [D, T_enc]
    ggml_tensor* pos_emb = nullptr;           // "enc.pos_emb": a view of the first T_enc positions
    ggml_tensor* embed = nullptr;             // "enc.embed.out"
    ggml_tensor* final = nullptr;             // the same tensor as output
    std::vector<ggml_tensor*> block_outputs;  // "enc.block.<i>.out"
    ggml_cgraph* graph = nullptr;
};

// The graph over n_mel_frames frames (even, at most twice the position
// table). A refusal is logged ("whisper encoder: ...") and returns the empty
// record; a graph that cannot be made leaves `graph` null.
WhisperEncoderGraph build_whisper_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          int32_t n_mel_frames, bool flash);

// Self-attention of the encoder states x [D, T] over themselves, no mask:
// every frame sees every frame of the window.
ggml_tensor* whisper_encoder_attn(ggml_context* ctx, ggml_tensor* x, const AttentionProjections& p, int32_t n_heads,
                                  int32_t d_model, bool flash);

// Encodes n_frames frame-major frames of n_mels bands: on success `enc_out`
// holds [enc_d_model, T_enc] and *T_enc is set. With `dump` every named
// stage is written while tensor dumping is on. Fills the encoder timers.
auralis_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* T_enc);

}  // namespace auralis::whisper
