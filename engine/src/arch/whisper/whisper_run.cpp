/*
 * Transcribes one clip from PCM samples to text, or a list of clips one after another. whisper_run
 * computes the features of the whole clip once into session.mel, fills a Run through decoder_setup
 * and then prompt_setup, and lets windows() walk over the frames. Each window is encoded, given a
 * prompt, decoded at one or more temperatures and cut into segments, and the frames the cut
 * consumed decide where the next window starts. Run carries tokens, prompt history and the random
 * generator from window to window. An abort inside the loop still fills the session with the
 * windows finished so far.
 */
#include "arch/whisper/whisper_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "arch/whisper/whisper_attempt.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_language_detect.h"
#include "arch/whisper/whisper_mel_layout.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_segments.h"
#include "arch/whisper/whisper_temperatures.h"
#include "arch/whisper/whisper_text.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "runtime/records.h"
#include "runtime/run_path.h"

namespace auralis::whisper {

namespace {

// One feature frame stands for 10 ms, so a window at seek 3000 starts at 30000 ms.
constexpr int64_t kMsPerFrame = 10;
// A window whose last attempt ran at this temperature or above turns conditioning off for the next
// window: 0.4 leaves it on, 0.5 does not.
constexpr float kConditioningTemperature = 0.5f;

// The features of the clip, frame-major in session.mel; the frame count.
auralis_status front_end(WhisperSession& s, const WhisperModel& model, const float* pcm, int32_t n_samples,
                         int32_t window_samples, int32_t window_frames, int32_t* n_frames) {
    const int64_t start = ggml_time_us();
    if (!model.frontend) {
        engine_log(kLogError, "whisper run: model has no MelFrontend (load skipped?)");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // A clip that fits in one window is padded with silence to exactly one window, which must then
    // give window_frames frames. A longer clip goes in as it is, and windows() pads its last block
    // of features instead.
    const bool short_form = n_samples <= window_samples;
    std::vector<float> padded;
    if (short_form) {
        padded.assign(size_t(window_samples), 0.0f);
        std::memcpy(padded.data(), pcm, size_t(n_samples) * sizeof(float));
    }
    const float* samples = short_form ? padded.data() : pcm;
    const size_t count = short_form ? padded.size() : size_t(n_samples);
    std::vector<float> features;
    int32_t bands = 0, frames = 0;
    if (auto st = model.frontend->compute(samples, count, features, bands, frames, s.n_threads, 0); st) {
        engine_log(kLogError, "whisper run: MelFrontend::compute failed (%d)", int(st));
        return st;
    }
    const int32_t expected = model.hparams.enc_num_mel_bins;
    // windows() steps through session.mel by enc_num_mel_bins values per frame, so another band
    // count would shift every frame after the first.
    if (bands != expected) {
        engine_log(kLogError, "whisper run: mel n_mels %d != expected %d", bands, expected);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (short_form && frames != window_frames) {
        engine_log(kLogError, "whisper run: short-form mel has %d frames, expected %d", frames, window_frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // With the bands of a frame side by side, windows() can copy any run of frames as one
    // contiguous block.
    frame_major(features, bands, frames, s.mel);
    s.frontend_us = ggml_time_us() - start;
    // With no frames the window loop would never run and the call would report success with an
    // empty transcript.
    if (frames < 1) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    *n_frames = frames;
    return AURALIS_STATUS_OK;
}

// What a run holds from its start to its end.
struct Run {
    // The session, model and parameters are references and must outlive the Run.
    WhisperSession& s;
    const WhisperModel& model;
    const auralis_run_params& params;
    // A copy of the struct, but its pointers, such as initial_prompt and prompt_tokens, still
    // refer to the caller's memory during setup.
    auralis_whisper_run_ext ext{};
    bool want_ts = false;
    bool multilingual = false;
    // Task and language stay -1, meaning no token, unless the model is multilingual.
    int32_t task = -1;
    int32_t language = -1;
    int32_t eot = kDefaultEot;
    int32_t startofprev = -1;
    int32_t budget = 0;
    TimestampIds ids;
    std::mt19937 generator;
    std::vector<int32_t> prefix, later_prompt, first_prompt;
    // Token lists of earlier segments, one list per segment, from which decoder_prompt can draw
    // previous text.
    std::vector<std::vector<int32_t>> history;
    // The first list keeps timestamp ids for the raw text; the second has just the text ids for
    // the transcript.
    std::vector<int32_t> run_tokens, run_text_tokens;
    int64_t first_encoder_done_us = 0;

    // The first `count` tokens of a window; the next window starts after
    // them and decodes the rest again.
    void keep_window_tokens(const std::vector<int32_t>& tokens, size_t count) {
        // The count must not exceed the list's size. With 40 tokens and a count of 25, the first
        // 25 are kept and the last 15 are dropped.
        run_tokens.insert(run_tokens.end(), tokens.begin(), tokens.begin() + std::ptrdiff_t(count));
        for (size_t i = 0; i < count; ++i) {
            if (is_text_token(ids, tokens[i])) run_text_tokens.push_back(tokens[i]);
        }
    }

    // Used both when an abort is seen before a window and when decoding reports one. Tokens of the
    // interrupted window have not been added yet, so the result ends with the last finished
    // window.
    auralis_status abort_with_result() {
        s.aborted = true;
        whisper_finish_result(s, model.vocabulary, run_text_tokens, run_tokens, ids.timestamp_begin, want_ts,
                              first_encoder_done_us);
        return AURALIS_STATUS_ABORTED;
    }
};

// Settles what follows from the parameters and the model alone. It must run before prompt_setup,
// which reads ext and eot, and before windows(), which needs the token ids set at the end.
auralis_status decoder_setup(Run& r) {
    const WhisperHparams& hp = r.model.hparams;
    if (r.params.timestamps == AURALIS_TIMESTAMPS_WORD) return AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS;
    const bool has_prefix = r.params.prefix != nullptr && r.params.prefix[0] != '\0';
    // AUTO gives segment timestamps unless the caller supplies a transcript prefix; an explicit
    // SEGMENT keeps them even with a prefix.
    r.want_ts = r.params.timestamps == AURALIS_TIMESTAMPS_SEGMENT ||
                (r.params.timestamps == AURALIS_TIMESTAMPS_AUTO && !has_prefix);
    r.multilingual = r.model.caps.lang_detect;
    // A multilingual model needs a task token in its prompt, so a missing id is an error of the
    // model file. Other models take no task token and can only transcribe.
    if (r.multilingual) {
        r.task = r.params.task == AURALIS_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        if (r.task < 0) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    } else if (r.params.task == AURALIS_TASK_TRANSLATE) {
        engine_log(kLogError, "whisper run: this model does not support translate (non-multilingual variant)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (auto st = whisper_language_token(r.model, r.params.language, &r.language); st) return st;
    reset_result(&r.s);
    // The cast below relies on this check of the tag and size. A null extension leaves the
    // defaults in force.
    if (auto st = check_struct_ext(r.params.extension, AURALIS_TAG_WHRN, 80); st) return st;
    r.ext = default_whisper_run_ext();
    if (r.params.extension != nullptr) r.ext = *static_cast<const auralis_whisper_run_ext*>(r.params.extension);
    // Seed 0 asks for a fresh random seed, so sampled runs can differ; any other value starts the
    // generator from the same state each time.
    r.generator.seed(r.ext.seed != 0 ? r.ext.seed : std::random_device{}());
    r.eot = whisper_eot(r.model);
    // Timestamp ids begin right after the no-timestamps id: if that is 50363, time 0.00 is 50364.
    r.ids = {hp.no_timestamps_token_id, hp.no_timestamps_token_id + 1, hp.dec_vocab_size, r.eot};
    return AURALIS_STATUS_OK;
}

// Builds the caller prompts and the prefix before any window is decoded, so bad prompt input fails
// before the first encoder pass.
auralis_status prompt_setup(Run& r) {
    const auralis_whisper_run_ext& e = r.ext;
    if (e.prompt_condition == AURALIS_WHISPER_PROMPT_ALL_SEGMENTS && !e.condition_on_prev_tokens) {
        engine_log(kLogError,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    r.startofprev = startofprev_id(r.model);
    const bool ext_prompt = (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) ||
                            (e.initial_prompt != nullptr && e.initial_prompt[0] != '\0');
    // Previous text has to be introduced by the start-of-previous-text token, so a model without
    // it cannot take an extension prompt or condition on earlier windows.
    if (r.startofprev < 0 && (ext_prompt || e.condition_on_prev_tokens)) {
        engine_log(kLogError,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                   "unavailable");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    r.budget = prompt_budget(r.model, e.max_context_tokens);
    std::vector<int32_t> extension;
    if (auto st = extension_prompt(r.model, e, r.startofprev, r.eot, extension); st) return st;
    if (auto st = whisper_prefix_tokens(r.model, r.params.prefix, r.prefix); st) return st;
    // The prefix is given rather than decoded, so it is placed at the front of the raw text here.
    r.run_tokens = r.prefix;
    if (auto st = whisper_prompt_tokens(r.params, r.startofprev, r.model, r.eot, extension, r.budget, r.later_prompt);
        st) {
        return st;
    }
    // Without a prefix both prompts are the same. With one, the first window must hold it too, so
    // its prompt is built again for a smaller budget: 223 with a prefix of 20 ids leaves 203.
    r.first_prompt = r.later_prompt;
    if (!r.prefix.empty()) {
        const int32_t first_budget = r.budget - int32_t(r.prefix.size());
        if (auto st =
                whisper_prompt_tokens(r.params, r.startofprev, r.model, r.eot, extension, first_budget, r.first_prompt);
            st) {
            return st;
        }
    }
    // With FIRST_SEGMENT the prompt enters the history as if it were an earlier segment, ahead of
    // everything the windows add.
    if (e.prompt_condition == AURALIS_WHISPER_PROMPT_FIRST_SEGMENT && !r.first_prompt.empty()) {
        r.history.push_back(r.first_prompt);
    }
    return AURALIS_STATUS_OK;
}

// The first window's language, when the model must detect it.
auralis_status detect_language(Run& r, int32_t T_enc) {
    WhisperSession& s = r.s;
    // The detector works on host memory, so the encoder output is first copied from the backend,
    // width times length floats. It fills both the token id for later prompts and the session's
    // language.
    s.enc_out_host.resize(size_t(s.enc_out_width) * size_t(s.enc_out_len));
    ggml_backend_tensor_get(s.enc_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    return detect_window_language(s, r.model, s.enc_out_host, T_enc, &r.language, &s.language);
}

// No language token after the first window: a clip whose features are not
// finite (samples far outside -1 .. 1) is the caller's fault; otherwise the
// file's (no language table, or weights that score no language).
auralis_status unresolved_language(const WhisperSession& s) {
    if (std::all_of(s.mel.begin(), s.mel.end(), [](float v) { return std::isfinite(v); })) {
        engine_log(kLogError, "whisper run: could not resolve a decoder language token");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    engine_log(kLogError,
               "whisper run: could not detect the language of a clip whose log-mel features are not finite; pass "
               "samples from -1 to 1 or set auralis_run_params.language");
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

// What is left of a window's attempts: the last one run, accepted or not, with its temperature.
// When skipped is set, windows() throws its tokens away as silence.
struct WindowOutcome {
    Attempt kept;
    bool skipped = false;
    float temperature = 0.0f;
};

// Runs the fallback temperatures in order and stops at the first attempt that is judged silent or
// good enough. If none is, the last attempt stands and the status is still OK, so a hard window
// does not fail the run.
auralis_status decode_window(Run& r, const std::vector<int32_t>& prompt, int32_t sot_index, int32_t T_enc,
                             bool first_window, WindowOutcome& out) {
    AttemptSetup setup;
    setup.prompt = &prompt;
    setup.sot_index = sot_index;
    setup.T_enc = T_enc;
    setup.want_ts = r.want_ts;
    setup.max_initial = max_initial_index(r.ext.max_initial_timestamp);
    setup.ids = r.ids;
    // In the Whisper vocabulary the no-speech token sits directly before the no-timestamps token.
    setup.no_speech_id = r.model.hparams.no_timestamps_token_id - 1;
    float no_speech = 0.0f;
    const std::vector<float> list = fallback_temperatures(r.ext);
    for (size_t k = 0; k < list.size(); ++k) {
        setup.temperature = list[k];
        // The no-speech probability is measured on the first attempt and kept outside the loop, so
        // later attempts are judged against the same value.
        setup.measure_no_speech = k == 0;
        setup.dump = first_window && k == 0;
        if (auto st = run_attempt(r.s, r.model, setup, r.generator, out.kept, &no_speech); st) return st;
        out.temperature = list[k];
        const float avg = out.kept.avg_logprob();
        // A copy is extended with the end token for the ratio; the kept tokens themselves must
        // stay as they are for the segment cut.
        std::vector<int32_t> measured = out.kept.tokens;
        if (out.kept.ended_with_eot) measured.push_back(r.eot);
        const float ratio = whisper_compression_ratio(measured, r.model.hparams.dec_vocab_size);
        // Silence needs both signs, a high no-speech probability and a weak text. With thresholds
        // 0.6 and -1.0, values of 0.8 and -1.3 skip the window, while 0.8 and -0.4 keep its text.
        // This comes before the quality test, so a silent window is not retried.
        if (no_speech > r.ext.no_speech_threshold && avg < r.ext.logprob_threshold) {
            out.skipped = true;
            return AURALIS_STATUS_OK;
        }
        // A high ratio points to repeated text. With limits 2.4 and -1.0, a ratio of 1.8 at -0.5
        // is accepted, while 3.1 at -0.5 goes on to the next temperature.
        if (ratio <= r.ext.compression_ratio_threshold && avg >= r.ext.logprob_threshold) return AURALIS_STATUS_OK;
    }
    return AURALIS_STATUS_OK;
}

// Walks the clip window by window. What one window leaves behind, namely its history, its
// conditioning flag and its consumed frames, shapes the next, so windows cannot be reordered or
// run side by side.
auralis_status windows(Run& r, int32_t n_frames, int32_t window_frames) {
    WhisperSession& s = r.s;
    const WhisperModel& m = r.model;
    const int32_t n_mels = m.hparams.enc_num_mel_bins, n_ctx = m.hparams.dec_max_target_positions;
    bool conditioning = r.ext.condition_on_prev_tokens;
    std::vector<float> block;
    for (int32_t seek = 0; seek < n_frames;) {
        if (session_check_abort(&s)) return r.abort_with_result();
        ++s.perf.chunks;
        const bool first = seek == 0;
        const int32_t frames = std::min(window_frames, n_frames - seek);
        // The block is cleared each time so that a short last window is followed by zeros and not
        // by frames of the window before: 500 frames left of 3000 leave 2500 zero frames.
        block.assign(size_t(window_frames) * size_t(n_mels), 0.0f);
        std::copy_n(s.mel.begin() + std::ptrdiff_t(size_t(seek) * size_t(n_mels)), size_t(frames) * size_t(n_mels),
                    block.begin());
        const int64_t encode_start = ggml_time_us();
        int32_t T_enc = 0;
        if (auto st = whisper_encode(s, m, block.data(), n_mels, window_frames, first, &T_enc); st) return st;
        // The language is detected at most once, from the first window's encoder output, and used
        // for the whole clip. A language given by the caller is already 0 or above here and skips
        // detection.
        if (first) {
            r.first_encoder_done_us = ggml_time_us();
            s.encode_us = r.first_encoder_done_us - encode_start;
            if (r.multilingual && r.language < 0 && !m.language_token_ids.empty()) {
                if (auto st = detect_language(r, T_enc); st) return st;
            }
            if (r.multilingual && r.language < 0) return unresolved_language(s);
        }
        // The plan points into the Run, so it must be used before this iteration changes the
        // history.
        PromptPlan plan;
        plan.startofprev = r.startofprev;
        plan.budget = r.budget;
        plan.all_segments = r.ext.prompt_condition == AURALIS_WHISPER_PROMPT_ALL_SEGMENTS;
        plan.conditioning = conditioning;
        plan.first_window = first;
        plan.caller = first ? &r.first_prompt : &r.later_prompt;
        plan.history = &r.history;
        plan.timestamp_begin = r.ids.timestamp_begin;
        plan.n_vocab = r.ids.n_vocab;
        plan.sot = m.hparams.decoder_start_token_id;
        plan.language = r.multilingual ? r.language : -1;
        plan.task = r.multilingual ? r.task : -1;
        plan.no_timestamps = r.want_ts ? -1 : m.hparams.no_timestamps_token_id;
        plan.prefix = &r.prefix;
        int32_t sot_index = 0;
        const std::vector<int32_t> prompt = decoder_prompt(plan, &sot_index);
        // At least one position must be free for a generated token: with a context of 448, a
        // prompt of 447 ids passes and one of 448 is refused.
        if (int64_t(prompt.size()) + 1 > n_ctx) {
            engine_log(kLogError, "whisper run: prefix length %d exceeds decoder context %lld", int32_t(prompt.size()),
                       (long long)n_ctx);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        // These two steps run once per window, before decode_window, so every temperature works
        // from the same encoder output.
        if (auto st = whisper_prepare_kv(s, m, T_enc); st) return st;
        if (auto st = whisper_cross_pass(s, m, T_enc); st) return st;
        WindowOutcome outcome;
        const auralis_status decoded = decode_window(r, prompt, sot_index, T_enc, first, outcome);
        // An abort keeps the text of the earlier windows; any other error returns without filling
        // the result.
        if (decoded == AURALIS_STATUS_ABORTED) return r.abort_with_result();
        if (decoded != AURALIS_STATUS_OK) return decoded;
        if (outcome.skipped) outcome.kept.tokens.clear();
        // This applies to the next window, since the current prompt has already been used.
        conditioning = r.ext.condition_on_prev_tokens && outcome.temperature < kConditioningTemperature;
        // The window's start is passed in milliseconds of the clip, so that segment times do not
        // restart at zero in each window.
        const WindowSegments cut =
            whisper_window_segments(outcome.kept.tokens, m.vocabulary, int64_t(seek) * kMsPerFrame, frames, r.want_ts,
                                    r.ids.timestamp_begin, r.ids.n_vocab);
        s.segments.insert(s.segments.end(), cut.segments.begin(), cut.segments.end());
        if (!outcome.skipped) r.history.insert(r.history.end(), cut.token_lists.begin(), cut.token_lists.end());
        // A skipped window, or one whose cut consumed nothing, moves on by all its frames, so seek
        // always grows and the loop ends. A cut after 2600 of 3000 frames makes the next window
        // start 2600 frames further on.
        const int32_t advance = outcome.skipped || cut.consumed_frames < 1 ? frames : cut.consumed_frames;
        // If another window follows, tokens after the cut are left out because that window decodes
        // their audio again. The last window keeps all its tokens, as nothing comes after it.
        const size_t kept = seek + advance < n_frames ? cut.consumed_tokens : outcome.kept.tokens.size();
        r.keep_window_tokens(outcome.kept.tokens, kept);
        seek += advance;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// Runs one clip on the session. A null params means the defaults, and a clip without samples is
// refused.
auralis_status whisper_run(auralis_session* base, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<WhisperSession*>(base);
    const auto& model = *static_cast<const WhisperModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // An abort seen this early returns without filling a result, unlike one inside the window
    // loop.
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    dump_init();
    s.perf.reset();
    const WhisperHparams& hp = model.hparams;
    const int32_t window_samples = whisper_window_samples(hp);
    const int32_t window_frames = whisper_window_frames(hp);
    int32_t n_frames = 0;
    if (auto st = front_end(s, model, pcm, n_samples, window_samples, window_frames, &n_frames); st) return st;
    // The defaults live in a local because the Run holds its parameters by reference; a temporary
    // inside the expression below would not last.
    const auralis_run_params defaults = default_run_params();
    Run r{s, model, params != nullptr ? *params : defaults};
    if (auto st = decoder_setup(r); st) return st;
    if (auto st = prompt_setup(r); st) return st;
    if (auto st = windows(r, n_frames, window_frames); st) return st;
    whisper_finish_result(s, model.vocabulary, r.run_text_tokens, r.run_tokens, r.ids.timestamp_begin, r.want_ts,
                          r.first_encoder_done_us);
    return AURALIS_STATUS_OK;
}

// Runs the clips in order on one session and appends a record for each. A failed or missing clip
// gets a record with its status and the loop goes on, so OK here does not mean that every clip
// succeeded. An abort seen between clips ends the list early, leaving fewer records than clips.
auralis_status whisper_run_serial(auralis_session* session, const float* const* clips, const int32_t* counts, int32_t n,
                                  const auralis_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
        const bool present = clips != nullptr && counts != nullptr && clips[i] != nullptr && counts[i] > 0;
        const auralis_status st =
            present ? whisper_run(session, clips[i], counts[i], params) : AURALIS_STATUS_INVALID_ARGUMENT;
        // The record is made now because the next clip reuses the same session.
        session->batch_results.push_back(whisper_clip_record(*session, st));
    }
    return AURALIS_STATUS_OK;
}

// A successful clip gets a snapshot of the session's result. Any other carries its status alone,
// so the partial text of an aborted clip is not in its record.
auralis_batch_result whisper_clip_record(const auralis_session& session, auralis_status status) {
    if (status == AURALIS_STATUS_OK) return snapshot_result(session, status);
    auralis_batch_result failed;
    failed.status = status;
    return failed;
}

// Shared by the normal end of a run and by abort_with_result, so it must cope with empty token
// lists and with an encoder time of 0, for which decode_us stays 0.
void whisper_finish_result(WhisperSession& s, const Tokenizer& tokenizer, const std::vector<int32_t>& run_text_tokens,
                           const std::vector<int32_t>& run_tokens, int32_t timestamp_begin, bool want_ts,
                           int64_t first_encoder_done_us) {
    s.decode_us = first_encoder_done_us > 0 ? ggml_time_us() - first_encoder_done_us : 0;
    const std::string text = trim_whitespace(tokenizer.decode(run_text_tokens.data(), int64_t(run_text_tokens.size())));
    // Timed segments were added window by window; a run without timestamps gets one segment
    // holding the whole text.
    if (!want_ts) {
        auralis_segment segment;
        segment.text = text;
        s.segments.push_back(std::move(segment));
    }
    s.raw_text = timestamp_token_text(tokenizer, run_tokens, timestamp_begin);
    s.text = text;
    s.timestamps = want_ts ? AURALIS_TIMESTAMPS_SEGMENT : AURALIS_TIMESTAMPS_NONE;
    s.valid = true;
    if (env_flag("AURALIS_PERF_DEBUG")) whisper_perf_report(s.perf);
}

// The timers lie in fixed groups: 0 to 3 encoder, 4 to 6 cross pass, 7 to 11 prompt, 12 to 16
// step, then 17 to 20 and 21 to 24 for the host parts of prompt and step. Moving a timer means
// changing these indexes.
void whisper_perf_report(const WhisperPerfCounters& perf) {
    const auto ms = [&](size_t i) { return double(perf.timers[i].us) / 1000.0; };
    const auto avg = [&](size_t i) {
        return perf.timers[i].count > 0 ? double(perf.timers[i].us) / double(perf.timers[i].count) : 0.0;
    };
    // The range includes both ends, so sum(4, 6) adds three timers.
    const auto sum = [&](size_t a, size_t b) {
        double t = 0.0;
        for (size_t i = a; i <= b; ++i) t += ms(i);
        return t;
    };
    const auto& t = perf.timers;
    // The number of passes is read from each group's compute timer.
    engine_log(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", perf.chunks,
               t[2].count, t[6].count, t[9].count, t[14].count);
    engine_log(kLogDebug, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               sum(0, 3), ms(0), ms(1), ms(2), ms(3));
    engine_log(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", sum(4, 6),
               ms(4), ms(5), ms(6));
    engine_log(kLogDebug,
               "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               sum(7, 11), ms(7), ms(8), ms(9), ms(10), ms(11));
    engine_log(kLogDebug,
               "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               sum(12, 16), ms(12), ms(13), ms(14), ms(15), ms(16));
    engine_log(kLogDebug, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(12), avg(13), avg(14), avg(15), avg(16));
    const char* value = env_value("AURALIS_PERF_DEBUG");
    const std::string raw = value != nullptr ? value : "";
    // The host parts are printed when the variable contains "cpu" or "all" anywhere in its value;
    // otherwise the report ends here.
    if (raw.find("cpu") == std::string::npos && raw.find("all") == std::string::npos) return;
    engine_log(kLogDebug, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(17), ms(18), ms(19), ms(20));
    engine_log(kLogDebug, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(21), ms(22), ms(23), ms(24));
    engine_log(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f", avg(21),
               avg(22), avg(23), avg(24));
}

}  // namespace auralis::whisper
