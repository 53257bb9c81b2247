/*
 * Drives one clip from samples to a finished session result. The prompt is built first, from a
 * size computed out of the sample count, so an oversized clip fails before any costly stage. Then
 * come the mel features, encoder, projector and decoder, each leaving its output in the session or
 * a local buffer for the next. Abort requests are polled between stages, and any failing status
 * ends the run at once, before a result is written.
 */
#include "arch/granite_speech/granite_speech_run.h"

#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_clip_decoder.h"
#include "arch/granite_speech/granite_speech_encode.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_prompt.h"
#include "arch/granite_speech/granite_speech_result.h"
#include "arch/granite_speech/granite_speech_run_rules.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/granite_conformer/granite_mel_stack.h"
#include "runtime/repetition_guard.h"
#include "runtime/status_texts.h"

namespace auralis::granite {

namespace {

constexpr const char* kRunLogOp = "granite run";

auralis_status stack_frames(GraniteSession& session, const GraniteModel& model, const float* samples, int32_t n_samples,
                            int32_t& frames) {
    const int64_t start = ggml_time_us();
    const auralis_status s =
        granite_mel_stack(*model.frontend, samples, n_samples, session.n_threads, kRunLogOp, session.features, frames);
    // Taken before the status test, so the time is recorded for a failed front end too.
    session.frontend_us = ggml_time_us() - start;
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: mel/stack failed (%s)", kRunLogOp, status_text(s));
        return s;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {frames, model.hparams.encoder.input_dim};
        dump_host_f32("enc.mel.in", session.features.data(), int64_t(session.features.size()), dims, 2, "encoder");
    }
    return AURALIS_STATUS_OK;
}

auralis_status embed_audio(GraniteSession& session, const GraniteModel& model, int32_t frames) {
    std::vector<float> encoded;
    // The encoder and the projector are both handed this counter, so it has to start from zero for
    // each run.
    session.encode_us = 0;
    if (auto s = run_encoder(session, model, session.features, frames, kRunLogOp, encoded, session.encode_us); s) {
        return s;
    }
    // Polled here so that a cancelled run does not pay for the projector.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    return run_projector(session, model, encoded, frames, kRunLogOp, session.audio_embeddings, session.n_audio,
                         session.encode_us);
}

void finish(GraniteSession& session, const GraniteModel& model, const auralis_run_params* params,
            std::vector<int32_t>& tokens, int32_t n_samples) {
    // The end token is a stop signal and not part of the text; at most one is removed.
    if (!tokens.empty() && tokens.back() == model.vocabulary.eos_id) tokens.pop_back();
    const std::string decoded = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    const char* prefix = params != nullptr ? params->prefix : nullptr;
    // Widened before multiplying, as int32 would overflow beyond 2,147,483 samples. At 16000 Hz,
    // 32000 samples give 2000 ms.
    const int64_t duration_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    granite_finish_result(model, params, granite_continuation(decoded, prefix), duration_ms, session);
    // Has to follow granite_finish_result, which sets raw_text to the continuation alone. With
    // prefix "Hello" and decoded " world", text is "world" and raw_text is "Hello world".
    if (prefix != nullptr) session.raw_text = std::string(prefix) + decoded;
    session.valid = true;
}

auralis_status run_clip(GraniteSession& session, const GraniteModel& model, const float* samples, int32_t n_samples,
                        const auralis_run_params* params) {
    // One limit serves the keyword budget, the fit check and the decode, so the three agree on the
    // room available.
    const int32_t limit = granite_context_limit(session, model);
    GranitePrompt prompt;
    // The audio embeddings follow from the clip's length: the prompt is built
    // and a clip too long for the context refused before the front end reads
    // it.
    const int32_t n_audio = granite_audio_embeddings(model, n_samples);
    if (n_audio > 0) {
        // Keywords get what the audio and the reserve leave: with a limit of 4096 and 300
        // embeddings, 4096 − 300 − 320 = 3476 tokens.
        if (auto s = granite_build_prompt(model, params, limit - n_audio - kKeywordReserve, prompt); s) return s;
        if (auto s = granite_check_clip_fits(prompt, n_audio, limit, kRunLogOp); s) return s;
    }
    int32_t frames = 0;
    if (auto s = stack_frames(session, model, samples, n_samples, frames); s) return s;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (auto s = embed_audio(session, model, frames); s) return s;
    std::vector<int32_t> tokens;
    if (auto s = granite_decode_clip(session, model, prompt, params, limit, tokens); s) return s;
    finish(session, model, params, tokens, n_samples);
    // The result is already stored at this point, so a run cut short returns its status and still
    // keeps the partial text.
    return stop_status(session);
}

}  // namespace

auralis_status granite_run(auralis_session* base, const float* samples, int32_t n_samples,
                           const auralis_run_params* params) {
    if (base == nullptr || base->model == nullptr || samples == nullptr || n_samples < 1) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The casts are unchecked and hold only for a session and model of this architecture.
    auto& session = *static_cast<GraniteSession*>(base);
    const auto& model = *static_cast<const GraniteModel*>(base->model);
    dump_init();
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Tested here because both the embedding count and the front end dereference it without a
    // check.
    if (model.frontend == nullptr) {
        engine_log(kLogError, "%s: model has no MelFrontend", kRunLogOp);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return run_clip(session, model, samples, n_samples, params);
}

}  // namespace auralis::granite
