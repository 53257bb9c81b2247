/*
 * Transcribes one clip with MOSS, from samples to a finished session result. The entry point
 * checks its arguments, then run_clip encodes the audio into embeddings kept in the session,
 * builds the prompt, sizes the key-value cache, runs the prompt through the decoder and generates
 * greedily token by token. The order is fixed: the prompt needs the encoder's token count, the
 * cache needs the prompt's length and budget, and the steps continue from the cache the prefill
 * filled. Each stage returns a status, and the first failure ends the run.
 */
#include "arch/moss/moss_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/moss/moss_decoder.h"
#include "arch/moss/moss_encoder.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_profile.h"
#include "arch/moss/moss_prompt.h"
#include "arch/moss/moss_result.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/causal_lm/prefill_chunk.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

using namespace moss;

// The smallest decode window; decode_window doubles it until the prompt and its budget fit.
constexpr int32_t kFirstWindow = 1024;
constexpr size_t kRunPrefillContextBytes = size_t{16} << 20;
constexpr size_t kRunStepContextBytes = size_t{8} << 20;
constexpr int32_t kPrefillSite = 910;
constexpr int32_t kStepSite = 984;
constexpr int32_t kDumpedGeneration = 8;
constexpr int32_t kSchedulerGraphSize = 16384;

// What the stages of one run hand on: build_prompt needs T_enc and n_ctx set and fills the ids,
// positions and budget that later stages read. The times serve the profile alone.
struct ClipRun {
    std::vector<int32_t> ids;
    std::vector<int32_t> audio_positions;
    int32_t T_enc = 0;
    int32_t n_ctx = 0;
    int32_t budget = 0;
    int64_t prefill_us = 0;
    std::vector<int64_t> step_us;
    int64_t step_set_us = 0;
    int64_t step_get_us = 0;
};

auralis_status build_prompt(const MossModel& model, const auralis_run_params* params, ClipRun& run) {
    const MossHparams& h = model.hparams;
    moss_prompt_tokens(h, run.T_enc, run.ids, run.audio_positions);
    // Only a model whose instruction rebuilds its suffix takes hotwords: a
    // caller that reaches the hook past the run path's check gets none.
    const bool hotwords = (model.features & AURALIS_FEATURE_VOCABULARY) != 0;
    if (hotwords && params != nullptr && params->n_vocabulary > 0) {
        // Room left for hotwords after the default prompt and the reserve: a context of 4096 with
        // 3000 prompt tokens leaves 840.
        const int32_t budget = run.n_ctx - int32_t(run.ids.size()) - kGenerationReserve;
        std::vector<int32_t> suffix;
        int32_t kept = 0;
        if (auto s = moss_hotword_prompt(model, params, budget, suffix, kept); s) return s;
        // The default suffix is the end of ids, so swapping it leaves the prefix, the audio block
        // and audio_positions as they were.
        run.ids.resize(run.ids.size() - h.prompt_suffix_tokens.size());
        run.ids.insert(run.ids.end(), suffix.begin(), suffix.end());
    }
    // moss_decoder_inputs copies one embedding row per position, so the two counts must agree
    // before then.
    if (run.audio_positions.size() != size_t(run.T_enc)) {
        engine_log(kLogError, "moss run: audio_positions(%zu) != T_enc(%d)", run.audio_positions.size(), run.T_enc);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t T = int32_t(run.ids.size());
    // Checked on the final length, as the early check in run_clip counts no hotwords.
    if (auto s = moss_check_prompt_fits(T, run.n_ctx, kRunPrefix); s) return s;
    // 500 audio tokens want 1128 output tokens, 50 want the minimum of 256. The context left after
    // the prompt caps this, and the check above ensures that at least 256 remain.
    const int64_t wanted = std::max<int64_t>(kGenerationReserve, int64_t{2} * run.T_enc + 128);
    run.budget = int32_t(std::max<int64_t>(0, std::min<int64_t>(wanted, run.n_ctx - T)));
    return AURALIS_STATUS_OK;
}

auralis_status prepare_cache(MossSession& session, const MossModel& model, const ClipRun& run) {
    const MossHparams& h = model.hparams;
    const int32_t T = int32_t(run.ids.size());
    // Covers the prompt and the whole budget up front, since the decode loop uses one window for
    // all its steps. Rounding up can't take it past n_ctx.
    const int32_t needed = std::min(round_prefill_chunk(T + run.budget, run.n_ctx), run.n_ctx);
    return lm_run_kv_prepare(session.kv, model.devices.primary, needed,
                             {h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers}, session.kv_type, kRunPrefix);
}

void dump_prefill(const MossPrefillGraph& g, int32_t layers) {
    if (!dump_enabled()) return;
    char name[GGML_MAX_NAME];
    // Blocks count from 0, so with 28 layers the last one is dumped as dec.block.27.out.
    std::snprintf(name, sizeof name, "dec.block.%d.out", layers - 1);
    if (g.token_emb != nullptr) dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    if (g.injected != nullptr) dump_tensor("dec.audio_injected", g.injected, "dec.audio_injected");
    if (g.block0 != nullptr) dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    if (g.block_last != nullptr) dump_tensor(name, g.block_last, "dec.block.last");
    if (g.out_before_head != nullptr) dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// Follows ggml's order: build the graph, reset the scheduler, allocate, and only then write the
// inputs, which have no memory before allocation.
auralis_status prefill_whole(MossSession& session, const MossModel& model, const ClipRun& run,
                             const MossDecoderInputs& in, std::vector<float>& logits, int64_t& compute_us) {
    const int32_t T = int32_t(run.ids.size());
    if (auto s = fresh_compute_context(&session, kRunPrefix, kRunPrefillContextBytes); s) return s;
    const MossPrefillGraph g = moss_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T,
                                                  session.flash_dec, !dump_enabled());
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kPrefillSite, T)) {
        engine_log(kLogError, "moss run: prefill graph allocation failed (T_prompt=%d) — out of memory.", T);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int32_t t = 0; t < T; ++t) positions[size_t(t)] = t;
    // Grows with the square of the prompt: 2000 tokens take 8 MB at two bytes an entry.
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, run.ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, in.audio_dense.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, in.keep_mask.data(), 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "prefill compute", &compute_us); s) return s;
    // Set only after the compute succeeded, so a failed prefill isn't counted as filled cache.
    session.kv.n_used = session.kv.n_valid = T;
    dump_prefill(g, model.hparams.dec_n_layers);
    // Copied out before build_step resets the scheduler and allocates another graph.
    logits.resize(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    return AURALIS_STATUS_OK;
}

auralis_status prefill(MossSession& session, const MossModel& model, ClipRun& run, int32_t& first) {
    const int32_t T = int32_t(run.ids.size());
    const int32_t C = prefill_chunk_from_env();
    const MossDecoderInputs in =
        moss_decoder_inputs(T, model.hparams.dec_hidden, run.audio_positions, session.audio_embeddings);
    std::vector<float> logits;
    // A prompt of exactly C tokens still runs as one graph; only a longer one goes through
    // moss_prefill in chunks.
    if (T <= C) {
        if (auto s = prefill_whole(session, model, run, in, logits, run.prefill_us); s) return s;
    } else {
        if (dump_enabled()) {
            engine_log(kLogWarning,
                       "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                       "(per-chunk hidden states have no single-shot counterpart)",
                       T, C);
        }
        const int64_t start = ggml_time_us();
        if (auto s = moss_prefill(session, model, run.ids, in, C, logits); s) return s;
        // This is the wall time of the whole call, whereas prefill_whole passes on the time
        // compute_graph measured, so the two aren't directly comparable.
        run.prefill_us = ggml_time_us() - start;
    }
    // The prompt's logits already give the first output token, so decode starts with it in hand.
    first = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

int32_t decode_window(const MossSession& session, int32_t need) {
    int32_t L = kFirstWindow;
    while (L < need && L < INT32_MAX / 2) L *= 2;
    return std::min(session.kv.n_ctx, L);
}

// Builds and allocates the step graph once for the whole decode, so n_kv has to cover the last
// position as well as the first.
auralis_status build_step(MossSession& session, const MossModel& model, int32_t n_kv, LmSingleStepGraph& g) {
    if (!new_compute_ctx(&session, kRunStepContextBytes)) {
        engine_log(kLogError, "moss step: compute context allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    g = moss_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kStepSite, n_kv)) {
        engine_log(kLogError, "moss step: decode graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status decode(MossSession& session, const MossModel& model, ClipRun& run, int32_t first,
                      std::vector<int32_t>& tokens) {
    const int32_t T = int32_t(run.ids.size());
    const int32_t n_kv = decode_window(session, T + run.budget);
    LmSingleStepGraph g;
    if (auto s = build_step(session, model, n_kv, g); s) return s;
    // The callbacks below hold runner and g by reference, so both must live until lm_greedy_decode
    // returns.
    LmStepRunner runner(session, session.kv, g, "moss step: graph compute failed", &run.step_us);
    LmGreedyDecode d;
    d.eos_id = model.hparams.eos_id;
    d.budget = run.budget;
    // The prompt took positions 0 to T - 1, so the first generated token goes to T.
    d.position = T;
    d.n_kv = n_kv;
    d.tag = kRunPrefix;
    d.step = [&runner](int32_t token, int32_t position, int32_t& next) { return runner(token, position, next); };
    d.observer = [&g](int32_t step, int32_t, int32_t) {
        // The prefill's token and this step's make step + 2 generated.
        if (step + 2 == kDumpedGeneration && dump_enabled()) {
            dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
        }
    };
    const auralis_status status = lm_greedy_decode(session, first, d, tokens);
    run.step_set_us = runner.times().set;
    run.step_get_us = runner.times().get;
    return status;
}

double ms(int64_t us) { return double(us) / 1000.0; }

void log_profile(const MossSession& session, const ClipRun& run) {
    engine_log(kLogDebug,
               "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
               "encoder_use_flash=%d)",
               ms(session.frontend_us), ms(session.encode_us), ms(session.decode_us), int(session.flash_dec),
               int(session.flash_enc));
    const int32_t steps = int32_t(run.step_us.size());
    engine_log(kLogDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", ms(run.prefill_us),
               steps, int32_t(run.ids.size()), run.T_enc);
    // Without steps the means below would divide by zero and the quantiles would read an empty
    // vector.
    if (steps < 1) return;
    std::vector<int64_t> sorted = run.step_us;
    std::sort(sorted.begin(), sorted.end());
    int64_t total = 0;
    for (int64_t us : sorted) total += us;
    const auto quantile = [&](double q) {
        // The index is cut down, not interpolated: with 11 steps p50 reads index 5, and p99 reads
        // index 9, cut from 9.9.
        return ms(sorted[std::min(size_t(steps - 1), size_t(double(steps - 1) * q))]);
    };
    engine_log(kLogDebug,
               "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
               ms(total), ms(total) / double(steps), quantile(0.5), quantile(0.9), quantile(0.99), ms(sorted.back()));
    engine_log(kLogDebug,
               "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
               ms(run.step_set_us), ms(run.step_set_us) / double(steps), ms(run.step_get_us),
               ms(run.step_get_us) / double(steps));
}

auralis_status run_clip(MossSession& session, const MossModel& model, const float* samples, int32_t n_samples,
                        const auralis_run_params* params) {
    ClipRun run;
    const bool dump = dump_init();
    const bool profiling = env_flag("AURALIS_PERF_DEBUG");
    MossOpProfile encode_ops, decode_ops;
    // Declared after both tables, so it is destroyed first and the scheduler drops the callback
    // before the tables go. It refers to session.sched itself and so sees a scheduler that is set
    // later in this function.
    ProfileCallbackGuard callback(session.sched);
    run.n_ctx = moss_context_size(session, model);
    if (auto s = moss_check_clip_fits(model.hparams, n_samples, run.n_ctx, kRunPrefix); s) return s;
    if (profiling) {
        // The callback is set on the scheduler, so one has to exist before callback.use.
        if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, kRunPrefix); s) return s;
        callback.use(encode_ops);
    }
    if (auto s = moss_encode(session, model, samples, n_samples, dump, session.audio_embeddings, run.T_enc,
                             session.frontend_us, session.encode_us);
        s) {
        return s;
    }
    // From here on nodes count towards the decoder; prefill and steps share this table.
    if (profiling) callback.use(decode_ops);
    // The decode time covers prompt building, cache setup, prefill and detokenizing as well as the
    // steps.
    const int64_t decode_start = ggml_time_us();
    if (auto s = build_prompt(model, params, run); s) return s;
    if (auto s = prepare_cache(session, model, run); s) return s;
    int32_t first = 0;
    if (auto s = prefill(session, model, run, first); s) return s;
    std::vector<int32_t> tokens;
    if (auto s = decode(session, model, run, first, tokens); s) return s;
    // The end token is no part of the transcript. When the budget ran out instead, the last token
    // may be a real one and stays.
    if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
    const std::string text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    session.decode_us = ggml_time_us() - decode_start;
    if (profiling) {
        log_profile(session, run);
        moss_profile_ops("ENCODE", encode_ops);
        moss_profile_ops("DECODE", decode_ops);
    }
    // Multiplied in 64 bits, because int32 would overflow past 2147483 samples. At 16 kHz, 480000
    // samples give 30000 ms.
    moss_finish_result(session, params, text, int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate);
    // Set before the status is chosen, so a repeating or truncated output still leaves its text in
    // the session. Repetition is reported first when both hold.
    session.valid = true;
    if (session.repetition) return AURALIS_STATUS_OUTPUT_REPETITION;
    return session.truncated ? AURALIS_STATUS_OUTPUT_TRUNCATED : AURALIS_STATUS_OK;
}

}  // namespace

auralis_status moss_run(auralis_session* base, const float* samples, int32_t n_samples,
                        const auralis_run_params* params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // These casts have no runtime check: base must be a MossSession and its model a MossModel.
    auto& session = *static_cast<MossSession*>(base);
    const auto& model = *static_cast<const MossModel*>(base->model);
    if (model.devices.backends.empty() || model.frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // An abort already requested ends the run before any encoding starts.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    return run_clip(session, model, samples, n_samples, params);
}

}  // namespace auralis
