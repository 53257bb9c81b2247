/*
 * Runs the decoder side of a Whisper session as graph passes that share one compute context, one
 * scheduler and one key/value cache. The cross pass prepares the encoder part of the cache, the
 * prompt pass fills positions from 0, and WhisperStepper then adds one token per call at the
 * n_past left behind. Language detection runs a graph without the cache. A pass that takes the
 * compute context discards the graph built there before, so begin() must follow the prompt pass,
 * and no other pass may come between fixed steps.
 */
#include "arch/whisper/whisper_decode_passes.h"

#include <cmath>
#include <numeric>

#include "base/dump.h"
#include "base/log.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::whisper {

namespace {

// In order, these are 16, 8, 8 and 4 MiB. ensure_compute_ctx keeps a context that is already large
// enough, so after a prompt pass the smaller requests reuse its 16 MiB.
constexpr uint64_t kPromptContextBytes = 16777216;
constexpr uint64_t kCrossContextBytes = 8388608;
constexpr uint64_t kStepContextBytes = 8388608;
constexpr uint64_t kRebuildContextBytes = 4194304;
constexpr int32_t kSchedulerNodes = 16384;
constexpr const char* kRunPrefix = "whisper run";

// Shared by the whole process. A stepper reads it once, when constructed, so a later change does
// not affect it.
bool g_force_step_graph = false;

// Callers fill their input tensors only after this returns, because the tensors of a new graph
// have no memory before it.
auralis_status allocate(WhisperSession& session, const WhisperModel& model, ggml_cgraph* graph, const char* what) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kRunPrefix); s) return s;
    // Drops the previous graph's allocation, so tensors of an earlier pass must not be read after
    // this.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, "whisper", 0, -1)) {
        engine_log(kLogError, "whisper run: alloc_graph failed (%s)", what);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// A null tensor is skipped. Otherwise `values` must match the tensor's element count, since the
// byte count comes from the vector alone.
void set_f32(ggml_tensor* t, const std::vector<float>& values) {
    if (t != nullptr) ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

// Sizes the vector to the tensor and copies it to host memory, so the logits outlive the graph.
// The tensor has to hold 32-bit floats.
void read_logits(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

ggml_tensor* graph_tensor(ggml_cgraph* graph, const char* name) { return ggml_graph_get_tensor(graph, name); }

// Reads tensors of the prompt graph, so it has to run after the compute and before another pass
// resets the scheduler. The null tests cover parts that the graph was built without.
void dump_prompt(const DecoderGraph& g) {
    const struct {
        const char* name;
        const ggml_tensor* t;
        const char* stage;
    } fixed[] = {{"dec.token_emb", g.token_emb, "decoder.embedding"},
                 {"dec.pos_emb", g.pos_emb, "decoder.position_embedding"},
                 {"dec.embed_sum", g.embed_sum, "decoder.embed_sum"}};
    for (const auto& f : fixed) {
        if (f.t != nullptr) dump_tensor(f.name, f.t, f.stage);
    }
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_tensor(name, g.block_outputs[i], stage);
    }
    if (g.out_before_head != nullptr) dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    if (g.logits_raw != nullptr) dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// The fixed step graph takes a half-precision mask: 0.0f becomes 0x0000 and -INFINITY becomes
// 0xfc00.
uint16_t f16_bits(float v) { return ggml_fp32_to_fp16(v); }

// Adds the time since `start` to a timer and restarts the clock.
int64_t lap(WhisperTimer& timer, int64_t start) {
    // One reading ends this interval and starts the next, so chained laps lose no time between
    // them.
    const int64_t now = ggml_time_us();
    timer.add(now - start);
    return now;
}

}  // namespace

// An explicit F32 or F16 setting wins. Otherwise the type follows the query weight of the first
// decoder block: F32 weights give an F32 cache, and all others, quantized ones included, give F16.
// The emptiness test guards the index.
int32_t whisper_kv_type(int32_t session_kv_type, const WhisperWeights& w) {
    if (session_kv_type == AURALIS_KV_F32) return GGML_TYPE_F32;
    if (session_kv_type == AURALIS_KV_F16) return GGML_TYPE_F16;
    const bool f32 = !w.dec_blocks.empty() && w.dec_blocks[0].self_q_w->type == GGML_TYPE_F32;
    return f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

auralis_status whisper_ensure_kv(WhisperSession& session, const WhisperModel& model, int32_t T_enc) {
    const WhisperHparams& hp = model.hparams;
    WhisperKvCache& kv = session.kv;
    // A cache of the right shape is kept with its contents and counters; the prompt pass rewinds
    // the counters itself. A different encoder length forces a new one.
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_ctx == hp.dec_max_target_positions && kv.T_enc == T_enc) {
        return AURALIS_STATUS_OK;
    }
    // The old cache is released before the new one is made, so the two are not held at once.
    whisper_kv_cache_free(kv);
    if (!whisper_kv_cache_init(kv, model.devices.primary, hp.dec_max_target_positions, T_enc, hp.dec_d_model,
                               hp.dec_n_layers, whisper_kv_type(session.kv_type, model.weights))) {
        engine_log(kLogError, "whisper run: KV cache init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// The decoder graph's cache width is padded to 32 only for flash attention on Metal; 1 means no
// padding.
int32_t whisper_kv_pad(const WhisperModel& model, bool use_flash) {
    return use_flash && model.devices.primary_kind == backend_kind::metal ? 32 : 1;
}

// Doubles from 256 until the prompt and 256 more positions fit, then caps at the context length. A
// prompt of 4 needs 260, so p becomes 512, and a context of 448 cuts that to 448.
int32_t whisper_max_n_kv(int32_t n_ctx, int32_t prompt_len) {
    int32_t p = 256;
    while (p < prompt_len + 256) p *= 2;
    return std::min(n_ctx, p);
}

// Dumping comes first and rules out the fixed graph even when a test forces it. Otherwise CPU,
// accel and unknown backends rebuild a graph per token, while the others reuse one.
bool whisper_uses_step_graph(const WhisperModel& model) {
    if (dump_enabled()) return false;
    if (g_force_step_graph) return true;
    const backend_kind kind = model.devices.primary_kind;
    return kind != backend_kind::unknown && kind != backend_kind::cpu && kind != backend_kind::accel;
}

void whisper_force_step_graph_for_tests(bool on) { g_force_step_graph = on; }

// Starts fully blocked and opens, in row r, the columns up to first_position + r that are also
// below n_visible. With 4 columns, 2 rows, n_visible 3 and first_position 1, row 0 opens columns 0
// and 1, row 1 opens 0 to 2, and column 3 stays blocked as padding.
std::vector<float> causal_mask_values(int32_t columns, int32_t rows, int32_t n_visible, int32_t first_position) {
    std::vector<float> m(size_t(columns) * size_t(rows), kMaskBlocked);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns && c < n_visible && c <= first_position + r; ++c) {
            m[size_t(r) * size_t(columns) + size_t(c)] = 0.0f;
        }
    }
    return m;
}

// The reverse of the causal mask: all open, then the padding is blocked. With T_enc 3 and T_pad 4,
// only column 3 is blocked in each row; with equal widths nothing is.
std::vector<float> cross_mask_values(int32_t T_pad, int32_t rows, int32_t T_enc) {
    std::vector<float> m(size_t(T_pad) * size_t(rows), 0.0f);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = T_enc; c < T_pad; ++c) m[size_t(r) * size_t(T_pad) + size_t(c)] = kMaskBlocked;
    }
    return m;
}

auralis_status whisper_cross_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc) {
    auto& timers = session.perf.timers;
    int64_t clock = ggml_time_us();
    if (!ensure_compute_ctx(session, kCrossContextBytes)) {
        engine_log(kLogError, "whisper run: ggml_init for cross_kv failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The graph takes the encoder output straight from session.enc_out, so no input is uploaded
    // after the allocation.
    const DecoderGraph g =
        build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.enc_out, T_enc);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    clock = lap(timers[kTimerCrossBuild], clock);
    if (auto s = allocate(session, model, g.graph, "cross_kv"); s) return s;
    clock = lap(timers[kTimerCrossAlloc], clock);
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "cross_kv compute", nullptr); s) return s;
    lap(timers[kTimerCrossCompute], clock);
    // Set only after the compute succeeded, so a failed pass does not mark the cross part as
    // ready.
    session.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

auralis_status whisper_prompt_pass(WhisperSession& session, const WhisperModel& model,
                                   const std::vector<int32_t>& prompt, int32_t T_enc, bool dump,
                                   std::vector<float>& logits) {
    const int32_t n = int32_t(prompt.size());
    auto& timers = session.perf.timers;
    int64_t clock = ggml_time_us();
    // The prompt starts at position 0 again. The counters stay at zero if any later step fails,
    // and only a finished compute sets them to n.
    session.kv.n_past = session.kv.n_used = 0;
    if (!ensure_compute_ctx(session, kPromptContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    // The run reads the raw logits; their log-softmax is built only for the
    // dumps (on lavapipe, a graph holding a softmax over the vocabulary
    // corrupts host memory).
    const DecoderGraph g =
        build_decoder_graph_kv(session.compute_ctx, model.weights, model.hparams, session.kv, n, 0, T_enc,
                               whisper_kv_pad(model, session.dec_flash), !dump_enabled(), session.dec_flash);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    clock = lap(timers[kTimerPromptBuild], clock);
    if (auto s = allocate(session, model, g.graph, "prompt"); s) return s;
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    std::vector<int32_t> positions(prompt.size());
    // Positions run 0, 1, 2 and so on, matching the n_past of 0 that the graph was built with.
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(graph_tensor(g.graph, "dec.pos_ids"), positions.data(), 0, positions.size() * 4);
    // The width comes from the tensor, not from n, because padding can make it larger. Columns
    // from n on then stay blocked.
    if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask_values(int32_t(g.causal_mask->ne[0]), n, n, 0));
    if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask_values(int32_t(g.cross_mask->ne[0]), n, T_enc));
    clock = lap(timers[kTimerPromptAlloc], clock);
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "prompt compute", nullptr); s) return s;
    clock = lap(timers[kTimerPromptCompute], clock);
    session.kv.n_past = session.kv.n_used = n;
    if (dump) dump_prompt(g);
    read_logits(g.logits_raw, logits);
    lap(timers[kTimerPromptRead], clock);
    return AURALIS_STATUS_OK;
}

// Scores what follows the start token alone. It neither reads nor changes the cache and takes the
// encoder output from the host copy, enc_out_host, which must be filled beforehand.
auralis_status whisper_detect_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc,
                                   std::vector<float>& logits) {
    if (!ensure_compute_ctx(session, kPromptContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    const DecoderGraph g = build_decoder_graph(session.compute_ctx, model.weights, model.hparams, 1, T_enc,
                                               session.dec_flash);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, "language"); s) return s;
    const int32_t sot = model.hparams.decoder_start_token_id;
    ggml_backend_tensor_set(g.token_ids, &sot, 0, sizeof sot);
    ggml_backend_tensor_set(g.encoder_out, session.enc_out_host.data(), 0, session.enc_out_host.size() * sizeof(float));
    // A single token attends only to itself, so the mask is one open cell.
    if (g.causal_mask != nullptr) set_f32(g.causal_mask, {0.0f});
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "language compute", nullptr); s) return s;
    read_logits(g.logits_raw != nullptr ? g.logits_raw : g.out, logits);
    return AURALIS_STATUS_OK;
}

// The choice between a fixed and a rebuilt graph is made once here, so begin() and every step()
// agree on it.
WhisperStepper::WhisperStepper(WhisperSession& session, const WhisperModel& model, int32_t T_enc, int32_t prompt_len)
    : session_(session), model_(model), T_enc_(T_enc), prompt_len_(prompt_len), fixed_(whisper_uses_step_graph(model)) {}

// Does nothing when steps rebuild their graph. Otherwise it builds and allocates the one graph
// that all steps reuse, so it must succeed before the first step().
auralis_status WhisperStepper::begin() {
    if (!fixed_) return AURALIS_STATUS_OK;
    if (!ensure_compute_ctx(session_, kStepContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    const int32_t max_n_kv = whisper_max_n_kv(model_.hparams.dec_max_target_positions, prompt_len_);
    graph_ = build_step_graph(session_.compute_ctx, model_.weights, model_.hparams, session_.kv, max_n_kv, T_enc_,
                              session_.dec_flash);
    if (graph_.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session_, model_, graph_.graph, "step"); s) return s;
    mask_.assign(size_t(max_n_kv), f16_bits(-INFINITY));
    // Opens the columns the prompt filled; each step then opens its own. For a prompt of 4 and 448
    // columns, 0 to 3 are open and 4 to 447 blocked.
    for (int32_t i = 0; i < prompt_len_ && i < max_n_kv; ++i) mask_[size_t(i)] = f16_bits(0.0f);
    // Written once, since the encoder length is the same for every step of this object.
    if (graph_.cross_mask != nullptr) {
        set_f32(graph_.cross_mask, cross_mask_values(int32_t(graph_.cross_mask->ne[0]), 1, T_enc_));
    }
    return AURALIS_STATUS_OK;
}

// Feeds `token` at position n_past and returns the logits computed from it. Both ways advance the
// cache counters by one, and only after a successful compute.
auralis_status WhisperStepper::step(int32_t token, std::vector<float>& logits) {
    return fixed_ ? fixed_step(token, logits) : rebuilt_step(token, logits);
}

auralis_status WhisperStepper::fixed_step(int32_t token, std::vector<float>& logits) {
    auto& timers = session_.perf.timers;
    int64_t clock = ggml_time_us();
    const int32_t n_past = session_.kv.n_past;
    // Keeps both the cache row and the index into mask_ within the width the graph was built for.
    if (n_past >= graph_.max_n_kv) {
        engine_log(kLogError, "whisper run: step at n_past=%d past max_n_kv=%d", n_past, graph_.max_n_kv);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The row index is sent as 64 bits while the position is sent as 32, so the two inputs need
    // separate variables.
    const int64_t row = n_past;
    ggml_backend_tensor_set(graph_.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(graph_.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(graph_.kv_idx, &row, 0, sizeof row);
    // After a prompt of 4, the first step has n_past 4: the token goes to row 4, column 4 opens,
    // and n_past becomes 5. Columns opened earlier stay open. If the compute fails, n_past has not
    // moved, so another call writes the same row.
    mask_[size_t(n_past)] = f16_bits(0.0f);
    ggml_backend_tensor_set(graph_.mask, mask_.data(), 0, mask_.size() * sizeof(uint16_t));
    clock = lap(timers[kTimerStepAlloc], clock);
    if (auto s = compute_graph(&session_, graph_.graph, kRunPrefix, "step compute", nullptr); s) return s;
    clock = lap(timers[kTimerStepCompute], clock);
    session_.kv.n_past = session_.kv.n_used = n_past + 1;
    read_logits(graph_.logits, logits);
    lap(timers[kTimerStepRead], clock);
    return AURALIS_STATUS_OK;
}

auralis_status WhisperStepper::rebuilt_step(int32_t token, std::vector<float>& logits) {
    auto& timers = session_.perf.timers;
    int64_t clock = ggml_time_us();
    const int32_t n_past = session_.kv.n_past;
    if (!ensure_compute_ctx(session_, kRebuildContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    // Builds a graph for one token at n_past. The `true` stands where the prompt pass gives
    // !dump_enabled(), so a step leaves out the log-softmax even while dumping.
    const DecoderGraph g =
        build_decoder_graph_kv(session_.compute_ctx, model_.weights, model_.hparams, session_.kv, 1, n_past, T_enc_,
                               whisper_kv_pad(model_, session_.dec_flash), true, session_.dec_flash);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    clock = lap(timers[kTimerStepBuild], clock);
    if (auto s = allocate(session_, model_, g.graph, "step"); s) return s;
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(graph_tensor(g.graph, "dec.pos_ids"), &n_past, 0, sizeof n_past);
    if (g.causal_mask != nullptr) {
        // One row that opens columns 0 to n_past: with n_past 4 and 32 columns, 0 to 4 are open
        // and 5 to 31 blocked.
        set_f32(g.causal_mask, causal_mask_values(int32_t(g.causal_mask->ne[0]), 1, n_past + 1, n_past));
    }
    if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask_values(int32_t(g.cross_mask->ne[0]), 1, T_enc_));
    clock = lap(timers[kTimerStepAlloc], clock);
    if (auto s = compute_graph(&session_, g.graph, kRunPrefix, "step compute", nullptr); s) return s;
    clock = lap(timers[kTimerStepCompute], clock);
    // Advanced only now, so a failed build, allocation or compute leaves the position where it
    // was.
    session_.kv.n_past = session_.kv.n_used = n_past + 1;
    read_logits(g.out, logits);
    lap(timers[kTimerStepRead], clock);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
