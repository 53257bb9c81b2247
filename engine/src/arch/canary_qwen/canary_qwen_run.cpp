/*
 * Transcribes one clip from samples to text. The samples become mel features, then audio
 * embeddings, whose count fixes the prompt length, the output budget and the cache size; the
 * prefill then writes the prompt into the cache and yields the first token, from which the greedy
 * loop continues. Features, embeddings and cache live in the session, so two runs must not share
 * one at the same time. Prefill and step graphs use the session's compute context and scheduler in
 * turn, so prefill outputs must be read before the step graph is built.
 */
#include "arch/canary_qwen/canary_qwen_run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/canary_qwen/canary_qwen_decoder.h"
#include "arch/canary_qwen/canary_qwen_encode.h"
#include "arch/canary_qwen/canary_qwen_encoder.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_profile.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/decoding/generation_budget.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/repetition_guard.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

using namespace canary_qwen;

constexpr const char* kRunOp = "canary_qwen run";
constexpr size_t kRunPrefillContextBytes = size_t{32} << 20;
constexpr size_t kRunStepContextBytes = size_t{16} << 20;
constexpr int32_t kPrefillSite = 2;
constexpr int32_t kStepSite = 3;
constexpr int32_t kGen8Step = 7;  // the eighth step, counted from 0

// One clip's token counts.
struct ClipPlan {
    int32_t n_ctx = 0;  // the run's context: the session's cap when below the model's
    // Encoder frames, equal to the number of placeholders in the prompt.
    int32_t T_audio = 0;
    int32_t T_prompt = 0;
    // The most tokens the decode may generate; 0 is possible.
    int32_t budget = 0;
    int32_t window = 0;  // the positions a run asks the cache for
};

auralis_status compute_features(CanaryQwenSession& session, const CanaryQwenModel& model, const float* samples,
                                int32_t n_samples, int32_t& frames) {
    const int64_t start = ggml_time_us();
    int32_t bands = 0;
    const auralis_status s =
        model.frontend->compute(samples, size_t(n_samples), session.mel, bands, frames, session.n_threads, 0);
    // Stored before the status is looked at, so a failed front end still leaves its time.
    session.frontend_us = ggml_time_us() - start;
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "canary_qwen run: MelFrontend::compute failed (%s)", status_text(s));
        return s;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {bands, frames};
        dump_host_f32("enc.mel.in", session.mel.data(), int64_t(session.mel.size()), dims, 2, "frontend.mel.norm");
    }
    return AURALIS_STATUS_OK;
}

// The budgets of a clip of T_audio encoder frames; 17 when it leaves no room.
auralis_status plan_clip(const CanaryQwenModel& model, ClipPlan& plan) {
    const int32_t prompt = prompt_tokens(model);
    if (auto s = lm_check_fits(plan.n_ctx, plan.T_audio, prompt, kRunOp); s) return s;
    plan.T_prompt = prompt + plan.T_audio;
    // Short clips still get at least 256 tokens; longer ones get more once their own budget passes
    // that.
    const int32_t wanted =
        std::max(kGenerationReserve, generation_budget(plan.T_audio, model.context_budget.ms_per_frame));
    // With n_ctx 600 and a prompt of 512 only 88 positions remain, so a wanted 256 becomes 88. The
    // outer max keeps the budget from going negative.
    plan.budget = std::max(0, std::min(wanted, plan.n_ctx - plan.T_prompt));
    plan.window = lm_kv_positions(plan.T_prompt + plan.budget, plan.n_ctx);
    return AURALIS_STATUS_OK;
}

// Must come before both graphs, which are built over session.kv. The shape has to equal the one
// the session was created with.
auralis_status prepare_cache(CanaryQwenSession& session, const CanaryQwenModel& model, int32_t positions) {
    const DecoderKeys& d = model.hparams.decoder;
    return lm_run_kv_prepare(session.kv, model.devices.primary, positions, {d.n_kv_heads, d.head_dim, d.n_layers},
                             session.kv_type, kRunOp);
}

void upload_prefill(const PrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio) {
    std::vector<int32_t> positions(size_t(g.T_prompt));
    for (int32_t i = 0; i < g.T_prompt; ++i) positions[size_t(i)] = i;
    // Grows with the square of the prompt: 1000 tokens take a million half floats, about 2 MB.
    std::vector<ggml_fp16_t> mask(size_t(g.T_prompt) * size_t(g.T_prompt));
    build_prefill_mask(mask.data(), g.T_prompt, g.T_prompt, 0);
    // Byte counts come from the tensors, so the host vectors must be at least as long: T_prompt
    // ids here, and hidden values for every audio frame below.
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
}

// Named by their place: without audio the embeddings are the injected stream.
void dump_prefill(const PrefillGraph& g) {
    if (!dump_enabled()) return;
    // The middle and last blocks are dumped under the names their graph tensors carry; a null
    // tensor is skipped by the loop below.
    const auto name = [](const ggml_tensor* t) { return t != nullptr ? ggml_get_name(t) : ""; };
    const struct {
        const char* name;
        const ggml_tensor* tensor;
        const char* stage;
    } taps[] = {{"dec.token_emb", g.token_emb, "decoder.token_emb"},
                {"dec.audio_injected", g.audio_injected, "decoder.audio_injected"},
                {"dec.block.0.out", g.block0, "decoder.block0"},
                {name(g.block_mid), g.block_mid, "decoder.block_mid"},
                {name(g.block_last), g.block_last, "decoder.block_last"},
                {"dec.out_before_head", g.out_before_head, "decoder.out_before_head"},
                {"dec.logits_raw.gen0", g.logits, "decoder.logits.gen0"}};
    for (const auto& [tap, tensor, stage] : taps) {
        if (tensor != nullptr) dump_tensor(tap, tensor, stage);
    }
}

// The prompt's prefill into the session's cache; `first` is the argmax of
// the last position's logits.
auralis_status prefill(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipPlan& plan, int32_t& first,
                       DecodeProfile& profile) {
    if (!new_compute_ctx(&session, kRunPrefillContextBytes)) {
        engine_log(kLogError, "canary_qwen run: prefill compute context allocation failed \u2014 out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const int32_t prefix = int32_t(model.prefix_ids.size()), suffix = int32_t(model.suffix_ids.size());
    const PrefillGraph g =
        canary_qwen_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, plan.T_prompt,
                                  plan.T_audio, prefix, suffix, session.flash_dec, !dump_enabled());
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Drops the previous graph's allocation, which the scheduler would otherwise still hold.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kTag, kPrefillSite, plan.T_prompt)) {
        engine_log(kLogError,
                   "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \u2014 out of memory. Lower "
                   "auralis_session_params.n_ctx or shorten the audio.",
                   plan.T_prompt);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Has to follow the allocation, since the input tensors have no memory before it.
    upload_prefill(g, prompt_ids(model, plan.T_audio), session.audio);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    profile.prefill_us = ggml_time_us() - start;
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "canary_qwen run: prefill compute failed (%d)", int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Set only after a successful compute, so a failed prefill never marks its rows as filled. A
    // prompt of 512 fills rows 0 to 511, and the decode starts at position 512.
    session.kv.n_used = session.kv.n_valid = plan.T_prompt;
    dump_prefill(g);
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    // The search covers the whole buffer, so the graph must deliver the logits of one position
    // only; with more, the index would not be a token id.
    first = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

// The step graph over `window` cache rows, built and allocated once.
auralis_status build_step(CanaryQwenSession& session, const CanaryQwenModel& model, int32_t window, StepGraph& g,
                          const DecodeProfile& profile) {
    if (!new_compute_ctx(&session, kRunStepContextBytes)) {
        engine_log(kLogError, "canary_qwen step: compute context allocation failed \u2014 out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The window stays fixed for the whole decode, so one graph and one allocation serve every
    // step.
    g = canary_qwen_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, window,
                               session.flash_dec);
    if (g.graph != nullptr && profile.enabled) log_step_graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kTag, kStepSite, window)) {
        engine_log(kLogError,
                   "canary_qwen step: decode graph allocation failed \u2014 out of memory. Lower "
                   "auralis_session_params.n_ctx or shorten the audio.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status decode(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipPlan& plan, int32_t first,
                      std::vector<int32_t>& tokens, DecodeProfile& profile) {
    // The cache can be larger than this run needs: 2048 rows with a planned window of 768 give
    // 768. The min also keeps the graph within the rows that exist.
    const int32_t window = std::min(session.kv.n_ctx, plan.window);
    StepGraph g;
    if (auto s = build_step(session, model, window, g, profile); s) return s;
    // Built after build_step, which fills `g`. The per-step list is the one start_decode_profile
    // set, if profiling is on.
    LmStepRunner runner(session, session.kv, g, "canary_qwen run: step compute failed", profile.steps.per_step_compute);
    LmGreedyDecode decode;
    decode.eos_id = model.hparams.eos_id;
    decode.budget = plan.budget;
    decode.position = plan.T_prompt;
    decode.n_kv = window;
    decode.tag = kRunOp;
    decode.truncated_detail =
        "decode reached the generation budget before end-of-stream; the transcript may be incomplete.";
    // Both lambdas hold references to locals, so `decode` must not be kept beyond this function.
    decode.step = [&runner](int32_t token, int32_t position, int32_t& next) { return runner(token, position, next); };
    decode.observer = [&g](int32_t step, int32_t, int32_t) {
        if (step == kGen8Step && dump_enabled()) dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
    };
    const auralis_status s = lm_greedy_decode(session, first, decode, tokens);
    // Copied back because the runner keeps its own totals; without this the profile would log none
    // of the step times.
    profile.steps = runner.times();
    return s;
}

void write_result(CanaryQwenSession& session, const CanaryQwenModel& model, std::vector<int32_t> tokens,
                  int32_t n_samples) {
    // Only a decode that reached end-of-stream carries this token last; one cut by the budget
    // keeps all its tokens.
    if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
    const std::string text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    session.text = text;
    session.raw_text = text;
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    auralis_segment segment;
    segment.text = text;
    // Widened before multiplying, as 32 bits would overflow above 2,147,483 samples, about 134 s
    // at 16 kHz. For example, 40,000 samples at 16 kHz give 2500 ms.
    segment.end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    // Replaces the previous run's segments with one that spans the clip.
    session.segments.assign(1, segment);
}

auralis_status run_clip(CanaryQwenSession& session, const CanaryQwenModel& model, const float* samples,
                        int32_t n_samples) {
    ClipPlan plan;
    plan.n_ctx = context_size(session, model);
    // Costs only arithmetic on the sample count, so an overlong clip is turned away before any
    // features are computed.
    if (auto s = check_clip_fits(model, n_samples, plan.n_ctx, kRunOp); s) return s;
    int32_t frames = 0;
    if (auto s = compute_features(session, model, samples, n_samples, frames); s) return s;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    // Passed by reference below; cleared so that no time from an earlier run remains.
    session.encode_us = 0;
    if (auto s = canary_qwen_encode(session, model, session.mel, frames, session.audio, session.encode_us); s) {
        return s;
    }
    // The embeddings lie end to end, so 1,024,000 values at a hidden size of 2048 mean 500 frames.
    // plan_clip repeats the fit check with this actual count.
    plan.T_audio = int32_t(session.audio.size() / size_t(model.hparams.decoder.hidden));
    if (auto s = plan_clip(model, plan); s) return s;
    if (auto s = prepare_cache(session, model, plan.window); s) return s;
    const int64_t decode_start = ggml_time_us();
    DecodeProfile profile;
    start_decode_profile(profile, plan.T_prompt, plan.window, session.flash_dec);
    int32_t first = 0;
    if (auto s = prefill(session, model, plan, first, profile); s) return s;
    std::vector<int32_t> tokens;
    if (auto s = decode(session, model, plan, first, tokens, profile); s) return s;
    write_result(session, model, std::move(tokens), n_samples);
    // Covers the prefill, the steps and the detokenizing, but not the cache preparation.
    session.decode_us = ggml_time_us() - decode_start;
    log_decode_profile(profile);
    // The result is already stored by now, so a status other than OK still leaves the text in the
    // session.
    return stop_status(session);
}

}  // namespace

auralis_status canary_qwen_run(auralis_session* base, const float* samples, int32_t n_samples,
                               const auralis_run_params*) {
    // The null test on `base` must stay ahead of base->model, which reads through it.
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // Unchecked casts: the session must come from canary_qwen_init_context and its model from
    // canary_qwen_load.
    auto& session = *static_cast<CanaryQwenSession*>(base);
    const auto& model = *static_cast<const CanaryQwenModel*>(base->model);
    if (model.devices.backends.empty() || model.frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    // Placed ahead of run_clip, whose stages ask dump_enabled().
    dump_init();
    return run_clip(session, model, samples, n_samples);
}

}  // namespace auralis
