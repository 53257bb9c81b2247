// The Whisper audio encoder: two convolutions with GELU (the second halves
// the frame rate), learned positions, pre-norm transformer blocks and a
// final layer norm, built as one ggml graph and run on the model's devices.
// The result stays on the device in the session's enc_out, where the
// decoder's cross-attention reads it.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"

namespace auralis::whisper {

struct WhisperEncoderGraph {
    ggml_tensor* input = nullptr;   // "enc.mel.in" [n_mels, n_mel_frames]; null when refused
    ggml_tensor* output = nullptr;  // "enc.final" [d_model, T_enc]
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv1 = nullptr;
    ggml_tensor* conv2 = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed = nullptr;
    ggml_tensor* final = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_cgraph* graph = nullptr;
};

// Builds the encoder over n_mel_frames frames (even, at most twice the
// position table). A refused build logs one line and leaves `input` null.
WhisperEncoderGraph build_whisper_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          int32_t n_mel_frames, bool flash);

// Unmasked multi-head self-attention over x [D, T] → [D, T]; null biases
// are not added.
ggml_tensor* whisper_encoder_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* q_w, ggml_tensor* q_b,
                                  ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int32_t n_heads, int32_t d_model, bool flash);

// Encodes n_frames frame-major frames of n_mels bands into the session's
// enc_out [d_model, T_enc] and returns T_enc; dumps the named tensors when
// asked and dumping is on.
auralis_status whisper_encode(WhisperSession& session, const WhisperModel& model, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* T_enc);

}  // namespace auralis::whisper
