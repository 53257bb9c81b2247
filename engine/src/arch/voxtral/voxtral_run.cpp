/*
 * Carries one clip from samples to text on a session. run_clip checks the size from the sample
 * count, computes mel features, encodes them window by window, builds the prompt, checks the size
 * again, prepares the KV cache, prefills it and decodes greedily. The session holds what passes
 * between these stages: the mel buffer, the audio embeddings, the cache and the compute context.
 * The encoder, single prefill and step graphs each start from a fresh compute context, so results
 * must be read out of one graph before the next is built. The first failing stage ends the run
 * with its status, before any result is written.
 */
#include "arch/voxtral/voxtral_run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_decoder.h"
#include "arch/voxtral/voxtral_encoder.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_output.h"
#include "arch/voxtral/voxtral_prefill.h"
#include "arch/voxtral/voxtral_prompt.h"
#include "arch/voxtral/voxtral_windows.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_chunk.h"
#include "blocks/decoding/greedy.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"
#include "runtime/repetition_guard.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

using namespace voxtral;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kEncoderContextBytes = 32 * kMiB;
constexpr size_t kPrefillContextBytes = 64 * kMiB;
constexpr size_t kStepContextBytes = 16 * kMiB;
constexpr int32_t kGen8Step = 7;
// Must equal the n_prefix that encode_prompt reports, since both prompt kinds put three tokens
// before the audio.
constexpr int32_t kAudioStart = 3;

// n_audio must be set before build_prompt, which fills the rest. The three segment lengths add up
// to T(). instruct is false for a translation although that uses the instruction prompt too; the
// flag decides the token budget, not the layout.
struct ClipPrompt {
    std::vector<int32_t> ids;
    int32_t n_audio = 0;
    int32_t n_prefix = 0;
    int32_t n_suffix = 0;
    bool instruct = false;
    int32_t T() const { return int32_t(ids.size()); }
};

LmKvShape kv_shape(const Hparams& h) { return {h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers}; }

// Pads the clip with zeros to whole windows and leaves the features in session.mel, one row of
// frames per mel bin.
auralis_status compute_features(VoxtralSession& session, const VoxtralModel& model, const float* pcm, int32_t n_samples,
                                int32_t& n_windows) {
    const Hparams& h = model.hparams;
    const int64_t W = window_samples(h), Fw = window_frames(h);
    n_windows = window_count(h, n_samples);
    // The window count is rounded up, so the clip fits: W + 1 samples give two windows, the last W
    // - 1 samples of which stay zero. W is 64-bit, which keeps the product from overflowing.
    std::vector<float> padded(size_t(n_windows * W), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    const int64_t start = ggml_time_us();
    int32_t mels = 0, frames = 0;
    const auralis_status s =
        model.frontend->compute(padded.data(), padded.size(), session.mel, mels, frames, session.n_threads, 0);
    session.frontend_us = ggml_time_us() - start;
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "voxtral run: MelFrontend::compute failed (%s)", status_text(s));
        return s;
    }
    // Both numbers come from the model, its frontend and its hyper-parameters, so a mismatch is
    // reported as a load error and not as bad input.
    if (mels != h.enc_num_mel_bins) {
        engine_log(kLogError, "voxtral run: mel bins %d != %d", mels, h.enc_num_mel_bins);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Extra frames are accepted. Fewer would make append_window_frames run past the end of a bin's
    // row for the last window.
    if (frames < n_windows * Fw) {
        engine_log(kLogError, "voxtral run: mel frames %d < %d*%lld", frames, n_windows, (long long)Fw);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {mels, frames};
        dump_host_f32("enc.mel.in", session.mel.data(), int64_t(session.mel.size()), dims, 2, "frontend.mel.norm");
    }
    return AURALIS_STATUS_OK;
}

// Reads tensors of the live graph, so it has to run after the compute and before the next window
// refreshes the context.
void dump_encoder(const EncoderGraph& g) {
    if (!dump_enabled()) return;
    char name[64];
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        dump_tensor(name, g.block_outs[i], "enc.block");
    }
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.out, "proj");
}

// Encodes window j in a graph of its own and copies the projected rows to that window's place in
// session.audio_embeddings, which encode_windows must have sized beforehand.
auralis_status encode_window(VoxtralSession& session, const VoxtralModel& model, int32_t j,
                             const std::vector<float>& frames) {
    const Hparams& h = model.hparams;
    if (auto s = fresh_compute_context(&session, kRunPrefix, kEncoderContextBytes); s) return s;
    const EncoderGraph g =
        encoder_graph(session.compute_ctx, model.weights, h, int32_t(window_frames(h)), session.flash_enc);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kRunPrefix, "encoder");
        s) {
        return s;
    }
    // The input can be written only after allocate_graph, which gives the tensor its memory. The
    // byte count is the tensor's, so frames must hold a complete window.
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, ggml_nbytes(g.mel_in));
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "encoder compute", nullptr); s) return s;
    if (j == 0) dump_encoder(g);
    // Counted in floats: with 4 tokens of width 8 per window, window 2 starts at 2 * 4 * 8 = 64.
    const size_t offset = size_t(j) * size_t(audio_tokens_per_window(h)) * size_t(h.dec_hidden_size);
    ggml_backend_tensor_get(g.out, session.audio_embeddings.data() + offset, 0, ggml_nbytes(g.out));
    return AURALIS_STATUS_OK;
}

auralis_status encode_windows(VoxtralSession& session, const VoxtralModel& model, int32_t n_windows) {
    const Hparams& h = model.hparams;
    // The frame count is taken from the buffer and not from n_windows * Fw, because the frontend
    // may return more frames and this number is the row stride of mel.
    const int64_t Fw = window_frames(h), n_frames = int64_t(session.mel.size()) / h.enc_num_mel_bins;
    // Sized for the whole clip up front, since each window writes at its own offset.
    session.audio_embeddings.assign(size_t(n_windows) * size_t(audio_tokens_per_window(h)) * size_t(h.dec_hidden_size),
                                    0.0f);
    const int64_t start = ggml_time_us();
    std::vector<float> frames;
    for (int32_t j = 0; j < n_windows; ++j) {
        // An abort is noticed between windows here, before the next graph is built.
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        frames.clear();
        append_window_frames(session.mel, n_frames, h.enc_num_mel_bins, Fw, j, frames);
        if (auto s = encode_window(session, model, j, frames); s) return s;
    }
    session.encode_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

auralis_status build_prompt(const VoxtralModel& model, const auralis_run_params* params, ClipPrompt& prompt) {
    prompt.instruct = params != nullptr && params->task == AURALIS_TASK_INSTRUCT;
    return encode_prompt(model, choose_prompt(params), prompt.n_audio, prompt.ids, prompt.n_prefix, prompt.n_suffix);
}

void dump_prefill(const LmPrefillGraph& g, const Hparams& h) {
    if (!dump_enabled()) return;
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.spliced, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    // The middle block is the first or the last one below three blocks.
    const int32_t mid = h.dec_n_layers / 2;
    if (mid != 0 && mid != h.dec_n_layers - 1) dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
    // With one layer the last block is block 0, which has been dumped above.
    if (h.dec_n_layers > 1) dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// Runs the whole prompt through one graph. Prompt ids and audio rows are uploaded after the
// allocation, and the logits are copied out before another graph takes over the context.
auralis_status prefill_single(VoxtralSession& session, const VoxtralModel& model, const ClipPrompt& prompt,
                              std::vector<float>& logits) {
    if (auto s = fresh_compute_context(&session, kRunPrefix, kPrefillContextBytes); s) return s;
    const LmPrefillGraph g =
        prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv, prompt.T(), prompt.n_audio,
                      prompt.n_prefix, prompt.n_suffix, session.flash_dec, !dump_enabled());
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, g.graph, kRunPrefix, "prefill");
        s) {
        return s;
    }
    upload_lm_prefill(g, prompt.ids, session.audio_embeddings);
    if (auto s = compute_graph(&session, g.graph, kRunPrefix, "prefill compute", nullptr); s) return s;
    // Set after a successful compute: the cache now holds T rows, and decode continues at position
    // T.
    session.kv.n_used = session.kv.n_valid = prompt.T();
    dump_prefill(g, model.hparams);
    logits.resize(size_t(model.hparams.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    return AURALIS_STATUS_OK;
}

auralis_status prefill(VoxtralSession& session, const VoxtralModel& model, const ClipPrompt& prompt,
                       int32_t& first_token) {
    const int32_t chunk = prefill_chunk_from_env();
    std::vector<float> logits;
    // A prompt of exactly chunk positions still takes the single graph; one position more goes
    // through the chunks.
    if (prompt.T() > chunk) {
        if (dump_enabled()) {
            engine_log(kLogWarning,
                       "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                       "(per-chunk hidden states have no single-shot counterpart)",
                       prompt.T(), chunk);
        }
        const AudioStretch audio{kAudioStart, prompt.n_audio};
        if (auto s = prefill_chunked(session, model, prompt.ids, audio, chunk, logits); s) return s;
    } else if (auto s = prefill_single(session, model, prompt, logits); s) {
        return s;
    }
    // The prefill already yields the first generated token, so the decode loop starts with a token
    // in hand.
    first_token = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

// The step graph over n_kv cache rows and the runner that feeds it; made
// anew whenever the window grows.
struct StepSetup {
    LmSingleStepGraph graph;
    std::unique_ptr<LmStepRunner> runner;
};

// Builds the step graph over n_kv cache rows and a runner for it. After a failure step has no
// runner and must not be called.
auralis_status prepare_step(VoxtralSession& session, const VoxtralModel& model, int32_t n_kv, StepSetup& step) {
    // The old runner goes first, because the graph it was made for lives in the context that is
    // refreshed next.
    step.runner.reset();
    if (auto s = fresh_compute_context(&session, kRunPrefix, kStepContextBytes); s) return s;
    step.graph = step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, session.flash_dec);
    if (step.graph.graph == nullptr || step.graph.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_graph(&session, model.devices.backends, kSchedulerGraphNodes, step.graph.graph, kRunPrefix,
                                "step");
        s) {
        return s;
    }
    step.runner = std::make_unique<LmStepRunner>(session, session.kv, step.graph, "voxtral run: step compute failed");
    return AURALIS_STATUS_OK;
}

// Doubles the window up to the context, growing the cache in place when it
// is smaller, and rebuilds the step graph.
auralis_status grow_window(VoxtralSession& session, const VoxtralModel& model, int32_t limit, StepSetup& step,
                           int32_t& n_kv) {
    // At the limit the window stays as it is and the call still succeeds.
    if (n_kv >= limit) return AURALIS_STATUS_OK;
    // With a limit of 3000, a window of 1024 grows to 2048 and then to 3000.
    const int32_t wanted = std::min(limit, 2 * n_kv);
    const Hparams& h = model.hparams;
    // The cache may already be larger than the window; then only the step graph is rebuilt.
    if (session.kv.n_ctx < wanted && !kv_grow(session.kv, model.devices.primary, round_prefill_chunk(wanted, limit),
                                              h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers)) {
        engine_log(kLogError,
                   "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                   "auralis_session_params.n_ctx.",
                   wanted);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    if (auto s = prepare_step(session, model, wanted, step); s) return s;
    // Updated last, so the caller's window size changes only once a graph of that size exists.
    n_kv = wanted;
    return AURALIS_STATUS_OK;
}

// Sets up the step graph and hands the greedy loop its callbacks. These capture step by reference:
// after grow_window has replaced the graph and runner, the next call uses the new ones. They are
// valid only while this function runs.
auralis_status decode(VoxtralSession& session, const VoxtralModel& model, const ClipPrompt& prompt, int32_t limit,
                      int32_t budget, int32_t first_token, std::vector<int32_t>& tokens) {
    const int32_t T = prompt.T();
    const int32_t R = transcription_budget(T, prompt.n_audio, limit);
    // The first window is sized from T + R even when budget is larger. For an instruction with a
    // limit of 8192, T 400 and 375 audio tokens, R is 448 and the budget 7792, so it starts from
    // 848 positions and grows when the answer runs long.
    int32_t n_kv = lm_kv_positions(T + R, session.kv.n_ctx);
    StepSetup step;
    if (auto s = prepare_step(session, model, n_kv, step); s) return s;
    LmGreedyDecode loop;
    loop.eos_id = model.eos_id;
    loop.budget = budget;
    loop.position = T;
    loop.n_kv = n_kv;
    loop.tag = kRunPrefix;
    loop.truncated_detail =
        "decode reached the generation budget before end-of-stream; the transcript may be incomplete.";
    loop.step = [&step](int32_t token, int32_t position, int32_t& next) {
        return (*step.runner)(token, position, next);
    };
    loop.grow_window = [&](int32_t, int32_t& window) { return grow_window(session, model, limit, step, window); };
    loop.observer = [&step](int32_t index, int32_t, int32_t) {
        if (index == kGen8Step && dump_enabled()) dump_tensor("dec.logits_raw.gen8", step.graph.logits, "dec.step");
    };
    return lm_greedy_decode(session, first_token, loop, tokens);
}

void write_result(VoxtralSession& session, const VoxtralModel& model, const std::vector<int32_t>& tokens,
                  int32_t n_samples) {
    ClipOutput out = clip_output(model, tokens, n_samples);
    session.raw_text = std::move(out.raw_text);
    session.text = std::move(out.text);
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    // Replaces the segments of an earlier run with a single one for this clip.
    session.segments.assign(1, std::move(out.segment));
}

auralis_status run_clip(VoxtralSession& session, const VoxtralModel& model, const float* pcm, int32_t n_samples,
                        const auralis_run_params* params) {
    const int32_t limit = context_limit(model, session.n_ctx);
    // Refuses an oversized clip before the costly mel and encoder work.
    if (auto s = check_audio_fits(model, n_samples, limit); s) return s;
    int32_t n_windows = 0;
    if (auto s = compute_features(session, model, pcm, n_samples, n_windows); s) return s;
    if (auto s = encode_windows(session, model, n_windows); s) return s;
    ClipPrompt prompt;
    // Counts the padding as well, so the placeholders match the rows that encode_windows wrote.
    prompt.n_audio = n_windows * audio_tokens_per_window(model.hparams);
    if (auto s = build_prompt(model, params, prompt); s) return s;
    const int32_t T = prompt.T();
    // The earlier check allowed for 4 text tokens; this one counts the real prompt. Once it
    // passes, at least kGenerationReserve positions are free, so both budgets below are positive.
    if (auto s = check_fits(T, prompt.n_audio, limit); s) return s;
    const int32_t R = transcription_budget(T, prompt.n_audio, limit);
    // An instruction may use the rest of the context, as its answer need not be in proportion to
    // the audio.
    const int32_t budget = prompt.instruct ? limit - T : R;
    // Has to come before the prefill, which writes into this cache. Room for T + R is enough to
    // begin with, since decode grows the cache on demand.
    if (auto s = lm_run_kv_prepare(session.kv, model.devices.primary, round_prefill_chunk(T + R, limit),
                                   kv_shape(model.hparams), session.kv_type, kRunPrefix);
        s) {
        return s;
    }
    const int64_t decode_start = ggml_time_us();
    int32_t first = 0;
    if (auto s = prefill(session, model, prompt, first); s) return s;
    std::vector<int32_t> tokens;
    if (auto s = decode(session, model, prompt, limit, budget, first, tokens); s) return s;
    session.decode_us = ggml_time_us() - decode_start;
    write_result(session, model, tokens, n_samples);
    // The result is already stored when the session's stop status is returned.
    return stop_status(session);
}

}  // namespace

// The base pointers are downcast without a type check, so the session and its model must be
// Voxtral ones. Arguments are checked before the casts, and an abort that is already pending ends
// the run before any work.
auralis_status voxtral_run(auralis_session* base, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<VoxtralSession*>(base);
    const auto& model = *static_cast<const VoxtralModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.frontend == nullptr) {
        engine_log(kLogError, "voxtral run: model has no MelFrontend");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return run_clip(session, model, pcm, n_samples, params);
}

}  // namespace auralis
