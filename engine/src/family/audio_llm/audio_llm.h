// The kit every audio-LLM run shares around its own graphs: how many cache
// positions a run asks for, a one-sequence key-value cache kept from run to
// run, the prompt embeddings with the audio rows put in place of the
// placeholders, and the greedy loop that drives a one-token step graph until
// end-of-stream, the budget, the window, the repetition guard or an abort.
//
// A run owns its graphs: the loop only calls back for each step, so one
// loop serves step graphs of any shape.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auralis.h"
#include "base/log.h"
#include "base/switches.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/arch_hooks.h"
#include "runtime/session.h"

namespace auralis {

// Cache positions a run asks for: the smallest power of two that is at
// least max(1024, need), at most `cap` (the context size); 0 when cap < 1.
// Runs of similar length so ask for the same size and keep their cache.
int32_t lm_kv_positions(int32_t need, int32_t cap);

// The decoder geometry of a model's decoder hyper-parameters (fields
// n_heads, n_kv_heads, head_dim, max_position_embeddings, rms_norm_eps,
// rope_theta).
template <class DecoderHparams>
LmHparams lm_hparams_of(const DecoderHparams& d) {
    LmHparams h;
    h.n_head = d.n_heads;
    h.n_head_kv = d.n_kv_heads;
    h.head_dim = d.head_dim;
    h.n_ctx_orig = d.max_position_embeddings;
    h.rms_norm_eps = d.rms_norm_eps;
    h.rope_theta = d.rope_theta;
    return h;
}

// The cache element type (0 F32, 1 F16, as kv_init takes it) of a session's
// kv_type: F32 for 1, F16 for anything else.
int32_t lm_kv_element_type(int32_t session_kv_type);

// A new session of a model of the record `ops` (new_session), with n_ctx
// copied when the parameters carry it, both attention-path flags
// (flash_enc, flash_dec) through flash_attn_choice, and a first cache `kv`
// of `positions` rows for the decoder `d` (fields n_kv_heads, head_dim,
// n_layers). 7 after "<tag> init_context: KV cache allocation failed ..."
// when the cache cannot be had.
template <class Session, class DecoderHparams>
auralis_status new_audio_llm_session(auralis_model* model, const arch_ops* ops, const auralis_session_params* params,
                                     const char* tag, int32_t positions, const DecoderHparams& d,
                                     auralis_session** out) {
    return new_session<Session>(model, ops, params, out, [&](Session& session) {
        flash_attn_choice(&session.flash_enc, nullptr);
        flash_attn_choice(&session.flash_dec, nullptr);
        const std::string op = std::string(tag) + " init_context";
        return lm_session_kv_init(session.kv, model->primary_backend, positions, {d.n_kv_heads, d.head_dim, d.n_layers},
                                  session.kv_type, op.c_str());
    });
}

// Gives `cache` at least `positions` positions for one sequence: a cache
// that already holds as many is kept with its buffer cleared to zero and its
// counters reset; otherwise it is freed and made anew by kv_init (the cache
// never shrinks). False, with the cache freed, when the new one cannot be
// had; the caller logs its own line.
bool ensure_lm_kv(LmKvCache& cache, ggml_backend_t backend, int32_t positions, int32_t n_head_kv, int32_t head_dim,
                  int32_t n_layer, int32_t kv_type);

// The decoder input of a prompt whose audio placeholders form one run:
// embedded [hidden, T] holds the prompt's token embeddings, audio
// [hidden, T_audio] the audio rows. The result is the first `prefix` rows
// of embedded, then audio, then the last `suffix` rows of embedded
// ([hidden, T]); an empty prefix or suffix adds nothing. Null after one
// line led by `who` when the widths differ or prefix + T_audio + suffix is
// not T.
ggml_tensor* inject_audio_rows(ggml_context* ctx, ggml_tensor* embedded, ggml_tensor* audio, int32_t prefix,
                               int32_t suffix, const char* who);

// Feeds `token` at `position` (its key and value go to that cache row),
// computes the step on the session's scheduler without changing its thread
// count, and stores the argmax in `next`. A failure status ends the decode.
using LmStepFn = std::function<auralis_status(int32_t token, int32_t position, int32_t& next)>;

// Called when the next step at `position` would pass the n_kv rows the step
// graph attends to. May grow the cache, rebuild the step graph and raise
// n_kv; leaving it as it was stops the decode at the full window. A failure
// status ends the decode.
using LmWindowFn = std::function<auralis_status(int32_t position, int32_t& n_kv)>;

// Told of every step after its token was appended: the step's index (0 for
// the first), the position fed and the token produced.
using LmStepObserver = std::function<void(int32_t step, int32_t position, int32_t token)>;

struct LmGreedyDecode {
    int32_t eos_id = -1;
    int32_t budget = 0;    // most tokens in the output, the prefill's first token included
    int32_t position = 0;  // the first step's position: the prompt length
    int32_t n_kv = 0;      // rows the step graph attends to; a step at p needs p + 1 <= n_kv
    const char* tag = "";  // leads every line: "qwen3_asr run"
    // Ends the truncation warning "<tag>: output truncated at <n> tokens — <detail>".
    const char* truncated_detail = "decode stopped before end-of-stream; the transcript may be incomplete.";
    LmStepFn step;
    LmWindowFn grow_window;   // optional
    LmStepObserver observer;  // optional
};

// Decodes one sequence greedily from `first_token`, the prefill's argmax.
// `tokens` receives the first token and every step's token, a final
// end-of-stream included. Before every step the abort callback is asked.
// The decode ends at end-of-stream; when the output holds `budget` tokens
// or the window is full (truncated set, the warning, the budget-stop trim
// of a repeating tail); or when the repetition guard cuts a loop (truncated
// and repetition set). Returns 0 in all these cases, 13 when aborted (the
// aborted flag set), or the status of a failing step or window callback;
// `tokens` then holds what was generated. Steps run on the session's
// scheduler with the thread count the session's first steps chose
// (runtime/step_threads.h), never more than the session's own.
auralis_status lm_greedy_decode(auralis_session& session, int32_t first_token, const LmGreedyDecode& decode,
                                std::vector<int32_t>& tokens);

}  // namespace auralis
