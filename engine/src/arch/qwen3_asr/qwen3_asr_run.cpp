/*
 * Transcribes one clip and leaves the result in the session. qwen3_asr_run checks its arguments
 * and settles the context size and language hint; run_clip then goes through mel features,
 * encoder, prompt, prefill and token loop. ClipRun carries one run's values between these steps,
 * while the session holds the larger buffers and the key-value cache. The order is fixed: the
 * prompt's length depends on how many audio tokens the encoder made, and the cache is sized from
 * that prompt. The first failing step ends the run with its status.
 */
#include "arch/qwen3_asr/qwen3_asr_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_clip_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/decoding/generation_budget.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/repetition_guard.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

using namespace qwen3_asr;

auralis_status compute_features(QwenAsrSession& session, const QwenAsrModel& model, const float* samples,
                                int32_t n_samples, int32_t& frames, RunTimings& timings) {
    const int64_t start = ggml_time_us();
    int32_t mels = 0;
    const auralis_status s =
        model.frontend->compute(samples, size_t(n_samples), session.mel, mels, frames, session.n_threads, 0);
    // Stored before the status is looked at, so a failed computation still reports its time.
    timings.mel = ggml_time_us() - start;
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "qwen3_asr run: MelFrontend::compute failed (%s)", status_text(s));
        return s;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {mels, frames};
        dump_host_f32("enc.mel.in", session.mel.data(), int64_t(session.mel.size()), dims, 2, "frontend.mel.norm");
    }
    return AURALIS_STATUS_OK;
}

// The cache the decode needs, kept from an earlier run when large enough.
auralis_status prepare_cache(QwenAsrSession& session, const QwenAsrModel& model, int32_t positions) {
    // The same three dimensions go into set_context_budget, so the planned and the real cache
    // describe the same layout.
    const DecoderHparams& d = model.hparams.decoder;
    return lm_run_kv_prepare(session.kv, model.devices.primary, positions, {d.n_kv_heads, d.head_dim, d.n_layers},
                             session.kv_type, kRunPrefix);
}

double us_to_ms(int64_t us) { return double(us) / 1000.0; }
// A run without steps gives 0 instead of dividing by zero; 45000 us over 30 steps gives 1.5.
double per_step(int64_t us, int32_t steps) { return steps > 0 ? us_to_ms(us) / double(steps) : 0.0; }

// The arguments must keep the order of the conversions in the format string. The subsample time is
// printed as part of enc_compute, and ctx_reset and sched_alloc are passed as constant zeros.
void log_breakdown(const RunTimings& t, int32_t T, int32_t vocab) {
    // The step_build, step_set, step_compute and step_get times are left out, as they are printed
    // as parts of step_loop and would count twice.
    const int64_t sum = t.mel + t.enc_build + t.subsample + t.enc_compute + t.enc_d2h + t.prefill_build +
                        t.prefill_compute + t.prefill_logits + t.step_loop;
    const int32_t n = t.steps;
    engine_log(kLogDebug,
               "qwen3_asr perf breakdown:\n  mel              %8.2f us_to_ms\n  enc_build        %8.2f us_to_ms  "
               "(graph + sched "
               "+ uploads)\n  enc_compute      %8.2f us_to_ms\n  enc_d2h          %8.2f us_to_ms  (%d floats)\n  "
               "prefill_build    "
               "%8.2f us_to_ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f us_to_ms  "
               "(T_prompt=%d)\n "
               " prefill_logits   %8.2f us_to_ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f us_to_ms  "
               "(%d steps, "
               "%.2f us_to_ms/step)\n    ctx_reset    %8.2f us_to_ms  (%.3f us_to_ms/step)\n    graph_build  %8.2f "
               "us_to_ms  (%.3f "
               "us_to_ms/step)\n    sched_alloc  %8.2f us_to_ms  (%.3f us_to_ms/step)\n    tensor_set   %8.2f us_to_ms "
               " (%.3f us_to_ms/step)\n  "
               "  compute      %8.2f us_to_ms  (%.3f us_to_ms/step)\n    tensor_get   %8.2f us_to_ms  (%.3f "
               "us_to_ms/step)\n  ---\n  sum    "
               "          %8.2f us_to_ms",
               us_to_ms(t.mel), us_to_ms(t.enc_build), us_to_ms(t.subsample + t.enc_compute), us_to_ms(t.enc_d2h),
               int(t.enc_floats), us_to_ms(t.prefill_build), us_to_ms(t.prefill_compute), T, us_to_ms(t.prefill_logits),
               vocab, us_to_ms(t.step_loop), n, per_step(t.step_loop, n), 0.0, 0.0, us_to_ms(t.step_build),
               per_step(t.step_build, n), 0.0, 0.0, us_to_ms(t.step_set), per_step(t.step_set, n),
               us_to_ms(t.step_compute), per_step(t.step_compute, n), us_to_ms(t.step_get), per_step(t.step_get, n),
               us_to_ms(sum));
}

// State of a single run. qwen3_asr_run sets n_ctx, language_requested and hint; encode_phase fills
// layout; prompt_phase fills prompt and budget. The timings are collected along the way.
struct ClipRun {
    int32_t n_ctx = 0;
    bool language_requested = false;
    std::vector<int32_t> hint;
    ChunkLayout layout;
    Prompt prompt;
    int32_t budget = 0;
    RunTimings timings;
};

auralis_status encode_phase(QwenAsrSession& session, const QwenAsrModel& model, const float* samples, int32_t n_samples,
                            ClipRun& run) {
    dump_init();
    if (model.frontend == nullptr) {
        engine_log(kLogError, "qwen3_asr run: model has no MelFrontend");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int32_t hint = int32_t(run.hint.size());
    // Comes before the features, so a clip the layout refuses costs no mel computation. The hint's
    // length goes in because those tokens share the context with the audio.
    if (auto s = clip_layout(model, n_samples, run.n_ctx, hint, kRunPrefix, -1, run.layout); s) return s;
    int32_t frames = 0;
    if (auto s = compute_features(session, model, samples, n_samples, frames, run.timings); s) return s;
    // A layout without chunks leaves the encoder nothing to run on, so the run ends before
    // encode_clip.
    if (run.layout.n_chunks < 1) {
        engine_log(kLogError, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return encode_clip(session, model, run.layout, run.timings);
}

auralis_status prompt_phase(QwenAsrSession& session, const QwenAsrModel& model, const auralis_run_params* params,
                            ClipRun& run) {
    const int64_t start = ggml_time_us();
    // Counts the embeddings actually produced: 384000 floats at an output_dim of 1024 are 375
    // audio tokens. Stored features of an earlier clip play no part, as encode_phase has just run.
    const int32_t T_enc = int32_t(session.enc_out.size() / size_t(model.hparams.encoder.output_dim));
    const int32_t hint = int32_t(run.hint.size());
    std::vector<int32_t> system;
    // What the system turn may use once audio, hint, fixed tokens and output reserve are taken
    // off. It can be negative, which context_tokens treats as zero.
    const int32_t budget = run.n_ctx - T_enc - hint - kFixedPromptTokens - kLmOutputReserveTokens;
    if (auto s = context_tokens(model.vocabulary, params, budget, system); s) return s;
    run.prompt = build_prompt(model.hparams, model.chat, T_enc, system, run.language_requested ? &run.hint : nullptr);
    const int32_t T = int32_t(run.prompt.ids.size());
    // T already includes the audio placeholders, so the rest of the prompt is passed as T - T_enc.
    if (auto s = lm_check_fits(run.n_ctx, T_enc, T - T_enc, kRunPrefix); s) return s;
    const int32_t wanted =
        std::max(kLmOutputReserveTokens, generation_budget(T_enc, model.context_budget.ms_per_frame));
    // Caps the output at the room behind the prompt. With n_ctx 4096, T 3500 and 800 tokens
    // wanted, the budget is 596.
    run.budget = std::max(0, std::min(wanted, run.n_ctx - T));
    // The cache has to hold the prompt and the generated tokens together, and must be ready before
    // prefill_clip writes to it.
    if (auto s = prepare_cache(session, model, lm_kv_positions(T + run.budget, run.n_ctx)); s) return s;
    run.timings.prefill_build = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

auralis_status run_clip(QwenAsrSession& session, const QwenAsrModel& model, const float* samples, int32_t n_samples,
                        const auralis_run_params* params, ClipRun& run) {
    if (auto s = encode_phase(session, model, samples, n_samples, run); s) return s;
    // Counts only the encoder's computation; graph building and readback are kept in their own
    // timings.
    session.encode_us = run.timings.subsample + run.timings.enc_compute;
    const int64_t decode_start = ggml_time_us();
    if (auto s = prompt_phase(session, model, params, run); s) return s;
    int32_t first = 0;
    const int32_t T_enc = int32_t(run.prompt.audio_positions.size());
    // Prefill evaluates the whole prompt and yields the first token, which decode_clip continues
    // from at position T.
    if (auto s = prefill_clip(session, model, run.prompt, T_enc, first, run.timings); s) return s;
    std::vector<int32_t> tokens;
    const int32_t T = int32_t(run.prompt.ids.size());
    if (auto s = decode_clip(session, model, T, run.budget, first, tokens, run.timings); s) return s;
    // Widened before multiplying: 3000000 samples times 1000 exceeds int32. At 16000 Hz they end
    // at 187500 ms. The rate cannot be zero here, since loading accepts a single fixed rate.
    const int64_t end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    write_result(session, parse_output(model, tokens, run.language_requested), end_ms);
    // Spans everything after the encoder, from building the prompt to writing the result.
    session.decode_us = ggml_time_us() - decode_start;
    if (env_flag("AURALIS_PERF_DEBUG")) log_breakdown(run.timings, T, model.hparams.decoder.vocab_size);
    // Asked for last, so the transcript is already in the session whatever status comes back.
    return stop_status(session);
}

}  // namespace

auralis_status qwen3_asr_run(auralis_session* base, const float* samples, int32_t n_samples,
                             const auralis_run_params* params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<QwenAsrSession*>(base);
    const auto& model = *static_cast<const QwenAsrModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // An abort requested before the run returns here, ahead of the tokenizer and audio work.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    ClipRun run;
    run.n_ctx = context_size(session, model);
    // Resolved before run_clip because the layout and the prompt budget both count the hint's
    // tokens. An unsupported language also fails here, before the audio is touched.
    if (auto s = requested_hint(model.vocabulary, params, run.language_requested, run.hint); s) return s;
    const auralis_status status = run_clip(session, model, samples, n_samples, params, run);
    // Copied whether or not the run succeeded, so the front end's time is reported for failed runs
    // too.
    session.frontend_us = run.timings.mel;
    return status;
}

}  // namespace auralis
