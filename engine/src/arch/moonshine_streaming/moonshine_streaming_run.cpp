/*
 * Runs one whole clip through the model and holds the greedy decode loop that streaming shares. A
 * clip passes padding, a length check, the encoder, the adapter and the cross cache before any
 * token is decoded, and each stage takes the frame count T that the encoder reported. The loop
 * knows the model through a step callback, so budget, repetition and abort handling stay apart
 * from the decoder graph. The session carries the result, the timings and the truncated and
 * repetition flags, from which the run derives its final status.
 */
#include "arch/moonshine_streaming/moonshine_streaming_run.h"

#include <algorithm>
#include <cstdio>

#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"
#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/repetition_guard.h"

namespace auralis {

namespace {

constexpr const char* kRunPrefix = "moonshine_streaming run";
// The decode dumps the raw logits of this position.
constexpr int32_t kDumpedGenerationPosition = 20;

// The last id may start a repeating block; true after it has been cut.
bool stopped_repeating(std::vector<int32_t>& ids, int32_t level) {
    // Runs after every appended token with the per-step setting; the check at the budget stop uses
    // another one. A block of 0 or less means that no repetition was found.
    const int32_t block = find_repetition(ids.data(), int32_t(ids.size()), kRepetitionPerStep);
    if (block <= 0) return false;
    ids.resize(size_t(trim_repeats(ids.data(), int32_t(ids.size()), block)));
    engine_log(level,
               "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
               "kept). The transcript may be incomplete.",
               kRunPrefix, block, int(ids.size()));
    return true;
}

// Reports a decode that ran out of budget, then cuts a repeating tail if the guard is on. The
// first line therefore counts the tokens before the cut, and the second one tells how many were
// dropped.
void stopped_at_budget(std::vector<int32_t>& ids, const MoonshineStreamingHparams& hp, int32_t budget, int32_t level) {
    // The budget equals the position count when the clamp took effect or no estimate could be
    // made; the log line then names the position cap as the limit.
    const bool at_cap = hp.dec_max_position_embeddings > 0 && budget == hp.dec_max_position_embeddings;
    engine_log(level,
               "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
               "transcript may be incomplete. See auralis_capabilities.max_audio_ms.",
               int(ids.size()), at_cap ? "position cap" : "generation budget", budget);
    if (!repetition_guard_enabled()) return;
    const int32_t block = find_repetition(ids.data(), int32_t(ids.size()), kRepetitionBudgetStop);
    if (block <= 0) return;
    const int32_t kept = trim_repeats(ids.data(), int32_t(ids.size()), block);
    engine_log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", kRunPrefix,
               int(ids.size()) - kept, block);
    ids.resize(size_t(kept));
}

}  // namespace

// Four frame_len pieces make one encoder frame, so 4 * frame_len * T is the audio in samples, and
// 13 / 32000 is 6.5 tokens per 16000 samples. With frame_len 80 and T = 50 that is 16000 samples,
// 6 tokens after rounding down, and a budget of 30. The product is formed in 64 bits because it
// can exceed 32 bits on long audio.
int32_t moonshine_streaming_budget(const MoonshineStreamingHparams& hp, int32_t T) {
    const int32_t L = hp.dec_max_position_embeddings;
    if (hp.frame_len < 1 || T < 1) return L;
    int32_t budget = int32_t(int64_t(4) * hp.frame_len * T * 13 / 32000 + 24);
    // A value that left the int32 range in the cast may come out negative; the position count then
    // serves as the budget.
    if (budget <= 0) budget = L;
    if (L > 0) budget = std::min(budget, L);
    return budget;
}

// Token i of the output is produced by the step at position i, counted from 0. A failing step
// returns its status at once and leaves the ids gathered so far in `ids`, which the caller must
// then not store.
auralis_status moonshine_streaming_greedy(auralis_session& session, const MoonshineStreamingHparams& hp, int32_t budget,
                                          bool dump_first, bool quiet, const MoonshineStreamingStep& step,
                                          std::vector<int32_t>& ids) {
    ids.clear();
    const int32_t level = quiet ? kLogDebug : kLogWarning;
    const bool guard = repetition_guard_enabled();
    int32_t token = 0;
    if (auto s = step(hp.decoder_start_token_id, 0, dump_first, nullptr, token); s) return s;
    for (int32_t position = 1; token != hp.eos_token_id; ++position) {
        // The loop condition has already ruled out eos here. After this push ids holds exactly
        // `position` tokens, which is what makes the budget test below a test of the output
        // length.
        ids.push_back(token);
        if (guard && stopped_repeating(ids, level)) {
            session.truncated = session.repetition = true;
            return AURALIS_STATUS_OK;
        }
        // Tested before the next step, so the decoder is not fed a position at or past the budget.
        // With a budget of 30 the steps run at positions 0 to 29 and 30 tokens are kept.
        if (position >= budget) {
            session.truncated = true;
            stopped_at_budget(ids, hp, budget, level);
            return AURALIS_STATUS_OK;
        }
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        char name[48];
        std::snprintf(name, sizeof(name), "dec.logits_raw.gen%d", kDumpedGenerationPosition);
        const bool named = position == kDumpedGenerationPosition;
        // The input token is passed by value, so the same variable can receive the next one.
        if (auto s = step(token, position, false, named ? name : nullptr, token); s) return s;
    }
    return AURALIS_STATUS_OK;
}

// Tokens and segments are appended, so the caller has to clear the old result first.
void moonshine_streaming_store_result(auralis_session& session, const Tokenizer& vocabulary,
                                      const std::vector<int32_t>& ids, bool token_records) {
    // Returning here leaves `valid` as it was, which is false after a clear: a decode that yields
    // eos at once gives no valid result.
    if (ids.empty()) return;
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.raw_text = vocabulary.decode(ids.data(), int64_t(ids.size()));
    session.text =
        !session.raw_text.empty() && session.raw_text[0] == ' ' ? session.raw_text.substr(1) : session.raw_text;
    for (int32_t id : token_records ? ids : std::vector<int32_t>{}) {
        auralis_token token;
        token.id = id;
        token.text = vocabulary.decode(&id, 1);
        token.word = -1;  // the result has no words
        session.tokens.push_back(std::move(token));
    }
    auralis_segment segment;
    segment.text = session.text;
    segment.n_tokens = token_records ? int32_t(ids.size()) : 0;
    session.segments.push_back(std::move(segment));
    session.valid = true;
}

// Needs a cross cache already filled for T frames. The decode time is added to the session's total
// rather than assigned, because a stream decodes many times.
auralis_status moonshine_streaming_decode(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                          int32_t T, const auralis_run_params* /*params: not read*/, bool dump_first,
                                          bool quiet) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (T < 1 || !session.kv.cross_ready) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    const int64_t start = ggml_time_us();
    // Flags of an earlier decode must not survive into this one; a stream that is full sets
    // truncated again afterwards.
    session.truncated = session.repetition = false;
    MoonshineStreamingStepState state{session, model, T, dump_first};
    // Adapts the decoder step to the loop's callback. The step leaves its choice in state.token,
    // which is copied out only on success. The state lives for the whole decode and is captured by
    // reference.
    const MoonshineStreamingStep step = [&](int32_t token, int32_t n_past, bool dump, const char* dump_name,
                                            int32_t& next) {
        if (auto s = moonshine_streaming_decoder_step(state, 1, n_past, token, dump, dump_name); s) return s;
        next = state.token;
        return AURALIS_STATUS_OK;
    };
    std::vector<int32_t> ids;
    const auralis_status status = moonshine_streaming_greedy(
        session, model.hparams, moonshine_streaming_budget(model.hparams, T), dump_first, quiet, step, ids);
    session.decode_us += ggml_time_us() - start;
    if (status != AURALIS_STATUS_OK) return status;
    moonshine_streaming_store_result(session, model.vocabulary, ids);
    return AURALIS_STATUS_OK;
}

// The timings start from zero for each clip. Abort is checked between the costly stages, so a
// cancelled run ends at the next boundary with no result stored.
auralis_status moonshine_streaming_run_clip(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                            const float* samples, int32_t n, const auralis_run_params* params) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    session.frontend_us = session.encode_us = session.decode_us = 0;
    const MoonshineStreamingHparams& hp = model.hparams;
    const std::vector<float> padded = pad_to_frame_multiple(samples, n, hp.frame_len);
    const int32_t frames = moonshine_streaming_encoder_frames(hp, int64_t(padded.size()));
    // Checked before encoding, so an overlong clip costs no compute. The adapter's position table
    // has one row per allowed frame, so a frame beyond the limit would have no embedding.
    if (frames > hp.dec_max_position_embeddings) {
        engine_log(kLogError,
                   "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit "
                   "(%.1f s). Shorten the audio or stream it. See auralis_capabilities.max_audio_ms.",
                   frames, hp.dec_max_position_embeddings, double(model.caps.max_audio_ms) / 1000.0);
        return AURALIS_STATUS_INPUT_TOO_LONG;
    }
    std::vector<float> encoded;
    int32_t T = 0;
    if (auto s = moonshine_streaming_encode(session, model, padded.data(), int32_t(padded.size()), true, encoded, T);
        s) {
        return s;
    }
    if (T < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    std::vector<float> adapted;
    if (auto s = moonshine_streaming_adapter(session, model, encoded.data(), T, 0, true, adapted); s) return s;
    // The cache has to be sized for T before the cross part is written, and the decode refuses a
    // cache whose cross part is not ready.
    if (auto s = moonshine_streaming_ensure_kv(session, model, T); s) return s;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (auto s = moonshine_streaming_cross_fill(session, model, adapted, T); s) return s;
    return moonshine_streaming_decode(session, model, T, params, true, false);
}

auralis_status moonshine_streaming_run(auralis_session* base, const float* samples, int32_t n,
                                       const auralis_run_params* params) {
    if (base == nullptr || samples == nullptr || n <= 0 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The downcasts rely on this hook being called with sessions and models of this architecture.
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    const auto& model = *static_cast<const MoonshineStreamingModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Cleared after the argument checks, so a refused call keeps the previous result.
    reset_result(&session);
    if (auto s = moonshine_streaming_run_clip(session, model, samples, n, params); s) return s;
    return stop_status(session);
}

}  // namespace auralis
