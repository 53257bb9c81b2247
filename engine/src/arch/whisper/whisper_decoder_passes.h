// How a Whisper run drives the decoder graphs: the cache of a window (when
// it is made again and of which type), the cross pass, the prompt pass of an
// attempt, the steps in either mode (the fixed step graph on graphics
// devices, a one-token graph rebuilt per step on the processor), and the
// cache-less pass of language detection. Each pass sizes the session's
// compute context for its graph, allocates through the session's scheduler,
// writes the inputs, computes and adds to the session's timers.
//
// A graph's tensors live in the compute context: the next pass invalidates
// them, so read what is needed (the prompt's logit rows) first.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_decoder_graphs.h"
#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The rows an attempt's self-attention attends over, padded for the fused
// attention of Metal devices.
inline constexpr int32_t kMetalKvPad = 32;
// The step graph's rows: a power of two at least this and at least the
// prompt plus this.
inline constexpr int32_t kStepRowsAhead = 256;

// The cache element type (ggml's numbering) for the session: kv_type 1 F32,
// 2 F16; otherwise F32 when block 0's self query weight is F32, else F16.
int32_t whisper_cache_type(const WhisperSession& session, const WhisperModel& model);

// Makes the cache again when it has none, holds more than one sequence, or
// was made for another context length or encoder length. 7 after "whisper
// run: KV cache init failed".
auralis_status whisper_prepare_kv(WhisperSession& session, const WhisperModel& model, int32_t T_enc);

// The cross keys and values of the window from `enc_out`; sets cross_ready.
auralis_status whisper_cross_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc);

// 32 for the fused attention on Metal, else 1.
int32_t whisper_kv_pad(const WhisperModel& model, bool use_flash);

// min(n_ctx, the smallest power of two >= 256 and >= prompt_len + 256).
int32_t whisper_max_n_kv(int32_t prompt_len, int32_t n_ctx);

// Whether the steps run through the fixed step graph: on devices other than
// the processor (unknown, cpu and accel kinds), and never while dumping.
bool whisper_fixed_steps(const WhisperSession& session, const WhisperModel& model);

// Mask contents, row-major as the graphs' inputs take them ([width, rows]:
// entry (r, c) at r * width + c), 0 or kMaskBlocked.
// The prompt: row r sees columns c < n_tokens with c <= r.
std::vector<float> prompt_causal_mask(int32_t width, int32_t n_tokens);
// One token at n_past: columns 0 .. n_past.
std::vector<float> step_causal_mask(int32_t width, int32_t n_past);
// Every row sees the T_enc real frames of T_pad.
std::vector<float> cross_mask(int32_t T_pad, int32_t T_enc, int32_t rows);

// The prompt pass of an attempt: the tokens at positions 0 .., from an
// empty self cache (n_past and n_used become the prompt's length), the
// attention reading rows padded to kv_pad (whisper_kv_pad). `out` keeps the
// graph, whose `logits_raw` rows the caller reads next.
auralis_status whisper_prompt_pass(WhisperSession& session, const WhisperModel& model,
                                   const std::vector<int32_t>& prompt, int32_t T_enc, int32_t kv_pad,
                                   DecoderGraph* out);

// The steps of one attempt after its prompt pass.
struct WhisperSteps {
    bool fixed = false;
    int32_t T_enc = 0;
    int32_t limit = 0;  // the positions a step may reach: max_n_kv, or the cache's n_ctx
    int32_t taken = 0;  // steps computed so far
    bool dump = false;  // a rebuilt step's twentieth logits are dumped (the run's first attempt)
    StepGraph graph;    // the fixed step graph
    std::vector<ggml_fp16_t> mask;
};

// Chooses the mode and, for the fixed graph, builds and allocates it with
// the prompt's rows visible and uploads its cross mask.
auralis_status whisper_steps_begin(WhisperSession& session, const WhisperModel& model, int32_t prompt_len,
                                   int32_t T_enc, WhisperSteps* steps);

// Feeds `token` at position n_past and reads the next n_vocab logits.
// A step past `limit` is refused with 1 (the caller stops before it).
auralis_status whisper_step(WhisperSession& session, const WhisperModel& model, WhisperSteps& steps, int32_t token,
                            std::vector<float>& logits);

// The cache-less decoder over `tokens` with the encoder states from the host
// (T_enc frames of enc_d_model); `out` keeps the graph, whose `logits_raw`
// rows the caller reads next.
auralis_status whisper_cacheless_pass(WhisperSession& session, const WhisperModel& model,
                                      const std::vector<int32_t>& tokens, const std::vector<float>& encoder_states,
                                      int32_t T_enc, DecoderGraph* out);

// Row `row` of a computed [n_vocab, n] logit tensor.
void read_logit_row(const ggml_tensor* logits, int64_t row, std::vector<float>& out);

}  // namespace auralis::whisper
