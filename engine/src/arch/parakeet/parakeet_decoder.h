// The Parakeet heads' decoders. The transducer heads (TDT, RNN-T) pair an
// LSTM predictor with a joint network; both are small, so every decode runs
// them step by step on a private ggml CPU backend with its own thread pool,
// apart from the backend that ran the encoder. The CTC head is one linear
// layer computed on the host. The ParakeetDecoder is built once at load and
// only read while decoding, apart from the per-token thread counts that the
// first decodes choose.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/greedy_loops.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "auralis.h"
#include "runtime/step_threads.h"

namespace auralis {

// Device-side F32 weights in a context and buffer of their own.
struct DecoderTensors {
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    DecoderTensors() = default;
    DecoderTensors(const DecoderTensors&) = delete;
    DecoderTensors& operator=(const DecoderTensors&) = delete;
    ~DecoderTensors();
};

struct PredictorLayer {
    ggml_tensor* wx = nullptr;    // [H, 4H]
    ggml_tensor* wh = nullptr;    // [H, 4H]
    ggml_tensor* bias = nullptr;  // [4H]
};

struct PredictorWeights {
    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embedding;  // vocab rows of hidden values
    std::vector<PredictorLayer> layers;
    DecoderTensors tensors;
};

struct JointWeights {
    int32_t d_enc = 0;
    int32_t pred_hidden = 0;
    int32_t hidden = 0;
    int32_t outputs = 0;  // vocab + extra outputs
    std::string activation;
    ggml_tensor* w_enc = nullptr;   // [d_enc, J]
    ggml_tensor* b_enc = nullptr;   // [J]
    ggml_tensor* w_pred = nullptr;  // [H, J]
    ggml_tensor* b_pred = nullptr;  // [J]
    ggml_tensor* w_out = nullptr;   // [J, N]
    ggml_tensor* b_out = nullptr;   // [N]
    DecoderTensors tensors;
};

struct ParakeetDecoder {
    ParakeetHeadKind head_kind = ParakeetHeadKind::tdt;
    PredictorWeights predictor;
    JointWeights joint;
    int32_t ctc_classes = 0;
    int32_t ctc_blank = 0;
    int32_t d_enc = 0;
    std::vector<float> ctc_weight;  // ctc_classes rows of d_enc values
    std::vector<float> ctc_bias;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool global_budget = false;
    int32_t blank = 0;
    // The thread counts of the per-token graphs, chosen by the first decode
    // of each requested count and shared by every session of the model.
    mutable StepThreads step_threads;
};

// Builds the decoder from the bound weights (their data must be loaded).
// 0; 4 for a size mismatch or an unreadable tensor; 8 when a ggml weight
// build fails.
auralis_status parakeet_decoder_init(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& decoder);

// The decoder's thread count for a session's n_threads (below 1: automatic).
int32_t decode_threads(int32_t n_threads);
// The settings of the transducer loops.
GreedySettings greedy_settings(const ParakeetDecoder& decoder);

// The greedy decoders over T encoder frames of d floats each (frame-major).
// Tokens are appended to `out`. 1 for bad arguments, 8 for graph failures.
// The transducer heads (TDT and RNN-T, by the decoder's head kind) share one
// entry; the CTC head has its own.
auralis_status transducer_greedy_decode(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc, int32_t d,
                                        int32_t n_threads, std::vector<DecodedToken>& out);
auralis_status ctc_greedy_parakeet(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc, int32_t d,
                                   int32_t n_threads, std::vector<DecodedToken>& out);

}  // namespace auralis
