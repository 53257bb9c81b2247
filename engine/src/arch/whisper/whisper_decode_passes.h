// How a run drives the decoder graphs: the cache's type and re-creation,
// the cross pass of a window, the prompt pass of an attempt, and the steps,
// either through the fixed step graph (graphics devices) or a one-token
// graph rebuilt per step (the processor). Each pass sizes the session's
// compute context, allocates through its scheduler, fills the inputs and
// computes; logits come back to the host.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_decoder.h"
#include "arch/whisper/whisper_model.h"

namespace auralis::whisper {

// The cache's ggml type: kv_type 1 F32, 2 F16; otherwise F32 when block 0's
// self-attention query weight is F32, else F16.
int32_t whisper_kv_type(int32_t session_kv_type, const WhisperWeights& w);

// Re-creates the session's cache unless it holds one sequence of
// dec_max_target_positions rows and this window's T_enc.
auralis_status whisper_ensure_kv(WhisperSession& session, const WhisperModel& model, int32_t T_enc);

// 32 on Metal with fused attention, else 1.
int32_t whisper_kv_pad(const WhisperModel& model, bool use_flash);

// min(n_ctx, the smallest power of two ≥ 256 and ≥ prompt_len + 256).
int32_t whisper_max_n_kv(int32_t n_ctx, int32_t prompt_len);

// Whether steps use the fixed step graph: not on the processor backends
// and not while dumping.
bool whisper_uses_step_graph(const WhisperModel& model);

// Test seam: the processor takes the fixed step graph too, so both step
// modes run under the sanitizers.
void whisper_force_step_graph_for_tests(bool on);

// The cross keys and values of the window in the session's enc_out.
auralis_status whisper_cross_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc);

// Runs the prompt from position 0 and copies its raw logits, one row of
// n_vocab per token, into `logits`; the cache then holds prompt.size() rows.
auralis_status whisper_prompt_pass(WhisperSession& session, const WhisperModel& model,
                                   const std::vector<int32_t>& prompt, int32_t T_enc, bool dump,
                                   std::vector<float>& logits);

// The logits of the decoder start token over the host copy of the encoder
// states (session.enc_out_host), without caches: the language detection
// row.
auralis_status whisper_detect_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc,
                                   std::vector<float>& logits);

// The steps of one attempt after its prompt pass.
class WhisperStepper {
public:
    WhisperStepper(WhisperSession& session, const WhisperModel& model, int32_t T_enc, int32_t prompt_len);

    // Builds the fixed step graph when the mode asks for it.
    auralis_status begin();
    // Feeds `token` at position n_past and fills `logits` with n_vocab values.
    auralis_status step(int32_t token, std::vector<float>& logits);
    // The positions the fixed step graph holds (0 in the rebuild mode).
    int32_t max_n_kv() const { return fixed_ ? graph_.max_n_kv : 0; }

private:
    auralis_status fixed_step(int32_t token, std::vector<float>& logits);
    auralis_status rebuilt_step(int32_t token, std::vector<float>& logits);

    WhisperSession& session_;
    const WhisperModel& model_;
    int32_t T_enc_;
    int32_t prompt_len_;
    bool fixed_;
    StepGraph graph_;
    std::vector<uint16_t> mask_;
};

// Mask fillers (additive, row-major [rows][columns]).
// Row r, column c: 0 when c < n_visible and c <= first_position + r, else blocked.
std::vector<float> causal_mask_values(int32_t columns, int32_t rows, int32_t n_visible, int32_t first_position);
// Every row: 0 below T_enc, blocked from T_enc to T_pad − 1.
std::vector<float> cross_mask_values(int32_t T_pad, int32_t rows, int32_t T_enc);

}  // namespace auralis::whisper
