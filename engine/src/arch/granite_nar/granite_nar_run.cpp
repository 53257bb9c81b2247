/*
 * Turns one clip of samples into text, ordering the checks so that a refusal costs as little as
 * possible. The audio length is tested from the sample count alone, then come the features, the
 * encoder with its draft, the projector, and the text pass that refines the draft. Each stage
 * leaves its output in the session for the next, so the order is fixed. An empty draft ends the
 * run early as a success with empty text. The result fields are written only on the two successful
 * exits.
 */
#include "arch/granite_nar/granite_nar_run.h"

#include <ggml.h>

#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar_model.h"
#include "arch/granite_nar/granite_nar_passes.h"
#include "arch/granite_nar/granite_nar_text_graph.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/granite_conformer/granite_mel_stack.h"
#include "runtime/status_texts.h"

namespace auralis::granite_nar {

namespace {

constexpr const char* kRunLogPrefix = "granite_nar run";

void finish_result(GraniteNarSession& session, const GraniteNarHparams& hp, int32_t n_samples, std::string text) {
    auralis_segment segment;
    segment.text = text;
    // Widened before the product, which would overflow 32 bits beyond 2,147,483 samples. 56,000
    // samples at 16,000 Hz end at 3500 ms; a rate below 1 gives 0 and avoids the division.
    segment.end_ms = hp.fe_sample_rate < 1 ? 0 : int64_t(n_samples) * 1000 / hp.fe_sample_rate;
    // The copy into raw_text has to come before the move that empties `text`.
    session.raw_text = text;
    session.text = std::move(text);
    session.segments.assign(1, segment);
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
}

auralis_status stack_features(GraniteNarSession& session, const GraniteNarModel& model, const float* samples,
                              int32_t n_samples) {
    const int64_t start = ggml_time_us();
    const auralis_status s = granite_mel_stack(*model.frontend, samples, n_samples, session.n_threads, kLogPrefix,
                                               session.features, session.stacked_frames);
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: mel/stack failed (%s)", kRunLogPrefix, status_text(s));
        return s;
    }
    // Set only on success; after a failure the field keeps its earlier value.
    session.frontend_us = ggml_time_us() - start;
    if (dump_enabled()) {
        const int64_t dims[2] = {session.stacked_frames, model.hparams.enc_input_dim};
        dump_host_f32("enc.mel.in", session.features.data(), int64_t(session.features.size()), dims, 2, "encoder");
    }
    return AURALIS_STATUS_OK;
}

// The sequence limit: the session's context when it is below the model's.
int32_t context_limit(const GraniteNarSession& session, const GraniteNarHparams& hp) {
    // A session context of 0 or less sets no limit of its own. With a model limit of 4096, a
    // session value of 2048 gives 2048 and one of 8192 gives 4096.
    return session.n_ctx > 0 && session.n_ctx < hp.dec_max_pos ? session.n_ctx : hp.dec_max_pos;
}

// 17 before the front end when the clip's audio embeddings alone overfill
// the context, whatever text the encoder drafts.
auralis_status check_audio_fits(const GraniteNarSession& session, const GraniteNarModel& model, int32_t n_samples) {
    const GraniteNarHparams& hp = model.hparams;
    const int32_t limit = context_limit(session, hp);
    // Uses the same formula as granite_nar_project, on a frame count predicted from the samples,
    // so no features have to be computed. The text slots are not known yet; check_context counts
    // them later.
    const int32_t n_audio = granite_nar_audio_embeddings(hp, granite_stacked_frames(*model.frontend, n_samples));
    if (n_audio <= limit) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: input too long — %d audio tokens exceed the %d-token context. Shorten audio or see "
               "auralis_capabilities.max_audio_ms.",
               kRunLogPrefix, n_audio, limit);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

// 21 when the clip is too short to give the text pass one audio embedding.
auralis_status check_audio_present(const GraniteNarSession& session, const GraniteNarHparams& hp) {
    // With a downsampling rate of 5, a clip of 4 stacked frames gives 4 / 5 = 0 embeddings and
    // ends here.
    if (session.n_audio >= 1) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: input too short — %d stacked frames give no audio embedding (%d needed for one); pass a longer "
               "clip",
               kRunLogPrefix, session.stacked_frames, hp.prj_downsample_rate);
    return AURALIS_STATUS_INPUT_TOO_SHORT;
}

auralis_status check_context(const GraniteNarSession& session, const GraniteNarHparams& hp, int32_t n_slots) {
    const int32_t limit = context_limit(session, hp);
    // Filling the context exactly is allowed: under a limit of 4096, 4000 audio embeddings leave
    // room for 96 slots but not 97.
    if (int64_t(session.n_audio) + n_slots <= limit) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio or see "
               "auralis_capabilities.max_audio_ms.",
               kRunLogPrefix, session.n_audio, n_slots, limit);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

// Works in place, so it must run once per projection; a second call would divide again. A
// multiplier of 12 turns 6.0 into 0.5, and one of 0 or less leaves the values alone.
void unscale_embeddings(GraniteNarSession& session, float multiplier) {
    if (multiplier <= 0.0f) return;
    const float inverse = 1.0f / multiplier;
    for (float& value : session.audio_embeddings) value *= inverse;
}

}  // namespace

auralis_status granite_nar_run(auralis_session* base, const float* samples, int32_t n_samples,
                               const auralis_run_params*) {
    if (base == nullptr || samples == nullptr || n_samples <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    dump_init();
    // The casts are unchecked and rely on the session and its model coming from this
    // architecture's own hooks.
    auto& session = *static_cast<GraniteNarSession*>(base);
    const auto& model = *static_cast<const GraniteNarModel*>(base->model);
    // Has to precede check_audio_fits, which dereferences the front end.
    if (model.frontend == nullptr) {
        engine_log(kLogError, "%s: model has no MelFrontend", kRunLogPrefix);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const GraniteNarHparams& hp = model.hparams;
    if (auto s = check_audio_fits(session, model, n_samples); s) return s;
    if (auto s = stack_features(session, model, samples, n_samples); s) return s;
    // An abort request is looked for before each of the three device passes.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    std::vector<int32_t> hypothesis;
    if (auto s = granite_nar_encode(session, model, hypothesis); s) return s;
    // Skips the projector and with it the too-short check, so a clip too short for one embedding
    // still succeeds when its draft is empty.
    if (hypothesis.empty()) {
        finish_result(session, hp, n_samples, {});
        return AURALIS_STATUS_OK;
    }
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (auto s = granite_nar_project(session, model); s) return s;
    // Must follow the projector, which sets n_audio; earlier it would test the count of the
    // previous clip.
    if (auto s = check_audio_present(session, hp); s) return s;
    std::vector<int32_t> slots;
    granite_nar_draft_slots(hypothesis, hp.dec_eos_id, slots);
    if (auto s = check_context(session, hp, int32_t(slots.size())); s) return s;
    unscale_embeddings(session, hp.dec_embedding_multiplier);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    std::vector<int32_t> tokens;
    if (auto s = granite_nar_refine(session, model, slots, tokens); s) return s;
    finish_result(session, hp, n_samples, model.vocabulary.decode(tokens.data(), int64_t(tokens.size())));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite_nar
