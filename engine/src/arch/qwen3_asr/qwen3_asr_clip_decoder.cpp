#include "arch/qwen3_asr/qwen3_asr_clip_decoder.h"

#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::qwen3_asr {

namespace {

constexpr size_t kPrefillContextBytes = size_t{16} << 20;
constexpr size_t kStepContextBytes = size_t{8} << 20;
constexpr int32_t kPrefillSite = 910;
constexpr int32_t kStepSite = 1030;

void dump_prefill(const DecoderGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.spliced, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// The step graph over n_kv rows, built and allocated once for the decode.
auralis_status build_step(QwenAsrSession& session, const QwenAsrModel& model, int32_t n_kv, StepGraph& g) {
    if (!new_compute_ctx(&session, kStepContextBytes)) {
        engine_log(kLogError, "qwen3_asr step: compute context allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    g = step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kStepSite, -1)) {
        engine_log(kLogError,
                   "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                   "auralis_session_params.n_ctx or shorten the audio.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status prefill_clip(QwenAsrSession& session, const QwenAsrModel& model, const Prompt& prompt, int32_t T_enc,
                            int32_t& first_token, RunTimings& timings) {
    const int64_t start = ggml_time_us();
    const int32_t T = int32_t(prompt.ids.size());
    if (auto s = fresh_compute_context(&session, kRunPrefix, kPrefillContextBytes); s) return s;
    const DecoderGraph g = decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, T_enc,
                                         prompt.prefix, prompt.suffix, session.flash_dec, !dump_enabled(), 0, 1);
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kPrefillSite, -1)) {
        engine_log(kLogError,
                   "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "auralis_session_params.n_ctx or shorten the audio.",
                   T);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    upload_lm_prefill(g, prompt.ids, session.enc_out);
    default_thread_count(session.sched, session.n_threads);
    const int64_t computing = ggml_time_us();
    timings.prefill_build += computing - start;
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    timings.prefill_compute = ggml_time_us() - computing;
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "qwen3_asr run: prefill graph compute failed (%d)", int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    session.kv.n_used = session.kv.n_valid = T;
    dump_prefill(g);
    const int64_t reading = ggml_time_us();
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    first_token = argmax_vector(logits);
    timings.prefill_logits = ggml_time_us() - reading;
    return AURALIS_STATUS_OK;
}

auralis_status decode_clip(QwenAsrSession& session, const QwenAsrModel& model, int32_t T, int32_t budget,
                           int32_t first_token, std::vector<int32_t>& tokens, RunTimings& timings) {
    const int64_t start = ggml_time_us();
    const int32_t n_kv = lm_kv_positions(T + budget, session.kv.n_ctx);
    StepGraph g;
    if (auto s = build_step(session, model, n_kv, g); s) return s;
    timings.step_build = ggml_time_us() - start;
    LmStepRunner runner(session, session.kv, g, "qwen3_asr step: graph compute failed");
    LmGreedyDecode decode;
    decode.eos_id = model.hparams.eos_id;
    decode.budget = budget;
    decode.position = T;
    decode.n_kv = n_kv;
    decode.tag = kRunPrefix;
    decode.truncated_detail =
        "decode reached the generation budget before end-of-stream; the transcript may be "
        "incomplete.";
    decode.step = [&runner](int32_t token, int32_t position, int32_t& next) { return runner(token, position, next); };
    const auralis_status status = lm_greedy_decode(session, first_token, decode, tokens);
    timings.step_set = runner.times().set;
    timings.step_compute = runner.times().compute;
    timings.step_get = runner.times().get;
    timings.steps = tokens.empty() ? 0 : int32_t(tokens.size()) - 1;
    timings.step_loop = ggml_time_us() - start;
    return status;
}

}  // namespace auralis::qwen3_asr
