/*
 * Runs several clips at once and leaves one record per clip in the session. After validation the
 * batch either goes whole to whisper_run_serial or passes through the stages of run_batched:
 * grouping, features in parallel, encoding clip by clip, decoding in lockstep, and single runs for
 * what is left. The flags on each BatchClip steer this: batched clips take part in the shared
 * stages, serial ones wait for the single run, and finished ones have their record. A clip can
 * drop from batched to serial at several points without stopping the others.
 */
#include "arch/whisper/whisper_batch_run.h"

#include <algorithm>
#include <cstring>

#include "arch/whisper/whisper_batch_decode.h"
#include "arch/whisper/whisper_batch_plan.h"
#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_language_detect.h"
#include "arch/whisper/whisper_mel_layout.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_segments.h"
#include "arch/whisper/whisper_text.h"
#include "arch/whisper/whisper_validate.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "runtime/records.h"
#include "runtime/run_path.h"

namespace auralis::whisper {

namespace {

// Stands in when the caller's seed is 0, so such runs still start from the same generator state.
constexpr uint32_t kFixedSeed = 1463005566u;
constexpr int32_t kMelWorkers = 8;

int64_t since(int64_t start) { return ggml_time_us() - start; }

// The clip's features over one zero-padded window; a clip whose features
// do not fill the window leaves the batched group.
void batched_clip_mel(BatchRun& run, const float* const* pcm, const int32_t* counts, int32_t i) {
    // Runs on worker threads, so it may write only to its own clip; the rest of the run is shared
    // and just read.
    BatchClip& c = run.clips[size_t(i)];
    if (!c.batched) return;
    const int32_t S = run.plan.window_samples;
    // The zeros are the padding: a clip shorter than the window fills the front and silence
    // follows. group_clips has already kept out empty and overlong clips.
    std::vector<float> samples(size_t(S), 0.0f);
    std::memcpy(samples.data(), pcm[i], size_t(std::min(S, counts[i])) * sizeof(float));
    std::vector<float> features;
    int32_t bands = 0, frames = 0;
    const int32_t n_mels = run.model.hparams.enc_num_mel_bins;
    const auralis_status st =
        run.model.frontend->compute(samples.data(), samples.size(), features, bands, frames, 1, 0);
    if (st != AURALIS_STATUS_OK || bands != n_mels || frames != run.plan.window_frames) {
        // Only the flag is cleared here; mel_stage marks the clip serial once all the workers are
        // done.
        c.batched = false;
        return;
    }
    frame_major(features, bands, frames, c.mel);
}

void group_clips(BatchRun& run, const float* const* pcm, const int32_t* counts) {
    for (int32_t i = 0; i < run.n; ++i) {
        BatchClip& c = run.clips[size_t(i)];
        // A bad clip fails alone: it gets its own error record and the other clips go on.
        if (pcm[i] == nullptr || counts[i] <= 0) {
            c.finished = true;
            c.record.status = AURALIS_STATUS_INVALID_ARGUMENT;
        } else if (counts[i] > run.plan.window_samples) {
            // Longer audio needs more than one window, which the batch does not decode. With a
            // window of 480000 samples, a clip of exactly that length is still batched and one of
            // 480001 is not.
            c.serial = true;
        } else {
            c.batched = true;
        }
    }
}

void mel_stage(BatchRun& run, const float* const* pcm, const int32_t* counts) {
    const int64_t start = ggml_time_us();
    const int32_t workers = run.s.n_threads >= 1 ? run.s.n_threads : cpu_thread_budget(kMelWorkers);
    parallel_run(run.n, workers, [&](int32_t i) {
        batched_clip_mel(run, pcm, counts, i);
        return true;
    });
    run.mel_us = since(start);
    for (BatchClip& c : run.clips) {
        // Picks up the clips whose features failed, so that each clip is now batched, serial or
        // finished.
        if (!c.finished && !c.batched) c.serial = true;
    }
}

// Once decoding has begun the clip's row stays in the graph, but start_attempt then treats it as
// done and feeds it eot.
void to_serial(BatchClip& c) {
    c.batched = false;
    c.serial = true;
}

// Which language is chosen changes a token but not the length, so prompts of different languages
// still line up position by position.
std::vector<int32_t> clip_prompt(const BatchRun& run, int32_t language) {
    const BatchPlan& plan = run.plan;
    std::vector<int32_t> prompt = plan.caller;
    prompt.push_back(run.model.hparams.decoder_start_token_id);
    if (plan.multilingual) {
        prompt.push_back(language);
        prompt.push_back(plan.task);
    }
    if (!plan.want_ts) prompt.push_back(plan.ids.no_timestamps);
    return prompt;
}

auralis_status encode_clip(BatchRun& run, BatchClip& c) {
    WhisperSession& s = run.s;
    const WhisperModel& m = run.model;
    const int64_t start = ggml_time_us();
    const auralis_status encoded =
        whisper_encode(s, m, c.mel.data(), m.hparams.enc_num_mel_bins, run.plan.window_frames, false, &c.T_enc);
    run.enc_us += since(start);
    // A clip that fails to encode is retried by the single run, so the batch itself carries on
    // with an OK status.
    if (encoded != AURALIS_STATUS_OK || c.T_enc < 1) {
        to_serial(c);
        return AURALIS_STATUS_OK;
    }
    c.enc.resize(size_t(m.hparams.dec_d_model) * size_t(c.T_enc));
    // The session has one encoder output, so the states are copied out before the next clip is
    // encoded.
    ggml_backend_tensor_get(s.enc_out, c.enc.data(), 0, c.enc.size() * sizeof(float));
    // Taken before the language check, so a clip that leaves the group below may still widen the
    // batch.
    run.T_enc_max = std::max(run.T_enc_max, c.T_enc);
    int32_t language = run.plan.language;
    if (language < 0 && run.plan.multilingual && !m.language_token_ids.empty()) {
        // Unlike a failed encode, an error from detection ends the whole batch.
        if (auto st = detect_window_language(run.s, m, c.enc, c.T_enc, &language, &c.language); st) return st;
    }
    if (run.plan.multilingual && language < 0) {
        to_serial(c);
        return AURALIS_STATUS_OK;
    }
    c.prompt = clip_prompt(run, language);
    return AURALIS_STATUS_OK;
}

auralis_status encoder_stage(BatchRun& run) {
    for (BatchClip& c : run.clips) {
        if (!c.batched) continue;
        if (session_check_abort(&run.s)) return AURALIS_STATUS_ABORTED;
        if (auto st = encode_clip(run, c); st) return st;
    }
    // Counted only now, because encoding may have moved clips out of the group.
    run.k = int32_t(std::count_if(run.clips.begin(), run.clips.end(), [](const BatchClip& c) { return c.batched; }));
    for (const BatchClip& c : run.clips) {
        if (!c.batched) continue;
        // The batched prompts are equally long, so the first one gives the length for all.
        run.P = int32_t(c.prompt.size());
        break;
    }
    // SOT follows the caller prompt directly: six caller tokens put it at index 6.
    run.sot_index = int32_t(run.plan.caller.size());
    return AURALIS_STATUS_OK;
}

void commit_batched_result(BatchRun& run, BatchClip& c, const std::vector<int32_t>& window_tokens,
                           const std::vector<int32_t>& text_tokens) {
    const BatchPlan& plan = run.plan;
    const Tokenizer& tokenizer = run.model.vocabulary;
    const WindowSegments cut = whisper_window_segments(window_tokens, tokenizer, 0, plan.window_frames, plan.want_ts,
                                                       plan.ids.timestamp_begin, plan.ids.n_vocab);
    c.decided = true;
    // Audio remains after the last complete segment, and decoding it would take another window.
    // The batched result is dropped and the single run starts the clip over. With 3000 frames, a
    // cut at 1200 goes there, while 0 or 3000 is committed.
    if (cut.consumed_frames > 0 && cut.consumed_frames < plan.window_frames) {
        to_serial(c);
        return;
    }
    auralis_batch_result r;
    r.text = text_tokens.empty() ? std::string()
                                 : trim_whitespace(tokenizer.decode(text_tokens.data(), int64_t(text_tokens.size())));
    if (plan.want_ts) {
        r.segments = cut.segments;
        r.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
    } else {
        // Without timestamps the whole text becomes a single segment, even when it is empty.
        auralis_segment segment;
        segment.text = r.text;
        r.segments.push_back(std::move(segment));
    }
    r.raw_text = timestamp_token_text(tokenizer, window_tokens, plan.ids.timestamp_begin);
    r.language = c.language;
    r.valid = true;
    // Features and encoding are timed for the batch as a whole, so each clip reports an equal
    // part: 90000 us over 3 clips is 30000 each.
    const int64_t share = std::max(1, run.k);
    r.frontend_us = run.mel_us / share;
    r.encode_us = run.enc_us / share;
    c.record = std::move(r);
    c.finished = true;
}

// The fallback verdict on each undecided clip after attempt j.
void judge_attempt(BatchRun& run) {
    const auralis_whisper_run_ext& e = run.plan.ext;
    for (BatchClip& c : run.clips) {
        if (!c.batched || c.decided) continue;
        // The ratio is taken over the tokens with their eot, which the attempt itself leaves out.
        std::vector<int32_t> measured = c.attempt.tokens;
        if (c.attempt.ended_with_eot) measured.push_back(run.plan.ids.eot);
        const float ratio = whisper_compression_ratio(measured, run.n_vocab());
        const float avg = c.attempt.avg_logprob();
        // Remembered even when it fails the checks, since decode_stage falls back on the last
        // attempt if no temperature passes.
        c.kept = c.attempt;
        // Silence is tested first and commits an empty result. With thresholds of 0.6 for
        // no-speech, -1.0 for the average and 2.4 for the ratio, 0.8 and -1.3 count as silence. At
        // 0.2 and -0.4, a ratio of 1.8 is accepted, while 3.0 leaves the clip undecided for the
        // next temperature.
        if (c.no_speech_prob > e.no_speech_threshold && avg < e.logprob_threshold) {
            commit_batched_result(run, c, {}, {});
        } else if (ratio <= e.compression_ratio_threshold && avg >= e.logprob_threshold) {
            commit_batched_result(run, c, c.attempt.tokens, c.attempt.text_tokens);
        }
    }
}

bool undecided(const BatchRun& run) {
    return std::any_of(run.clips.begin(), run.clips.end(), [](const BatchClip& c) { return c.batched && !c.decided; });
}

auralis_status decode_stage(BatchRun& run) {
    const int64_t start = ggml_time_us();
    if (auto st = batched_decoder_setup(run); st) return st;
    const uint32_t seed = run.plan.ext.seed != 0 ? run.plan.ext.seed : kFixedSeed;
    // Each clip draws from its own generator, so its samples do not depend on how many its
    // neighbours take. Seeding happens once, before the first temperature, and later attempts
    // continue the sequence.
    for (int32_t i = 0; i < run.n; ++i) run.clips[size_t(i)].generator.seed(seed + uint32_t(i));
    const std::vector<float>& tiers = run.plan.temperatures;
    // Ends early once every batched clip is decided; until then each attempt still runs all the
    // rows.
    for (size_t j = 0; j < tiers.size() && undecided(run); ++j) {
        if (auto st = whisper_batched_attempt(run, tiers[j], int32_t(j)); st) return st;
        judge_attempt(run);
    }
    for (BatchClip& c : run.clips) {
        // No temperature satisfied the thresholds, so the last attempt is taken as it is.
        if (c.batched && !c.decided) commit_batched_result(run, c, c.kept.tokens, c.kept.text_tokens);
    }
    run.decode_us = since(start);
    for (BatchClip& c : run.clips) {
        // Written after the commits, because a commit replaces the whole record and the total is
        // not known until now. Clips handed to the single run are passed over.
        if (c.batched) c.record.decode_us = run.decode_us / std::max(1, run.k);
    }
    return AURALIS_STATUS_OK;
}

// Clips left to the single run; with `ask_abort` the callback is asked
// before each (13 ends the run).
auralis_status serial_stage(BatchRun& run, const float* const* pcm, const int32_t* counts, bool ask_abort) {
    for (int32_t i = 0; i < run.n; ++i) {
        BatchClip& c = run.clips[size_t(i)];
        // With ask_abort only clips marked serial are run; without it, whatever is unfinished is.
        if (c.finished || (ask_abort && !c.serial)) continue;
        if (ask_abort && session_check_abort(&run.s)) return AURALIS_STATUS_ABORTED;
        // A failing clip does not stop the loop: its status goes to whisper_clip_record and the
        // next clip follows.
        c.record = whisper_clip_record(run.s, whisper_run(&run.s, pcm[i], counts[i], &run.params));
        c.finished = true;
    }
    return AURALIS_STATUS_OK;
}

void timing_line(const BatchRun& run) {
    if (!env_flag("AURALIS_PERF_DEBUG")) return;
    // A clip handed over after decoding is also part of run.k, so the batched and serial figures
    // can add up to more than n.
    const int32_t serial =
        int32_t(std::count_if(run.clips.begin(), run.clips.end(), [](const BatchClip& c) { return c.serial; }));
    engine_log(kLogDebug,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               run.n, run.k, serial, int32_t(run.plan.temperatures.size()), run.plan.want_ts ? 1 : 0, run.T_enc_max,
               run.kv_window, run.cap, run.P, double(run.mel_us) / 1000.0, double(run.enc_us) / 1000.0, run.k,
               double(run.decode_us) / 1000.0);
}

auralis_status run_batched(BatchRun& run, const float* const* pcm, const int32_t* counts) {
    group_clips(run, pcm, counts);
    mel_stage(run, pcm, counts);
    if (auto st = encoder_stage(run); st) return st;
    // With no clip in the group there are no encoder rows to size the caches by, so decoding is
    // skipped.
    if (run.k == 0 || run.T_enc_max < 1) return serial_stage(run, pcm, counts, false);
    if (auto st = decode_stage(run); st) return st;
    if (auto st = serial_stage(run, pcm, counts, true); st) return st;
    timing_line(run);
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status whisper_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts, int32_t n,
                                 const auralis_run_params* params) {
    if (base == nullptr || clips == nullptr || counts == nullptr || n < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<WhisperSession*>(base);
    const auto& model = *static_cast<const WhisperModel*>(base->model);
    if (model.devices.backends.empty() || !model.frontend) return AURALIS_STATUS_INVALID_ARGUMENT;
    const void* extension = params != nullptr ? params->extension : nullptr;
    // The extension's tag and size are checked before the cast below reads it as a Whisper record.
    if (auto st = check_struct_ext(extension, AURALIS_TAG_WHRN, kRunExtensionSize); st) return st;
    // Cleared before validation, so a run refused there does not leave the previous batch's
    // records behind.
    s.batch_results.clear();
    if (auto st = whisper_validate_run(base, params); st) return st;
    const auralis_whisper_run_ext ext =
        extension != nullptr ? *static_cast<const auralis_whisper_run_ext*>(extension) : default_whisper_run_ext();
    const auralis_run_params defaults = default_run_params();
    BatchRun run{s, model, params != nullptr ? *params : defaults};
    if (!batch_plan(s, model, params, ext, n, run.plan)) return whisper_run_serial(base, clips, counts, n, params);
    run.n = n;
    run.clips.resize(size_t(n));
    if (auto st = run_batched(run, clips, counts); st) return st;
    // Reached only when every stage succeeded. Clips are moved in input order, so record i belongs
    // to clip i.
    for (BatchClip& c : run.clips) s.batch_results.push_back(std::move(c.record));
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
