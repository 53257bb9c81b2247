/*
 * Carries one clip from samples to text, each stage leaving its output in the session for the
 * next. run_clip fixes the prompt from the clip length, computes features, encodes them into
 * session.adaptor_out, sizes the key/value cache, prefills it with prompt and audio in one pass
 * and then steps greedily from the token the prefill chose. The order is binding: both decoder
 * graphs are built on the prepared cache, and stepping begins at the position where the prefill
 * ended. The first stage to return a non-zero status ends the run with it.
 */
#include "arch/funasr_nano/funasr_nano_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_decoder.h"
#include "arch/funasr_nano/funasr_nano_encode.h"
#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_passes.h"
#include "arch/funasr_nano/funasr_nano_prompt.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/generation_budget.h"
#include "blocks/decoding/greedy.h"
#include "blocks/frontend/kaldi_fbank.h"
#include "blocks/sanm/sinusoid_positions.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/repetition_guard.h"

namespace auralis {

namespace {

using namespace funasr_nano;

constexpr size_t kRunMiB = size_t{1} << 20;
// The prefill and step graphs are built one after the other in session.compute_ctx, each with its
// own context size.
constexpr size_t kRunPrefillContextBytes = 16 * kRunMiB;
constexpr size_t kRunStepContextBytes = 8 * kRunMiB;
constexpr int32_t kGen8Step = 7;

// Fills session.features and reports the frame count through T_lfr. The elapsed time is stored
// before the length check, so a refused clip has it too.
auralis_status run_frontend(FunAsrNanoSession& session, const FunAsrNanoModel& model, const float* samples,
                            int32_t n_samples, int32_t& T_lfr) {
    const int64_t start = ggml_time_us();
    T_lfr = kaldi_fbank(*model.fbank, samples, size_t(n_samples), session.features);
    session.frontend_us = ggml_time_us() - start;
    if (T_lfr < 1) {
        engine_log(kLogError, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {T_lfr, model.hparams.encoder.d_input};
        dump_host_f32("frontend.fbank.lfr.cmvn.out", session.features.data(), int64_t(session.features.size()), dims, 2,
                      "frontend.lfr.cmvn");
    }
    return AURALIS_STATUS_OK;
}

// Token ids laid out as prefix, audio positions, suffix. Only the first two lengths are stored: 40
// ids with a prefix of 12 and 20 audio tokens leave a suffix of 8.
struct ClipPrompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    int32_t T_audio = 0;
    int32_t suffix() const { return int32_t(ids.size()) - prefix - T_audio; }
};

// The prompt around the clip's audio tokens with the hotwords they leave
// room for; 17 when it leaves no room for output.
auralis_status build_prompt(const FunAsrNanoModel& model, const auralis_run_params* params, int32_t limit,
                            ClipPrompt& prompt) {
    PromptTokens hotwords;
    // Hotwords get what the audio and a fixed overhead leave of the context. The value goes
    // negative when those two exceed the limit, and is passed on as such.
    const int32_t budget = limit - prompt.T_audio - kHotwordOverhead;
    if (auto s = funasr_nano_hotword_context(model.vocabulary, params, budget, kRunPrefix, hotwords); s) return s;
    const char* language = params != nullptr ? params->language : nullptr;
    return funasr_nano_fitted_prompt(model, hotwords.vocab_text, language, funasr_nano_itn_enabled(model, params),
                                     prompt.T_audio, limit, kRunPrefix, -1, prompt.ids, prompt.prefix);
}

// The cache is shaped by the key/value head count, the one its keys and values are stored with,
// not by the number of query heads.
auralis_status prepare_cache(FunAsrNanoSession& session, const FunAsrNanoModel& model, int32_t positions) {
    const DecoderHparams& d = model.hparams.decoder;
    return lm_run_kv_prepare(session.kv, model.devices.primary, positions, {d.n_kv_heads, d.head_dim, d.n_layers},
                             session.kv_type, kRunPrefix);
}

// Reads tensors that live in session.compute_ctx, so it has to run after the prefill is computed
// and before decode replaces that context.
void dump_prefill(const LmPrefillGraph& g) {
    if (!dump_enabled()) return;
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.inputs_embeds.with_audio", g.spliced, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
}

// Runs the whole prompt through the decoder once, which fills cache positions 0 to T - 1, and
// takes the first output token from the resulting logits.
auralis_status prefill(FunAsrNanoSession& session, const FunAsrNanoModel& model, const ClipPrompt& prompt,
                       int32_t& first_token) {
    const int32_t T = int32_t(prompt.ids.size());
    new_compute_ctx(&session, kRunPrefillContextBytes);  // a missing context is refused by the builder
    const LmPrefillGraph g =
        funasr_nano_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, prompt.T_audio,
                                  prompt.prefix, prompt.suffix(), session.flash, !dump_enabled());
    if (g.graph == nullptr || g.logits == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const std::string failure = "funasr_nano run: prefill graph allocation failed (T_prompt=" + std::to_string(T) +
                                ") — out of memory. Lower auralis_session_params.n_ctx or shorten the audio.";
    if (auto s = allocate_on_session(session, model, g.graph, kPrefillSite, failure.c_str()); s) return s;
    // Inputs can be written only now: the graph's tensors have no memory until the allocation
    // above has succeeded.
    upload_lm_prefill(g, prompt.ids, session.adaptor_out);
    if (auto s = compute_on_session(session, g.graph, "prefill", nullptr); s) return s;
    // Set only after a successful compute. With a 40-token prompt, positions 0 to 39 are filled
    // and the next token belongs at 40.
    session.kv.n_used = session.kv.n_valid = T;
    dump_prefill(g);
    // The prefill's logits are copied to the host and reduced there, whereas the step graph
    // carries its own argmax node.
    std::vector<float> logits;
    read_rows(g.logits, logits);
    first_token = argmax_vector(logits);
    return AURALIS_STATUS_OK;
}

// Builds and allocates a single-token graph once, then lets the runner reuse it for the tokens
// that follow.
auralis_status decode(FunAsrNanoSession& session, const FunAsrNanoModel& model, int32_t T, int32_t budget,
                      int32_t first_token, std::vector<int32_t>& tokens) {
    // One width serves the whole loop, so it is taken from the furthest position: a prompt of 40
    // and a budget of 100 ask for 140.
    const int32_t n_kv = lm_kv_positions(T + budget, session.kv.n_ctx);
    if (auto s = fresh_compute_context(&session, kRunPrefix, kRunStepContextBytes); s) return s;
    const LmSingleStepGraph g =
        funasr_nano_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, session.flash);
    if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate_on_session(session, model, g.graph, kStepSite,
                                     "funasr_nano step: decode graph allocation failed — out of memory. Lower "
                                     "auralis_session_params.n_ctx or shorten the audio.");
        s) {
        return s;
    }
    LmStepRunner runner(session, session.kv, g, "funasr_nano run: step graph compute failed");
    LmGreedyDecode loop;
    loop.eos_id = model.hparams.eos_id;
    loop.budget = budget;
    // The first token was chosen by the prefill but is not yet in the cache, so feeding it fills
    // position T.
    loop.position = T;
    loop.n_kv = n_kv;
    loop.tag = kRunPrefix;
    loop.truncated_detail =
        "decode reached the generation budget before end-of-stream; the transcript may be incomplete.";
    // Both callbacks hold references to locals of this function, which stay alive because the loop
    // finishes before the return.
    loop.step = [&runner](int32_t token, int32_t position, int32_t& next) { return runner(token, position, next); };
    loop.observer = [&g](int32_t step, int32_t, int32_t) {
        if (step == kGen8Step && dump_enabled()) dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
    };
    return lm_greedy_decode(session, first_token, loop, tokens);
}

void write_result(FunAsrNanoSession& session, const FunAsrNanoModel& model, std::vector<int32_t>& tokens,
                  int32_t n_samples) {
    // Drops the end token so it is not decoded into the text; a list cut off by the budget does
    // not end in one and stays whole.
    if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
    const std::string text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    session.text = text;
    session.raw_text = text;
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    auralis_segment segment{};
    segment.text = text;
    segment.start_ms = 0;
    // Widened before the multiplication: ten minutes at 16 kHz are 9,600,000 samples, and times
    // 1000 that no longer fits 32 bits. The division then gives 600,000 ms.
    segment.end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    session.segments.assign(1, segment);
}

auralis_status run_clip(FunAsrNanoSession& session, const FunAsrNanoModel& model, const float* samples,
                        int32_t n_samples, const auralis_run_params* params) {
    const int32_t limit = funasr_nano_context_limit(session, model);
    ClipPrompt prompt;
    // The audio tokens follow from the clip's length: the prompt is built and
    // a clip too long for the context refused before the front end reads it.
    prompt.T_audio = funasr_nano_clip_audio_tokens(model, n_samples);
    // A clip that yields no audio token skips the prompt, which lets run_frontend refuse it with
    // its own message.
    if (prompt.T_audio >= 1) {
        if (auto s = build_prompt(model, params, limit, prompt); s) return s;
    }
    int32_t T_lfr = 0;
    if (auto s = run_frontend(session, model, samples, n_samples, T_lfr); s) return s;
    session.encode_us = 0;
    // The encoder is given the same token count the prompt was laid out with, because the prefill
    // puts adaptor_out into exactly those positions.
    if (auto s = funasr_nano_encode(session, model, session.features, T_lfr, session.adaptor_out, prompt.T_audio,
                                    session.encode_us);
        s) {
        return s;
    }
    const int32_t T = int32_t(prompt.ids.size());
    // The duration-based budget is raised to the reserve, then cut to the room left. With a limit
    // of 2048 and a prompt of 1900, a budget of 400 becomes 148; a full context gives 0, not a
    // negative count.
    int32_t budget =
        std::max(generation_budget(prompt.T_audio, model.context_budget.ms_per_frame), kLmOutputReserveTokens);
    budget = std::max(std::min(budget, limit - T), 0);
    if (auto s = prepare_cache(session, model, lm_kv_positions(T + budget, limit)); s) return s;
    // decode_us spans the prefill, the step loop and the conversion to text, and is written only
    // when all of them succeed.
    const int64_t decode_start = ggml_time_us();
    int32_t first = 0;
    if (auto s = prefill(session, model, prompt, first); s) return s;
    std::vector<int32_t> tokens;
    if (auto s = decode(session, model, T, budget, first, tokens); s) return s;
    write_result(session, model, tokens, n_samples);
    session.decode_us = ggml_time_us() - decode_start;
    // The result is already stored here, so a status other than OK still leaves the text in the
    // session.
    return stop_status(session);
}

}  // namespace

auralis_status funasr_nano_run(auralis_session* base, const float* samples, int32_t n_samples,
                               const auralis_run_params* params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // These casts are not checked at run time: the caller must pass a session and a model of this
    // architecture.
    auto& session = *static_cast<FunAsrNanoSession*>(base);
    const auto& model = *static_cast<const FunAsrNanoModel*>(base->model);
    if (model.devices.backends.empty() || model.fbank == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // An abort requested beforehand returns ahead of reset_result, so the previous result is not
    // cleared.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    reset_result(&session);
    return run_clip(session, model, samples, n_samples, params);
}

}  // namespace auralis
