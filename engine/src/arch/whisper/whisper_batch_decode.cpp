/*
 * Decodes a batch in lockstep, with every clip's row at the same position d. batched_decoder_setup
 * is called once and leaves caches, cross keys and values, masks and a first step graph in
 * BatchRun. whisper_batched_attempt can then run repeatedly, feeding the prompts position by
 * position and then one token per row. The graph has a fixed number of rows, so a clip that is
 * finished or outside the group keeps its row and is fed eot. A shared position also means that
 * all batched prompts must have the length run.P.
 */
#include "arch/whisper/whisper_batch_decode.h"

#include <ggml-backend.h>

#include <algorithm>
#include <limits>

#include "arch/whisper/whisper_compute.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/compute_pass.h"

namespace auralis::whisper {

namespace {

constexpr uint64_t kBatchedCrossContextBytes = 16 * kMiB;
constexpr uint64_t kBatchedStepContextBytes = 32 * kMiB;
// Steps start with few attended cache rows, and grow_step_window widens them when a position needs
// more.
constexpr int32_t kFirstKvWindow = 64;
constexpr int32_t kBatchedCrossSite = 6;
constexpr int32_t kBatchedStepSite = 7;

// The masks hold half floats that are added to the attention scores: zero leaves a score alone and
// minus infinity removes that position.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kClosed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

// Copies as many bytes as the tensor holds, so the host buffer must be at least that large. For
// the self mask this means n times the window the graph was built with.
void upload(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

auralis_status batched_caches(BatchRun& run) {
    WhisperSession& s = run.s;
    const WhisperHparams& hp = run.model.hparams;
    WhisperKvCache& kv = s.kv;
    // Every dimension must match for the buffers to be reused. The cross keys and values in them
    // belong to earlier audio, so cross_ready is dropped until cross_pass fills them again.
    if (kv.buffer != nullptr && kv.n_seq == run.n && kv.T_enc == run.T_enc_max && kv.n_ctx == run.cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
        return AURALIS_STATUS_OK;
    }
    // The old buffers go first, so that two sets of caches are not held at once.
    whisper_kv_cache_free(kv);
    if (!kv_cache_init_batched(kv, run.model.devices.backends.front(), run.cap, run.T_enc_max, hp.dec_d_model,
                               hp.dec_n_layers, run.n, whisper_cache_type(s, run.model))) {
        engine_log(kLogError, "whisper run_batch: kv_cache_init_batched failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status cross_pass(BatchRun& run) {
    WhisperSession& s = run.s;
    const WhisperModel& m = run.model;
    if (!whisper_recreate_compute_ctx(s, kBatchedCrossContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    const DecoderGraph g =
        build_cross_kv_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, run.T_enc_max, run.n);
    if (g.graph == nullptr || g.encoder_out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto st = whisper_alloc_graph(s, m, g.graph, kBatchedCrossSite, nullptr); st) return st;
    const size_t d_model = size_t(m.hparams.dec_d_model), rows = size_t(run.T_enc_max);
    // Each clip gets a block of rows * d_model floats: with 1500 rows of width 512, clip 2 starts
    // at float 1536000. Shorter clips and rows outside the group keep zeros in the rest, which
    // fill_cross_mask hides.
    std::vector<float> states(size_t(run.n) * rows * d_model, 0.0f);
    for (int32_t i = 0; i < run.n; ++i) {
        const BatchClip& c = run.clips[size_t(i)];
        if (c.batched)
            std::copy(c.enc.begin(), c.enc.end(), states.begin() + std::ptrdiff_t(size_t(i) * rows * d_model));
    }
    upload(g.encoder_out, states.data());
    if (auto st = whisper_compute_graph(s, g.graph, "cross(batched)"); st) return st;
    // Set only once the compute has succeeded, so a failed pass does not leave the caches marked
    // as ready.
    s.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

void fill_cross_mask(BatchRun& run) {
    const size_t width = size_t(run.T_enc_max);
    run.cross_mask.assign(size_t(run.n) * width, kClosed);
    for (int32_t i = 0; i < run.n; ++i) {
        const BatchClip& c = run.clips[size_t(i)];
        // A clip with 1000 encoder rows in a batch 1500 wide opens columns 0 to 999. A row outside
        // the group still opens one column, because a softmax over nothing but minus infinity
        // gives NaN.
        const size_t open = c.batched ? size_t(std::min(run.T_enc_max, c.T_enc)) : 1;
        std::fill_n(run.cross_mask.begin() + std::ptrdiff_t(size_t(i) * width), open, kOpen);
    }
}

// Below 64 rows this is the largest power of two that fits: a cap of 40 gives 32. A cap of 1 gives
// 1.
int32_t first_kv_window(int32_t cap) {
    if (cap >= kFirstKvWindow) return kFirstKvWindow;
    int32_t w = 1;
    while (w * 2 <= cap) w *= 2;
    return w;
}

// Feeds every row its token at position d and reads the n logit rows.
auralis_status batched_step(BatchRun& run, int32_t d) {
    for (int32_t i = 0; i < run.n; ++i) {
        run.positions[size_t(i)] = d;
        run.rows[size_t(i)] = d;
        // Opens column d for each row and leaves the earlier ones open, so a row sees its whole
        // past. With a window of 64, row 2 at d = 5 sets entry 133. The index needs d < kv_window,
        // so grow_step_window must run first.
        run.self_mask[size_t(i) * size_t(run.kv_window) + size_t(d)] = kOpen;
    }
    const BatchedStepGraph& g = run.graph;
    upload(g.token_ids, run.tokens.data());
    upload(g.pos_ids, run.positions.data());
    upload(g.kv_idx, run.rows.data());
    upload(g.self_mask, run.self_mask.data());
    if (auto st = whisper_compute_graph(run.s, g.graph, "step(batched)"); st) return st;
    // Replaces the logits of the previous position for all rows, so whatever needs them must read
    // them before the next step.
    ggml_backend_tensor_get(g.logits, run.logits.data(), 0, run.logits.size() * sizeof(float));
    return AURALIS_STATUS_OK;
}

// Sets just the fields that choose_token reads. The prompt, dump and step-limit fields keep their
// defaults, since the batch handles those itself.
AttemptSetup attempt_setup(const BatchRun& run, float t) {
    AttemptSetup setup;
    setup.temperature = t;
    setup.want_ts = run.plan.want_ts;
    setup.max_initial = run.plan.max_initial;
    setup.ids = run.plan.ids;
    return setup;
}

void start_attempt(BatchRun& run) {
    // Closing the mask hides what the last attempt left in the self cache, and each position is
    // overwritten before it is opened again. The cache itself needs no clearing between
    // temperatures, and a window that has grown stays wide.
    std::fill(run.self_mask.begin(), run.self_mask.end(), kClosed);
    for (BatchClip& c : run.clips) {
        c.attempt = Attempt{};
        c.last_token = 0;
        c.done = !c.batched || c.decided;  // decided clips keep their row, fed eot
    }
}

// Clip i's logit row of the last step, as a test script rewrites it.
void clip_row(BatchRun& run, int32_t i, float t, int32_t index, std::vector<float>& row) {
    const auto first = run.logits.begin() + std::ptrdiff_t(size_t(i) * size_t(run.n_vocab()));
    // Works on a copy, because the script and choose_token change the row in place.
    row.assign(first, first + run.n_vocab());
    WhisperSession& s = run.s;
    if (s.batch_row_script != nullptr) s.batch_row_script(s.row_script_user, i, t, index, row);
}

void measure_no_speech(BatchRun& run, float t) {
    const int32_t id = run.model.hparams.no_timestamps_token_id - 1;
    // An id outside the vocabulary leaves the clips' no-speech values as they were.
    if (id < 0 || id >= run.n_vocab()) return;
    std::vector<float> row;
    for (int32_t i = 0; i < run.n; ++i) {
        BatchClip& c = run.clips[size_t(i)];
        if (!c.batched) continue;
        clip_row(run, i, t, -1, row);
        c.no_speech_prob = no_speech_probability(row, id);
    }
}

// Every row that still decodes takes its next token from its logits.
void choose_tokens(BatchRun& run, const AttemptSetup& setup, int32_t step) {
    std::vector<float> row;
    for (int32_t i = 0; i < run.n; ++i) {
        BatchClip& c = run.clips[size_t(i)];
        // A finished row still produces logits, but they are ignored, so its sum, count and
        // generator stay put.
        if (c.done) continue;
        clip_row(run, i, setup.temperature, step, row);
        const int32_t token = choose_token(run.s, run.model, setup, c.generator, row, c.attempt, step == 0);
        c.last_token = token;
        if (token == setup.ids.eot) {
            c.done = true;
            c.attempt.ended_with_eot = true;
        } else {
            keep_token(setup.ids, token, c.attempt);
        }
    }
}

// Feeds the prompts one position at a time and leaves the last position's logits in run.logits,
// where the choice of the first token reads them.
auralis_status prompt_positions(BatchRun& run, float t, int32_t j) {
    for (int32_t d = 0; d < run.P; ++d) {
        if (session_check_abort(&run.s)) return AURALIS_STATUS_ABORTED;
        if (auto st = grow_step_window(run, d); st) return st;
        for (int32_t i = 0; i < run.n; ++i) {
            const BatchClip& c = run.clips[size_t(i)];
            // A row outside the group may have no prompt to index, so it gets eot.
            run.tokens[size_t(i)] = c.batched ? c.prompt[size_t(d)] : run.plan.ids.eot;
        }
        if (auto st = batched_step(run, d); st) return st;
        // The prompt does not change with temperature, so one measurement on the first attempt
        // serves them all. It has to happen here, before the next position overwrites the logits.
        if (j == 0 && d == run.sot_index) measure_no_speech(run, t);
    }
    return AURALIS_STATUS_OK;
}

bool all_done(const BatchRun& run) {
    return std::all_of(run.clips.begin(), run.clips.end(), [](const BatchClip& c) { return c.done; });
}

}  // namespace

bool whisper_recreate_compute_ctx(WhisperSession& session, uint64_t bytes) {
    if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
    // Cleared before the new context is made, so a failure does not leave a dangling pointer.
    // Graphs built in the old context are gone after this and must be rebuilt.
    session.compute_ctx = nullptr;
    session.compute_ctx_bytes = 0;
    if (!new_compute_ctx(&session, size_t(bytes))) return false;
    session.compute_ctx_bytes = bytes;
    return true;
}

auralis_status batched_decoder_setup(BatchRun& run) {
    // The order matters: cap sizes the caches, the cross pass writes into them, and the cross mask
    // must be filled before the step graph is prepared, which uploads it.
    run.cap = whisper_max_n_kv(run.P, run.model.hparams.dec_max_target_positions);
    if (auto st = batched_caches(run); st) return st;
    if (auto st = cross_pass(run); st) return st;
    fill_cross_mask(run);
    run.kv_window = first_kv_window(run.cap);
    run.self_mask.assign(size_t(run.n) * size_t(run.kv_window), kClosed);
    run.tokens.assign(size_t(run.n), 0);
    run.positions.assign(size_t(run.n), 0);
    run.rows.assign(size_t(run.n), 0);
    run.logits.assign(size_t(run.n) * size_t(run.n_vocab()), 0.0f);
    return prepare_batched_step_graph(run, run.kv_window);
}

auralis_status prepare_batched_step_graph(BatchRun& run, int32_t kv_window) {
    WhisperSession& s = run.s;
    const WhisperModel& m = run.model;
    if (!whisper_recreate_compute_ctx(s, kBatchedStepContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    run.graph = build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, kv_window, run.T_enc_max, run.n,
                                         s.dec_flash);
    if (run.graph.graph == nullptr || run.graph.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto st = whisper_alloc_graph(s, m, run.graph.graph, kBatchedStepSite, nullptr); st) return st;
    // Uploaded once per graph; batched_step does not send it again, so a newly allocated graph
    // needs it here.
    upload(run.graph.cross_mask, run.cross_mask.data());
    return AURALIS_STATUS_OK;
}

auralis_status grow_step_window(BatchRun& run, int32_t d) {
    if (d + 1 <= run.kv_window) return AURALIS_STATUS_OK;
    int32_t w = run.kv_window;
    while (w < run.cap && w < d + 1) w *= 2;
    // Doubling may overshoot, so the cap has the last word: a window of 64 with d = 64 and a cap
    // of 100 goes to 128 and is cut to 100.
    const int32_t wider = std::min(w, run.cap);
    // At the cap nothing grows and the call still succeeds, so callers must themselves keep d
    // below cap.
    if (wider == run.kv_window) return AURALIS_STATUS_OK;
    // The window is the stride of the mask, so a new width moves every row and the mask is
    // rebuilt. Positions 0 to d - 1 are reopened here, and batched_step opens d.
    run.self_mask.assign(size_t(run.n) * size_t(wider), kClosed);
    for (int32_t i = 0; i < run.n; ++i) {
        std::fill_n(run.self_mask.begin() + std::ptrdiff_t(size_t(i) * size_t(wider)), size_t(d), kOpen);
    }
    run.kv_window = wider;
    return prepare_batched_step_graph(run, wider);
}

auralis_status whisper_batched_attempt(BatchRun& run, float t, int32_t j) {
    start_attempt(run);
    if (auto st = prompt_positions(run, t, j); st) return st;
    const AttemptSetup setup = attempt_setup(run, t);
    choose_tokens(run, setup, 0);
    // c starts at 1 because the choice after the prompt was step 0.
    for (int32_t d = run.P, c = 1;; ++d) {
        if (session_check_abort(&run.s)) return AURALIS_STATUS_ABORTED;
        // Tested before growing, so no graph is rebuilt for a finished batch and no position goes
        // past the cache.
        if (all_done(run) || d + 1 > run.cap) return AURALIS_STATUS_OK;
        if (auto st = grow_step_window(run, d); st) return st;
        for (int32_t i = 0; i < run.n; ++i) {
            const BatchClip& clip = run.clips[size_t(i)];
            run.tokens[size_t(i)] = clip.done ? run.plan.ids.eot : clip.last_token;
        }
        if (auto st = batched_step(run, d); st) return st;
        choose_tokens(run, setup, c);
        // c counts choices rather than steps: the limit of 256 is reached after the first choice
        // and 255 steps.
        if (++c == kMaxAttemptSteps) return AURALIS_STATUS_OK;
    }
}

}  // namespace auralis::whisper
