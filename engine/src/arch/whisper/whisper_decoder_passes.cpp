/*
 * Runs the decoder graphs for a session. Each pass builds its graph in the session's compute
 * context, allocates it, uploads the inputs, computes, and times the stages in session.perf,
 * except the cache-less one, which keeps no times. For cached decoding the order is
 * whisper_prepare_kv, whisper_cross_pass, whisper_prompt_pass, whisper_steps_begin, then
 * whisper_step per token. These share session.kv, whose n_past says which row comes next and moves
 * on only after a pass succeeds. Steps either reuse one fixed graph or rebuild a graph each time,
 * as whisper_fixed_steps decides.
 */
#include "arch/whisper/whisper_decoder_passes.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/whisper/whisper_compute.h"
#include "base/dump.h"
#include "base/log.h"
#include "runtime/devices.h"

namespace auralis::whisper {

namespace {

// Sites of the scheduler's allocation lines.
constexpr int32_t kCrossSite = 1;
constexpr int32_t kPromptSite = 2;
constexpr int32_t kStepGraphSite = 3;
constexpr int32_t kStepRebuildSite = 4;
constexpr int32_t kCachelessSite = 5;
// The rebuilt step whose logits a dump keeps ("gen20": the twentieth).
constexpr int32_t kDumpedStep = 19;

std::vector<int32_t> positions(int32_t first, int32_t count) {
    std::vector<int32_t> p(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) p[size_t(i)] = first + i;
    return p;
}

// The byte count comes from the tensor, not from the data. The caller must supply at least
// ggml_nbytes(t) bytes in the tensor's own element type.
void upload_whole(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

void upload_i32(ggml_tensor* t, const std::vector<int32_t>& values) { upload_whole(t, values.data()); }

// The cross mask of a graph, when it has one.
void upload_cross_mask(ggml_tensor* mask, int32_t T_enc) {
    if (mask == nullptr) return;
    // The shape is read back from the tensor, ne[0] being the padded frames and ne[1] the query
    // rows, so the values fit whatever size the builder chose.
    upload_whole(mask, cross_mask(int32_t(mask->ne[0]), T_enc, int32_t(mask->ne[1])).data());
}

// Turns a failed context request into a status. Callers here write "if (auto s = ...; s)", which
// takes any nonzero status as a failure and passes it on.
auralis_status context_for(WhisperSession& session, uint64_t bytes, const char* what) {
    if (ensure_compute_ctx(session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "whisper run: ensure_compute_ctx (%s) failed", what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// Takes one step through the graph made by whisper_steps_begin, where nothing but input values
// changes. The caller has already checked that n_past lies below steps.limit, which is also the
// length of steps.mask.
auralis_status fixed_step(WhisperSession& session, WhisperSteps& steps, int32_t token, int32_t n_past) {
    const StepGraph& g = steps.graph;
    const int64_t alloc_start = ggml_time_us();
    // The row input is I64, and upload_whole copies the tensor's full 8 bytes, so the 32-bit
    // n_past has to be widened first.
    const int64_t row = n_past;
    upload_whole(g.token_id, &token);
    upload_whole(g.pos_id, &n_past);
    upload_whole(g.kv_idx, &row);
    // Opens the token's own row, which it must see, and leaves earlier rows open. After a prompt
    // of 4 tokens entries 0 to 3 are open, and the first step opens entry 4.
    steps.mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
    // The whole mask goes up again although one entry changed. Unlike the cross mask it is not
    // marked as an output, so the last compute may have reused its memory.
    upload_whole(g.mask, steps.mask.data());
    session.perf.add(WhisperStage::step_alloc, alloc_start);
    const int64_t compute_start = ggml_time_us();
    if (auto s = whisper_compute_graph(session, g.graph, "step"); s) return s;
    session.perf.add(WhisperStage::step_compute, compute_start);
    return AURALIS_STATUS_OK;
}

// Builds a fresh one-token graph whose key rows grow with n_past, and points logits at its raw
// output. No log-softmax is built.
auralis_status rebuilt_step(WhisperSession& session, const WhisperModel& model, const WhisperSteps& steps,
                            int32_t token, int32_t n_past, const ggml_tensor** logits) {
    const int64_t build_start = ggml_time_us();
    if (auto s = context_for(session, kStepRebuildContextBytes, "step"); s) return s;
    const DecoderGraph g =
        build_decoder_graph_kv(session.compute_ctx, model.weights, model.hparams, session.kv, 1, n_past, steps.T_enc,
                               whisper_kv_pad(model, session.dec_flash), true, session.dec_flash);
    if (g.out == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    session.perf.add(WhisperStage::step_build, build_start);
    const int64_t alloc_start = ggml_time_us();
    if (auto s =
            whisper_alloc_graph(session, model, g.graph, kStepRebuildSite, "whisper run: alloc_graph failed (step)");
        s) {
        return s;
    }
    upload_whole(g.token_ids, &token);
    // The position input is not in the record, so it is looked up by the name the builder gave it.
    upload_whole(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past);
    // With a padding of 1 a single token sees all its rows and the builder makes no mask. One
    // exists only when the row count was rounded up past n_past + 1.
    if (g.causal_mask != nullptr)
        upload_whole(g.causal_mask, step_causal_mask(int32_t(g.causal_mask->ne[0]), n_past).data());
    upload_cross_mask(g.cross_mask, steps.T_enc);
    session.perf.add(WhisperStage::step_alloc, alloc_start);
    const int64_t compute_start = ggml_time_us();
    if (auto s = whisper_compute_graph(session, g.graph, "step"); s) return s;
    session.perf.add(WhisperStage::step_compute, compute_start);
    // steps.taken goes up after a step has succeeded, so it reads 19 while the twentieth step
    // runs.
    if (steps.dump && steps.taken == kDumpedStep)
        dump_tensor("dec.logits_raw.gen20", g.out, "decoder.logits_raw.gen20");
    *logits = g.out;
    return AURALIS_STATUS_OK;
}

}  // namespace

// An explicit F32 or F16 choice of the session wins. Otherwise the type follows the first block's
// self-attention query weight: F32 for F32, and F16 for any other type, for a missing weight or
// for a model without blocks.
int32_t whisper_cache_type(const WhisperSession& session, const WhisperModel& model) {
    if (session.kv_type == AURALIS_KV_F32) return GGML_TYPE_F32;
    if (session.kv_type == AURALIS_KV_F16) return GGML_TYPE_F16;
    const auto& blocks = model.weights.dec_blocks;
    const bool f32 = !blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32;
    return f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

auralis_status whisper_prepare_kv(WhisperSession& session, const WhisperModel& model, int32_t T_enc) {
    WhisperKvCache& kv = session.kv;
    const WhisperHparams& hp = model.hparams;
    // A cache of the same shape is kept together with its contents and its n_past. The row count
    // is not reset here but at the start of whisper_prompt_pass.
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_ctx == hp.dec_max_target_positions && kv.T_enc == T_enc) {
        return AURALIS_STATUS_OK;
    }
    // The old cache goes before the new one is made, so the two do not take up device memory
    // together. If the new one cannot be made, the old one is already gone.
    whisper_kv_cache_free(kv);
    if (!whisper_kv_cache_init(kv, model.devices.primary, hp.dec_max_target_positions, T_enc, hp.dec_d_model,
                               hp.dec_n_layers, whisper_cache_type(session, model))) {
        engine_log(kLogError, "whisper run: KV cache init failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status whisper_cross_pass(WhisperSession& session, const WhisperModel& model, int32_t T_enc) {
    const int64_t start = ggml_time_us();
    if (!ensure_compute_ctx(session, kCrossContextBytes)) {
        engine_log(kLogError, "whisper run: ggml_init for cross_kv failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const DecoderGraph g =
        build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.enc_out, T_enc);
    // Only the graph is tested, because the cross builder has no output tensor and leaves out null
    // even when it succeeds.
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    session.perf.add(WhisperStage::cross_build, start);
    const int64_t alloc_start = ggml_time_us();
    if (auto s = whisper_alloc_graph(session, model, g.graph, kCrossSite, "whisper run: alloc_graph failed (cross_kv)");
        s) {
        return s;
    }
    session.perf.add(WhisperStage::cross_alloc, alloc_start);
    const int64_t compute_start = ggml_time_us();
    if (auto s = whisper_compute_graph(session, g.graph, "cross_kv"); s) return s;
    session.perf.add(WhisperStage::cross_compute, compute_start);
    // Set last, so a failed build, allocation or compute never marks the cross rows as ready.
    session.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

// A result of 1 means no rounding, since the builder rounds the row count only for a padding of 2
// or more.
int32_t whisper_kv_pad(const WhisperModel& model, bool use_flash) {
    return use_flash && model.devices.primary_kind == BackendKind::kMetal ? kMetalKvPad : 1;
}

// Doubles from kStepRowsAhead until the prompt and that many further rows fit. A prompt of 1 to
// kStepRowsAhead tokens gives twice the constant, and one token more gives four times. The cap at
// n_ctx can leave fewer rows for the steps.
int32_t whisper_max_n_kv(int32_t prompt_len, int32_t n_ctx) {
    int32_t rows = kStepRowsAhead;
    while (rows < prompt_len + kStepRowsAhead) rows *= 2;
    return std::min(n_ctx, rows);
}

bool whisper_fixed_steps(const WhisperSession& session, const WhisperModel& model) {
    // Dumps need the rebuilt graphs, because rebuilt_step is where the logits of a single step are
    // written out.
    if (dump_enabled()) return false;
    const BackendKind kind = model.devices.primary_kind;
    // An unknown device counts as a processor, so it gets rebuilt steps unless the session asks
    // for fixed ones.
    const bool processor = kind == BackendKind::kUnknown || kind == BackendKind::kCpu || kind == BackendKind::kAccel;
    return !processor || session.fixed_steps_on_cpu;
}

// Row r is the query of token r and column c is cache row c, which holds only for a run that
// starts at row 0. With width 4 and 3 tokens, row 0 opens column 0, row 2 opens columns 0 to 2,
// and the padded column 3 stays blocked throughout.
std::vector<float> prompt_causal_mask(int32_t width, int32_t n_tokens) {
    std::vector<float> m(size_t(width) * size_t(n_tokens), kMaskBlocked);
    for (int32_t r = 0; r < n_tokens; ++r) {
        for (int32_t c = 0; c <= r && c < width; ++c) m[size_t(r) * size_t(width) + size_t(c)] = 0.0f;
    }
    return m;
}

// A single query row that opens the filled rows and the token's own. With width 8 and n_past 5,
// columns 0 to 5 are open and 6 and 7 stay blocked.
std::vector<float> step_causal_mask(int32_t width, int32_t n_past) {
    std::vector<float> m(size_t(width), kMaskBlocked);
    for (int32_t c = 0; c <= n_past && c < width; ++c) m[size_t(c)] = 0.0f;
    return m;
}

// The rows are all alike, since each token may see the same frames. With T_pad 6 and T_enc 4,
// columns 0 to 3 are open in each row and 4 and 5 are blocked.
std::vector<float> cross_mask(int32_t T_pad, int32_t T_enc, int32_t rows) {
    std::vector<float> m(size_t(T_pad) * size_t(rows), kMaskBlocked);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < T_enc && c < T_pad; ++c) m[size_t(r) * size_t(T_pad) + size_t(c)] = 0.0f;
    }
    return m;
}

auralis_status whisper_prompt_pass(WhisperSession& session, const WhisperModel& model,
                                   const std::vector<int32_t>& prompt, int32_t T_enc, int32_t kv_pad,
                                   DecoderGraph* out) {
    // The count is cleared before anything can fail, so an error leaves the self cache marked as
    // empty. Old rows are not erased; the prompt overwrites them from row 0.
    session.kv.n_past = session.kv.n_used = 0;
    const int32_t n = int32_t(prompt.size());
    const int64_t start = ggml_time_us();
    if (auto s = context_for(session, kPromptContextBytes, "prompt"); s) return s;
    // An n_past of 0 makes the builder keep its intermediates for dumps, and the false asks for
    // the log-softmax beside the raw logits.
    const DecoderGraph g = build_decoder_graph_kv(session.compute_ctx, model.weights, model.hparams, session.kv, n, 0,
                                                  T_enc, kv_pad, false, session.dec_flash);
    if (g.out == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    session.perf.add(WhisperStage::prompt_build, start);
    const int64_t alloc_start = ggml_time_us();
    if (auto s = whisper_alloc_graph(session, model, g.graph, kPromptSite, "whisper run: alloc_graph failed (prompt)");
        s) {
        return s;
    }
    upload_i32(g.token_ids, prompt);
    upload_i32(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions(0, n));
    if (g.causal_mask != nullptr)
        upload_whole(g.causal_mask, prompt_causal_mask(int32_t(g.causal_mask->ne[0]), n).data());
    upload_cross_mask(g.cross_mask, T_enc);
    session.perf.add(WhisperStage::prompt_alloc, alloc_start);
    const int64_t compute_start = ggml_time_us();
    if (auto s = whisper_compute_graph(session, g.graph, "prompt"); s) return s;
    session.perf.add(WhisperStage::prompt_compute, compute_start);
    // Counted after the compute, when the prompt's rows are really written. The record given to
    // the caller holds pointers to tensors in the session's compute context, not copies of their
    // values.
    session.kv.n_past = session.kv.n_used = n;
    *out = g;
    return AURALIS_STATUS_OK;
}

// Call it after the prompt pass: the mask built here shows the first prompt_len rows as filled.
auralis_status whisper_steps_begin(WhisperSession& session, const WhisperModel& model, int32_t prompt_len,
                                   int32_t T_enc, WhisperSteps* steps) {
    *steps = WhisperSteps{};
    steps->T_enc = T_enc;
    steps->fixed = whisper_fixed_steps(session, model);
    steps->limit = session.kv.n_ctx;
    // Rebuilt steps make their graph and masks as they go, so they need no more than T_enc and a
    // limit of n_ctx.
    if (!steps->fixed) return AURALIS_STATUS_OK;
    const int32_t max_n_kv = whisper_max_n_kv(prompt_len, session.kv.n_ctx);
    if (auto s = context_for(session, kStepGraphContextBytes, "step"); s) return s;
    steps->graph = build_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, max_n_kv, T_enc,
                                    session.dec_flash);
    if (steps->graph.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = whisper_alloc_graph(session, model, steps->graph.graph, kStepGraphSite,
                                     "whisper run: alloc_graph failed (step)");
        s) {
        return s;
    }
    // The host copy of the step mask is in F16 because the graph takes it without a cast. It
    // starts out fully blocked, then the prompt's rows are opened, and each later step opens one
    // more.
    steps->mask.assign(size_t(max_n_kv), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t c = 0; c < prompt_len && c < max_n_kv; ++c) steps->mask[size_t(c)] = ggml_fp32_to_fp16(0.0f);
    // Uploaded once for the whole attempt. The builder marked this input as an output, so its
    // values last from one compute to the next.
    upload_cross_mask(steps->graph.cross_mask, T_enc);
    // Lowers the limit from n_ctx to the rows the graph can address, so an attempt with fixed
    // steps may stop before the cache is full.
    steps->limit = max_n_kv;
    return AURALIS_STATUS_OK;
}

auralis_status whisper_step(WhisperSession& session, const WhisperModel& model, WhisperSteps& steps, int32_t token,
                            std::vector<float>& logits) {
    const int32_t n_past = session.kv.n_past;
    // Guards the mask entry and the cache row that the step is about to write, both at index
    // n_past.
    if (n_past < 0 || n_past >= steps.limit) {
        engine_log(kLogError, "whisper run: a step at n_past=%d lies past the %d positions of the attempt", n_past,
                   steps.limit);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The fixed graph's logits tensor stays the same for all its steps. On the other path this is
    // null until rebuilt_step replaces it.
    const ggml_tensor* out = steps.graph.logits;
    if (steps.fixed) {
        if (auto s = fixed_step(session, steps, token, n_past); s) return s;
    } else if (auto s = rebuilt_step(session, model, steps, token, n_past, &out); s) {
        return s;
    }
    const int64_t read_start = ggml_time_us();
    read_logit_row(out, 0, logits);
    session.perf.add(WhisperStage::step_tget, read_start);
    // Moves on only after the logits are read. A failed step leaves n_past alone, so the next one
    // writes to the same row.
    session.kv.n_past = session.kv.n_used = n_past + 1;
    ++steps.taken;
    return AURALIS_STATUS_OK;
}

auralis_status whisper_cacheless_pass(WhisperSession& session, const WhisperModel& model,
                                      const std::vector<int32_t>& tokens, const std::vector<float>& encoder_states,
                                      int32_t T_enc, DecoderGraph* out) {
    const int32_t n = int32_t(tokens.size());
    // Clamping T_enc keeps a negative count from turning into a huge size. Zero frames with no
    // values pass this test and are then refused by the builder, which wants T_enc above 0.
    if (encoder_states.size() != size_t(model.hparams.dec_d_model) * size_t(std::max(T_enc, 0))) {
        engine_log(kLogError, "whisper run: %zu encoder values do not make %d frames of %d", encoder_states.size(),
                   T_enc, model.hparams.dec_d_model);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (!ensure_compute_ctx(session, kLanguageContextBytes)) return AURALIS_STATUS_OUT_OF_MEMORY;
    const DecoderGraph g =
        build_decoder_graph(session.compute_ctx, model.weights, model.hparams, n, T_enc, session.dec_flash);
    if (g.out == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = whisper_alloc_graph(session, model, g.graph, kCachelessSite, nullptr); s) return s;
    upload_i32(g.token_ids, tokens);
    upload_whole(g.encoder_out, encoder_states.data());
    // The mask is n by n, because without a cache the keys are the tokens themselves. It is absent
    // for a single token.
    if (g.causal_mask != nullptr) upload_whole(g.causal_mask, prompt_causal_mask(n, n).data());
    if (auto s = whisper_compute_graph(session, g.graph, "language"); s) return s;
    *out = g;
    return AURALIS_STATUS_OK;
}

// Copies the logits of one token out of backend memory, using nb[1] as the step in bytes from one
// token to the next. After a prompt of n tokens the last one is row n - 1. A row past the end
// makes ggml abort.
void read_logit_row(const ggml_tensor* logits, int64_t row, std::vector<float>& out) {
    out.resize(size_t(logits->ne[0]));
    ggml_backend_tensor_get(logits, out.data(), size_t(row) * logits->nb[1], out.size() * sizeof(float));
}

}  // namespace auralis::whisper
