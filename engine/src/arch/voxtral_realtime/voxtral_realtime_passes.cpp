/*
 * Runs the offline graphs of a session. A pass empties the compute context, builds its graph,
 * allocates it on the scheduler, uploads the inputs, computes and reads the result back. The
 * passes hand over through the session: the encoder fills audio_rows, the prefill combines their
 * first rows with the prompt and fills the key-value cache, and the decode carries on behind it.
 * Emptying the context drops the tensors of the graph before, so nothing of a graph may be used
 * once the next pass has begun.
 */
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime_decode.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/step_threads.h"

namespace auralis::voxtral_realtime {

namespace {

// These sizes decide when fresh_context reuses a context. A session without one gets 64 MiB for
// the encoder, keeps it for the prefill and replaces it with 128 MiB for the decode; later passes
// that ask for less then reuse the larger one.
constexpr size_t kEncoderContextBytes = size_t{64} << 20;
constexpr size_t kPrefillContextBytes = size_t{64} << 20;
constexpr size_t kDecodeContextBytes = size_t{128} << 20;
constexpr size_t kDumpContextBytes = size_t{256} << 20;
constexpr int32_t kDumpFiller = 11;
// Added to the prompt length to find the later dumped row. With a prompt of 39 ids the first dump
// is row 38 and the later one row 39 + 7 = 46, eight rows on.
constexpr int32_t kDumpLaterTokens = 7;

// 7 after "<kRunPrefix>: <what> graph allocation failed — out of memory."
auralis_status allocate(Session& session, ggml_cgraph* graph, const char* what) {
    // The scheduler still holds the assignments of the previous graph, whose tensors may be gone
    // by now, and it must be cleared before another graph is allocated.
    ggml_backend_sched_reset(session.sched);
    if (sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", kRunPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// 8 after "<kRunPrefix>: <what> failed".
auralis_status compute(Session& session, ggml_cgraph* graph, const char* what) {
    if (ggml_backend_sched_graph_compute(session.sched, graph) == GGML_STATUS_SUCCESS) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: %s failed", kRunPrefix, what);
    return AURALIS_STATUS_BACKEND_ERROR;
}

constexpr GraphLabel kEncoderGraphs{kRunPrefix, "encoder"};

// The clip past the whole-clip encoder into the session's audio rows.
auralis_status encode_chunked_pass(Session& session, const Model& model, int32_t n_mel_frames, int32_t& n_audio) {
    MelFrames mel;
    mel.values = session.mel.data();
    // The whole clip is already there, so the usable frames equal the total.
    mel.frames = mel.usable = n_mel_frames;
    if (auto s = encode_long_clip(session, model, mel, kEncoderGraphs, "input", session.audio_rows); s) return s;
    const int64_t hidden = model.hparams.decoder.hidden_size;
    // The rows lie one after another, hidden floats each: with a hidden size of 1024, 102400
    // floats are 100 audio tokens.
    n_audio = int32_t(int64_t(session.audio_rows.size()) / hidden);
    if (dump_enabled()) {
        const int64_t dims[2] = {hidden, n_audio};
        dump_host_f32("proj.out", session.audio_rows.data(), int64_t(session.audio_rows.size()), dims, 2, "proj");
    }
    return AURALIS_STATUS_OK;
}

// Has to run after the compute and before the next graph takes over the scheduler, because it
// reads the tensors of this graph.
void dump_encoder(const EncoderGraph& g) {
    if (!dump_enabled()) return;
    for (ggml_tensor* layer : g.layer_outputs) dump_tensor(ggml_get_name(layer), layer, "enc.block");
    dump_tensor("enc.embedder.out", g.embedder_out, "enc");
    dump_tensor("enc.out", g.encoder_out, "enc");
    dump_tensor("proj.out", g.projector_out, "proj");
}

// Uploads one or more consecutive audio rows from `position` on.
void upload_rows(ggml_tensor* t, const std::vector<float>& audio_rows, int32_t position) {
    // Counted in floats: with a hidden size of 1024, position 5 starts at float 5120. The tensor's
    // own size decides how many rows are copied, so audio_rows must reach position plus that many
    // rows.
    const size_t offset = size_t(position) * size_t(t->ne[0]);
    ggml_backend_tensor_set(t, audio_rows.data() + offset, 0, ggml_nbytes(t));
}

// Feeds one step graph position after position; the mask opens one more
// row each time.
class StepRunner {
public:
    // Starts with every cache row hidden. The runner keeps a reference to the graph record, which
    // must outlive it.
    StepRunner(Session& session, const StepGraph& g)
        : session_(session), g_(g), mask_(size_t(g.n_kv), ggml_fp32_to_fp16(-INFINITY)) {}

    auralis_status operator()(int32_t token, int32_t position, int32_t& next) {
        // Opens all rows up to and including the current one, whose key and value this step
        // writes. A first call at position 39 opens rows 0 to 39, the next at 40 only row 40. Rows
        // are not closed again, so positions must not go backwards, and they must stay below n_kv.
        for (; opened_ <= position; ++opened_) mask_[size_t(opened_)] = ggml_fp32_to_fp16(0.0f);
        const int64_t row = position;
        ggml_backend_tensor_set(g_.input_id, &token, 0, sizeof token);
        upload_rows(g_.audio_in, session_.audio_rows, position);
        // The same number is sent twice: as a 32-bit position for the model and, below, as the
        // 64-bit index of the cache row to write.
        ggml_backend_tensor_set(g_.position, &position, 0, sizeof position);
        ggml_backend_tensor_set(g_.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g_.mask, mask_.data(), 0, ggml_nbytes(g_.mask));
        if (auto s = compute(session_, g_.graph, "step compute"); s) return s;
        // The graph picks the best token itself, so one integer comes back instead of a full row
        // of logits.
        ggml_backend_tensor_get(g_.argmax, &next, 0, sizeof next);
        session_.kv.n_used = session_.kv.n_valid = position + 1;
        return AURALIS_STATUS_OK;
    }

private:
    Session& session_;
    const StepGraph& g_;
    std::vector<ggml_fp16_t> mask_;
    int32_t opened_ = 0;
};

// Feeds the verification graph K + 1 positions at a time.
class VerifyRunner {
public:
    // The host buffers are sized once for T positions and refilled on each call.
    VerifyRunner(Session& session, const VerifyGraph& g)
        : session_(session), g_(g), mask_(size_t(g.n_kv) * size_t(g.T)), positions_(size_t(g.T)), rows_(size_t(g.T)) {}

    // `ids` must hold T tokens and `pred` must have room for T predictions, one after each token
    // fed. The audio rows must reach position + T.
    auralis_status operator()(const std::vector<int32_t>& ids, int32_t position, std::vector<int32_t>& pred) {
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
        for (int32_t t = 0; t < g_.T; ++t) {
            positions_[size_t(t)] = position + t;
            rows_[size_t(t)] = position + t;
            // Each fed position sees the cache up to its own row. At position 5 with T = 3 the
            // three mask rows open cache rows 0-5, 0-6 and 0-7. The bound keeps the last open row
            // inside the cache.
            const int32_t last = std::min(position + t, g_.n_kv - 1);
            // The full mask is rewritten each time, because the next pass may start before the end
            // of this one when drafts are rejected; rows left by those drafts must then be hidden
            // again until they are overwritten.
            for (int32_t k = 0; k < g_.n_kv; ++k)
                mask_[size_t(t) * size_t(g_.n_kv) + size_t(k)] = k <= last ? open : hidden;
        }
        ggml_backend_tensor_set(g_.input_ids, ids.data(), 0, ggml_nbytes(g_.input_ids));
        upload_rows(g_.audio, session_.audio_rows, position);
        ggml_backend_tensor_set(g_.positions, positions_.data(), 0, ggml_nbytes(g_.positions));
        ggml_backend_tensor_set(g_.kv_idx, rows_.data(), 0, ggml_nbytes(g_.kv_idx));
        ggml_backend_tensor_set(g_.mask, mask_.data(), 0, ggml_nbytes(g_.mask));
        if (auto s = compute(session_, g_.graph, "verify compute"); s) return s;
        ggml_backend_tensor_get(g_.argmax, pred.data(), 0, ggml_nbytes(g_.argmax));
        // Counts every row this pass wrote, including those of drafts that may still be rejected;
        // the next pass sets the count anew from its own position.
        session_.kv.n_used = session_.kv.n_valid = std::min(position + g_.T, session_.kv.n_ctx);
        return AURALIS_STATUS_OK;
    }

private:
    Session& session_;
    const VerifyGraph& g_;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> rows_;
};

// One graph serves all steps, so only its inputs change between tokens. It relies on decode_pass
// having emptied the context and on the prefill having filled the cache rows of the prompt.
auralis_status greedy_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt,
                           const DecodeLimits& limits, const AbortFn& aborted, std::vector<int32_t>& output) {
    const StepGraph g = step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.ada.scale_all,
                                   limits.n_audio, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "step"); s) return s;
    StepRunner runner(session, g);
    // One token a step: the count is the session's step-thread choice.
    const int32_t requested = default_thread_count_for(session.n_threads, available_cores());
    const GreedyStepFn step = [&](int32_t token, int32_t position, int32_t& next) {
        // The thread count to use arrives with each step, so it is set on the scheduler before
        // that step's compute.
        return run_timed_step(session.step_threads, requested, kLogPrefix, [&](int32_t threads) {
            default_thread_count(session.sched, threads);
            return runner(token, position, next);
        });
    };
    // The prompt length tells the decoder where the cache continues; `output` already holds the
    // prefill's token for that place.
    return greedy_decode(int32_t(prompt.size()), limits, step, aborted, output);
}

auralis_status speculative_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt, int32_t K,
                                const DecodeLimits& limits, const AbortFn& aborted, std::vector<int32_t>& output) {
    // A pass always uploads K + 1 audio rows, even near the end of the clip. With 100 audio tokens
    // and K = 4, a pass starting at row 99 reads up to row 103, so K rows of zeros are appended to
    // keep that read inside the vector.
    session.audio_rows.resize(session.audio_rows.size() + size_t(K) * size_t(model.hparams.decoder.hidden_size), 0.0f);
    // K + 1 positions: the token already settled and the K drafts behind it.
    const VerifyGraph g = verify_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                       session.ada.scale_all, K + 1, limits.n_audio, session.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "verify"); s) return s;
    VerifyRunner runner(session, g);
    const VerifyPassFn verify = [&runner](const std::vector<int32_t>& ids, int32_t position,
                                          std::vector<int32_t>& pred) { return runner(ids, position, pred); };
    return speculative_decode(prompt, K, limits, verify, aborted, output);
}

void dump_prefill_taps(const PrefillGraph& g) {
    // A tap the graph did not make is null and is skipped.
    for (ggml_tensor* tap : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
        if (tap != nullptr) dump_tensor(ggml_get_name(tap), tap, "dec");
    }
}

void dump_logits_row(const std::vector<float>& logits, int64_t vocab, int32_t position, int32_t n_audio,
                     const char* name) {
    // A row outside the clip is left out without an error, so a short clip may produce no later
    // dump.
    if (position < 0 || position >= n_audio) return;
    const int64_t dims[1] = {vocab};
    // Each position holds vocab consecutive floats, so row p begins at float p * vocab.
    dump_host_f32(name, logits.data() + size_t(position) * size_t(vocab), vocab, dims, 1, "dec");
}

}  // namespace

auralis_status fresh_context(Session& session, size_t bytes) {
    // Reuse keeps the memory but forgets every tensor made in it; pointers into an earlier graph
    // are invalid after this.
    if (session.compute_ctx != nullptr && ggml_get_mem_size(session.compute_ctx) >= bytes) {
        ggml_reset(session.compute_ctx);
        return AURALIS_STATUS_OK;
    }
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "voxtral_realtime: compute context allocation failed — out of memory.");
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The graph must already be allocated, as its inputs have no memory to write to before that. `ids`
// must hold T entries.
void upload_prefill(const PrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio_rows) {
    std::vector<int32_t> positions(size_t(g.T));
    for (int32_t i = 0; i < g.T; ++i) positions[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(g.T) * size_t(g.T));
    build_prefill_mask(mask.data(), g.T, g.T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    // Copies just the first T rows of the clip. There must be at least that many, which the
    // offline run ensures by refusing a prompt that is not shorter than the audio.
    ggml_backend_tensor_set(g.audio_in, audio_rows.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
}

bool past_whole_clip_encoder(const Session& session, int32_t n_mel_frames) {
    // The limit is in encoder frames, so the mel count is converted first. A clip of exactly the
    // limit still goes through the whole-clip graph.
    return encoder_frames(n_mel_frames) > whole_clip_encoder_frames(session.flash_enc);
}

auralis_status check_clip_encodable(const Session& session, const Model& model, int32_t n_mel_frames, const char* op,
                                    const char* clip) {
    const Hparams& hp = model.hparams;
    // Refuses only when both routes are closed: a clip within the whole-clip limit passes whatever
    // the chunked encoder can do, and a longer one passes if chunks fit.
    if (!past_whole_clip_encoder(session, n_mel_frames) || chunked_encoder_fits(hp)) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %d encoder frames > %d the whole-clip encoder takes, and this model's encoder "
               "cannot go chunk by chunk (sliding window %d beside %d-position chunks in %d slots, downsample factor "
               "%d). Shorten the audio; see auralis_capabilities.max_audio_ms.",
               op, clip, encoder_frames(n_mel_frames), whole_clip_encoder_frames(session.flash_enc),
               hp.encoder.sliding_window, kEncoderChunkMax, kEncoderCacheSlots, hp.projector.downsample_factor);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status encode_long_clip(Session& session, const Model& model, const MelFrames& mel, const GraphLabel& label,
                                const char* clip, std::vector<float>& rows) {
    // Checked here as well, so that a caller who did not check the clip beforehand gets a refusal
    // instead of an impossible chunked run.
    if (auto s = check_clip_encodable(session, model, mel.frames, label.op, clip); s) return s;
    return encode_clip_chunked(session, model, mel, label, rows);
}

auralis_status encode_pass(Session& session, const Model& model, int32_t n_mel_frames, int32_t& n_audio) {
    // The chunked route fills the same audio_rows and n_audio, so the later passes need not know
    // which one ran.
    if (past_whole_clip_encoder(session, n_mel_frames))
        return encode_chunked_pass(session, model, n_mel_frames, n_audio);
    if (auto s = fresh_context(session, kEncoderContextBytes); s) return s;
    const EncoderGraph g =
        encoder_graph(session.compute_ctx, model.weights, model.hparams, n_mel_frames, session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "encoder"); s) return s;
    upload_encoder_inputs(g, session.mel, model.hparams.encoder.num_mel_bins, model.hparams.encoder.sliding_window);
    default_thread_count(session.sched, session.n_threads);
    if (auto s = compute(session, g.graph, "encoder compute"); s) return s;
    // The layer outputs belong to this graph, so they are dumped before the prefill replaces it.
    dump_encoder(g);
    // Sized to exactly this clip, which also drops the zero rows a speculative decode appended in
    // an earlier run.
    session.audio_rows.resize(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, session.audio_rows.data(), 0, ggml_nbytes(g.out));
    n_audio = g.n_audio;
    return AURALIS_STATUS_OK;
}

auralis_status prefill_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt, int32_t& first) {
    if (auto s = fresh_context(session, kPrefillContextBytes); s) return s;
    // The last argument is false here and true in dump_pass. Here the logits cover a single
    // position, which lets the argmax below run over the whole vector; there they hold a row for
    // each position.
    const PrefillGraph g = prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                         session.ada.scale_all, int32_t(prompt.size()), session.flash_dec, false);
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "prefill"); s) return s;
    upload_prefill(g, prompt, session.audio_rows);
    default_thread_count(session.sched, session.n_threads);
    if (auto s = compute(session, g.graph, "prefill compute"); s) return s;
    // Set only after a successful compute: rows 0 to T - 1 now hold the prompt, and decoding
    // writes from row T on.
    session.kv.n_used = session.kv.n_valid = g.T;
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    first = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

// Expects the cache as prefill_pass left it and the first token in `output`. K picks the graph: a
// single position per pass for 0, else K + 1.
auralis_status decode_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt, int32_t n_audio,
                           int32_t K, std::vector<int32_t>& output) {
    if (auto s = fresh_context(session, kDecodeContextBytes); s) return s;
    DecodeLimits limits;
    limits.eos_id = model.eos_id;
    limits.n_audio = n_audio;
    limits.filler = model.pad_id;
    // Lets the decode loops ask between passes whether the caller wants to stop, without knowing
    // the session.
    const AbortFn aborted = [&session] { return session_check_abort(&session); };
    default_thread_count(session.sched, session.n_threads);
    if (K == 0) return greedy_pass(session, model, prompt, limits, aborted, output);
    return speculative_pass(session, model, prompt, K, limits, aborted, output);
}

auralis_status dump_pass(Session& session, const Model& model, const std::vector<int32_t>& prompt,
                         const std::vector<int32_t>& output, int32_t n_audio) {
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), output.begin(), output.end());
    // The usual filler must be a valid id, so a smaller vocabulary falls back to the pad token.
    const int32_t filler = kDumpFiller < model.hparams.decoder.vocab_size ? kDumpFiller : model.pad_id;
    // Brings the sequence to one id per audio row, cutting a longer one and filling a shorter one.
    ids.resize(size_t(n_audio), filler);
    // This pass starts again from row 0 and wipes what the decode stored, so it can only run once
    // the output is complete.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    session.kv.n_used = session.kv.n_valid = 0;
    if (auto s = fresh_context(session, kDumpContextBytes); s) return s;
    const PrefillGraph g = prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                         session.ada.scale_all, n_audio, session.flash_dec, true);
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, g.graph, "tail-forward"); s) return s;
    upload_prefill(g, ids, session.audio_rows);
    default_thread_count(session.sched, session.n_threads);
    if (auto s = compute(session, g.graph, "teacher-forced dump compute"); s) return s;
    dump_prefill_taps(g);
    std::vector<float> logits(size_t(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    const int64_t vocab = g.logits->ne[0];
    const int32_t n_prompt = int32_t(prompt.size());
    dump_logits_row(logits, vocab, n_prompt - 1, n_audio, "dec.logits_raw");
    dump_logits_row(logits, vocab, n_prompt + kDumpLaterTokens, n_audio, "dec.logits_raw.gen8");
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral_realtime
