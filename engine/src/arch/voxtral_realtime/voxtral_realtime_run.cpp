/*
 * Takes one clip from samples to text. The clip is checked for length from its sample count alone,
 * padded with silence, turned into mel features, encoded to audio rows and decoded behind a prompt
 * of pad tokens. Intermediate results travel in the session, so the order is fixed: features
 * before the encoder, the encoder and the time conditioning before the prefill. Helpers for
 * padding, cache size, draft count and text stand in the inner namespace for use by other run
 * modes.
 */
#include "arch/voxtral_realtime/voxtral_realtime_run.h"

#include <ggml.h>

#include <algorithm>
#include <cstddef>

#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_time.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "family/audio_llm/audio_llm.h"
#include "runtime/clip_refusals.h"
#include "runtime/compute_pass.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

using namespace voxtral_realtime;

constexpr int32_t kRunSchedulerNodes = 16384;
constexpr int32_t kFirstCacheRows = 2048;
// The record must reach past the draft field to carry it.
constexpr uint64_t kDraftFieldEnd = offsetof(auralis_run_params, arch_option) + sizeof(int32_t);

auralis_status compute_features(Session& session, const Model& model, const float* samples, int32_t n_samples,
                                int32_t delay, int32_t& frames) {
    const int64_t start = ggml_time_us();
    const std::vector<float> padded = padded_signal(samples, n_samples, samples_per_token(model.hparams), delay);
    int32_t mels = 0;
    const auralis_status s =
        model.frontend->compute(padded.data(), padded.size(), session.mel, mels, frames, session.n_threads, 0);
    // Taken before the status is looked at, so the time is recorded for a failed front end too; it
    // includes the padding.
    session.frontend_us = ggml_time_us() - start;
    if (s != AURALIS_STATUS_OK) {
        engine_log(kLogError, "voxtral_realtime run: mel compute failed (%s)", status_text(s));
        return s;
    }
    // The encoder's inputs are laid out for its own bin count, so another count would misplace the
    // features.
    if (mels != model.hparams.encoder.num_mel_bins) {
        engine_log(kLogError, "voxtral_realtime run: mel bins %d != %d", mels, model.hparams.encoder.num_mel_bins);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (dump_enabled()) {
        const int64_t dims[2] = {mels, frames};
        dump_host_f32("enc.mel.in", session.mel.data(), int64_t(session.mel.size()), dims, 2, "frontend.mel");
    }
    return AURALIS_STATUS_OK;
}

// The samples padded_signal gives a clip of n_samples samples.
size_t padded_length(int32_t n_samples, int32_t samples_per_token, int32_t delay) {
    // A negative sample count is treated as an empty clip.
    const size_t spt = size_t(samples_per_token), n = size_t(std::max(n_samples, 0));
    // The clip is rounded up to whole tokens between the left and right padding. With 1280 samples
    // per token, 2000 samples become (2000 + 1279) / 1280 = 2 tokens, or 2560 samples.
    return size_t(kLeftPadTokens) * spt + (n + spt - 1) / spt * spt + size_t(delay + kRightPadExtraTokens) * spt;
}

// 17 after a line led by `op` naming clip `clip` (see refused_input) when
// n_audio audio tokens and the first output pass the decoder's position cap.
auralis_status check_position_cap(int32_t n_audio, const Model& model, const char* op, int32_t clip) {
    const int32_t cap = model.hparams.decoder.max_position_embeddings;
    // One position is added for the first output, in 64 bits so the sum cannot overflow. A cap of
    // 1000 accepts 999 audio tokens and refuses 1000.
    if (int64_t{n_audio} + 1 <= cap) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %d audio tokens need %lld positions, past the model's %d-token absolute position "
               "cap (dec_max_position, ~2.9 h). Shorten the audio; see auralis_capabilities.max_audio_ms.",
               op, refused_input(clip).c_str(), n_audio, static_cast<long long>(int64_t{n_audio} + 1), cap);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status check_positions(int32_t n_prompt, int32_t n_audio, const Model& model) {
    // Each prompt id is paired with an audio row and at least one row must be left to decode, so
    // equal counts are refused too.
    if (n_prompt >= n_audio) {
        engine_log(kLogError, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", n_prompt, n_audio);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return check_position_cap(n_audio, model, kRunPrefix, -1);
}

// The cache holds every position a verification pass writes: up to
// n_audio - 1 + K.
auralis_status prepare_cache(Session& session, const Model& model, int32_t n_audio, int32_t K) {
    const DecoderHparams& d = model.hparams.decoder;
    // At least one row is reserved beyond the audio, even for greedy decoding with K = 0. With
    // 2045 audio tokens and K = 4 the need is 2049 rows, which rounds up to 4096.
    const int32_t rows = decoder_cache_rows(n_audio + std::max(K, 1));
    if (ensure_lm_kv(session.kv, model.devices.primary, rows, d.n_kv_heads, d.head_dim, d.n_layers,
                     lm_kv_element_type(session.kv_type))) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError, "voxtral_realtime run: KV cache allocation failed — out of memory.");
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status decode_clip(Session& session, const Model& model, int32_t n_audio, int32_t delay, int32_t K, bool dump,
                           std::vector<int32_t>& output) {
    const std::vector<int32_t> prompt = pad_prompt(model, delay);
    if (auto s = check_positions(int32_t(prompt.size()), n_audio, model); s) return s;
    // Comes before the prefill, whose graph is built on the cache tensors.
    if (auto s = prepare_cache(session, model, n_audio, K); s) return s;
    const int64_t start = ggml_time_us();
    int32_t first = 0;
    if (auto s = prefill_pass(session, model, prompt, first); s) return s;
    // The prediction after the prompt is the first output token; decode_pass appends to it.
    output.assign(1, first);
    if (auto s = decode_pass(session, model, prompt, n_audio, K, output); s) return s;
    // Stops the clock before the dump pass, so debugging does not count as decode time.
    session.decode_us = ggml_time_us() - start;
    return dump ? dump_pass(session, model, prompt, output, n_audio) : AURALIS_STATUS_OK;
}

}  // namespace

namespace voxtral_realtime {

auralis_status check_clip_length(const Session& session, const Model& model, int32_t n_samples, int32_t delay,
                                 const char* op, int32_t clip) {
    // Works out the padded length without building the signal, so an overlong clip is refused
    // before any features are computed.
    const size_t padded = padded_length(n_samples, samples_per_token(model.hparams), delay);
    const int32_t frames = int32_t(model.frontend->output_frames(padded, 0));
    if (frames < 1) return AURALIS_STATUS_OK;  // the front end refuses the clip
    if (auto s = check_clip_encodable(session, model, frames, op, refused_input(clip).c_str()); s) return s;
    // The projector joins downsample_factor encoder frames into one audio token: with a factor of
    // 4, 400 frames give 100 tokens.
    return check_position_cap(encoder_frames(frames) / model.hparams.projector.downsample_factor, model, op, clip);
}

int32_t draft_count(const auralis_run_params* params) {
    // The size test must come before arch_option is read, because a caller's shorter record may
    // end ahead of that field. No record, a short one or a negative value means one draft; 0 is
    // kept and selects greedy decoding.
    if (params == nullptr || params->struct_size < kDraftFieldEnd || params->arch_option < 0) return 1;
    return std::min(params->arch_option, kMaxDraftTokens);
}

std::vector<float> padded_signal(const float* samples, int32_t n_samples, int32_t samples_per_token, int32_t delay) {
    // Everything starts as silence, so only the clip itself has to be copied in.
    std::vector<float> padded(padded_length(n_samples, samples_per_token, delay), 0.0f);
    const size_t left = size_t(kLeftPadTokens) * size_t(samples_per_token);
    std::copy(samples, samples + std::max(n_samples, 0), padded.begin() + std::ptrdiff_t(left));
    return padded;
}

std::vector<int32_t> pad_prompt(const Model& model, int32_t delay) {
    // One bos, then pads for the left padding and the delay: 32 left-pad tokens and a delay of 6
    // give 39 ids.
    std::vector<int32_t> prompt(size_t(1 + model.left_pad_tokens + delay), model.pad_id);
    prompt[0] = model.bos_id;
    return prompt;
}

int32_t decoder_cache_rows(int32_t need) {
    // Doubles in 64 bits, since going past 2^30 would overflow an int32; the result is cut to
    // INT32_MAX. A need of 3000 gives 4096, and 2048 or less gives 2048.
    int64_t rows = kFirstCacheRows;
    while (rows < need) rows *= 2;
    return int32_t(std::min<int64_t>(rows, INT32_MAX));
}

std::string tokens_to_text(const Model& model, const std::vector<int32_t>& ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids) {
        // Dropped before decoding, so that no marker text reaches the caller; raw_text is made
        // from the unfiltered ids.
        if (!model.vocabulary.is_control(id) && id != model.pad_id && id != model.eos_id) kept.push_back(id);
    }
    const std::string text = model.vocabulary.decode(kept.data(), int64_t(kept.size()));
    const char* white = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(white);
    // An empty or all-blank text has no first character to cut from.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

}  // namespace voxtral_realtime

auralis_status voxtral_realtime_run_offline(Session& session, const Model& model, const float* samples,
                                            int32_t n_samples, int32_t delay, bool dump, int32_t K, std::string& text) {
    if (model.frontend == nullptr) {
        engine_log(kLogError, "voxtral_realtime run: model has no MelFrontend");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (auto s = check_clip_length(session, model, n_samples, delay, kRunPrefix, -1); s) return s;
    int32_t frames = 0;
    if (auto s = compute_features(session, model, samples, n_samples, delay, frames); s) return s;
    // The encoder, prefill and decode passes all compute on this scheduler, so it must exist
    // before the first of them.
    if (session_scheduler(&session, model.devices.backends, kRunSchedulerNodes, kRunPrefix) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_start = ggml_time_us();
    int32_t n_audio = 0;
    if (auto s = encode_pass(session, model, frames, n_audio); s) return s;
    session.encode_us = ggml_time_us() - encode_start;
    // The decoder graphs take session.ada.scale_all as an input, so it has to match this delay
    // before decode_clip builds them.
    if (auto s = ada_scale(session, model, delay); s) return s;
    std::vector<int32_t> output;
    if (auto s = decode_clip(session, model, n_audio, delay, K, dump, output); s) return s;
    text = tokens_to_text(model, output);
    session.raw_text = model.vocabulary.decode(output.data(), int64_t(output.size()));
    return AURALIS_STATUS_OK;
}

auralis_status voxtral_realtime_run(auralis_session* base, const float* samples, int32_t n_samples,
                                    const auralis_run_params* params) {
    if (base == nullptr || samples == nullptr || n_samples <= 0 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<Session*>(base);
    const auto& model = *static_cast<const Model*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // A stop requested beforehand is honoured before any work begins.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    std::string text;
    const auralis_status status = voxtral_realtime_run_offline(session, model, samples, n_samples, kOfflineDelay,
                                                               dump_enabled(), draft_count(params), text);
    // The text, the segment and the valid flag are set only on success, though the session's
    // buffers may have changed by then.
    if (status != AURALIS_STATUS_OK) return status;
    session.text = text;
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    auralis_segment segment;
    segment.text = text;
    // Measured on the caller's samples, not the padded signal: 40000 samples at 16 kHz end at 2500
    // ms. The 64-bit product matters, as an int32 would overflow after about 134 seconds at that
    // rate.
    segment.end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    session.segments.push_back(segment);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
