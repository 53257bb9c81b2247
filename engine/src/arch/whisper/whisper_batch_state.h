// What a batched Whisper run holds: each clip's group, features, encoder
// states, decoder prompt, current attempt and record, and the batch-wide
// step inputs, masks and timers shared by every clip's row of the step
// graph.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/whisper_attempt.h"
#include "arch/whisper/whisper_batched_graphs.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_token_rules.h"
#include "auralis.h"

namespace auralis::whisper {

struct BatchClip {
    bool finished = false;  // the record is final
    bool serial = false;    // left to whisper_run
    bool batched = false;   // decoded in the batch
    bool decided = false;   // its attempts are over
    auralis_batch_result record;
    std::vector<float> mel;  // frame-major
    std::vector<float> enc;  // T_enc rows of d_model values
    int32_t T_enc = 0;
    std::string language;  // detected; empty otherwise
    std::vector<int32_t> prompt;
    Attempt attempt;  // the current attempt
    bool done = false;
    int32_t last_token = 0;
    Attempt kept;  // the latest attempt's lists, for when none passes
    float no_speech_prob = 0.0f;
    std::mt19937 generator;
};

// The whole-batch settings of the run, fixed before any clip is touched.
struct BatchPlan {
    auralis_whisper_run_ext ext{};
    bool want_ts = false;
    bool multilingual = false;
    int32_t task = -1;
    int32_t language = -1;        // -1: detected per clip
    std::vector<int32_t> caller;  // [startofprev, tokens…] or empty
    std::vector<float> temperatures;
    int32_t max_initial = -1;
    TimestampIds ids;
    int32_t window_samples = 0;
    int32_t window_frames = 0;
};

struct BatchRun {
    WhisperSession& s;
    const WhisperModel& model;
    const auralis_run_params& params;
    BatchPlan plan;
    std::vector<BatchClip> clips;
    int32_t n = 0;
    int32_t k = 0;  // clips in the batched group after encoding
    int32_t T_enc_max = 0;
    int32_t P = 0;  // decoder prompt length
    int32_t sot_index = 0;
    int32_t cap = 0;
    int32_t kv_window = 0;
    std::vector<ggml_fp16_t> self_mask;   // n x kv_window
    std::vector<ggml_fp16_t> cross_mask;  // n x T_enc_max
    std::vector<int32_t> tokens, positions;
    std::vector<int64_t> rows;
    std::vector<float> logits;  // n x n_vocab
    BatchedStepGraph graph;
    int64_t mel_us = 0, enc_us = 0, decode_us = 0;

    int32_t n_vocab() const { return plan.ids.n_vocab; }
};

}  // namespace auralis::whisper
