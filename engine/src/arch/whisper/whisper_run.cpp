#include "arch/whisper/whisper_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "arch/whisper/whisper_decode_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_options.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_result.h"
#include "arch/whisper/whisper_segments.h"
#include "arch/whisper/whisper_token_rules.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/records.h"
#include "runtime/session.h"

namespace auralis::whisper {

namespace {

constexpr int32_t kDefaultWindowSamples = 480000;
constexpr int32_t kDefaultWindowFrames = 3000;
constexpr int32_t kMaxSteps = 256;
constexpr int32_t kDumpedStep = 19;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

WhisperRowScript g_row_script = nullptr;

void script_row(int32_t tier, int32_t token, std::vector<float>& row) {
    if (g_row_script != nullptr) g_row_script(tier, token, row.data(), int32_t(row.size()));
}

// What one attempt produced.
struct Attempt {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    double logprob_sum = 0.0;
    int32_t count = 0;
    bool ended_with_eot = false;
    float compression = 0.0f;
    float avg_logprob = kNegInf;
};

// The constants and the growing state of one run.
struct Run {
    WhisperSession& session;
    const WhisperModel& model;
    const auralis_run_params& params;
    auralis_whisper_run_ext ext{};
    int32_t n_ctx = 0, n_vocab = 0, eot = 0, timestamp_begin = 0, no_speech_id = -1;
    bool want_ts = false;
    TimestampRules rules;
    PromptParts prompt;
    std::vector<int32_t> first_prompt, later_prompt, prefix;
    std::vector<int32_t> run_tokens, run_text_tokens;
    std::vector<std::vector<int32_t>> history;
    std::vector<float> temperatures;
    std::mt19937 rng;
    int64_t first_encode_end_us = 0;
    bool dumping = false;

    RunTranscript transcript() const {
        return {&run_text_tokens, &run_tokens, timestamp_begin, want_ts, first_encode_end_us};
    }
    auralis_status abort() {
        whisper_finish_result(session, model.vocabulary, transcript());
        return AURALIS_STATUS_ABORTED;
    }
};

auralis_status compute_mel(WhisperSession& s, const WhisperModel& m, const float* pcm, int32_t n_samples,
                           int32_t window_samples, int32_t window_frames, int32_t* n_frames) {
    const int64_t start = ggml_time_us();
    if (!m.frontend) {
        engine_log(kLogError, "whisper run: model has no MelFrontend (load skipped?)");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const bool short_form = n_samples <= window_samples;
    std::vector<float> padded;
    if (short_form) {
        padded.assign(size_t(window_samples), 0.0f);
        std::copy(pcm, pcm + n_samples, padded.begin());
    }
    std::vector<float> features;
    int32_t bands = 0, frames = 0;
    const float* source = short_form ? padded.data() : pcm;
    const size_t count = short_form ? padded.size() : size_t(n_samples);
    if (auto st = m.frontend->compute(source, count, features, bands, frames, 0, 0); st) {
        engine_log(kLogError, "whisper run: MelFrontend::compute failed (%d)", int(st));
        return st;
    }
    const int32_t expected = m.hparams.enc_num_mel_bins;
    if (bands != expected) {
        engine_log(kLogError, "whisper run: mel n_mels %d != expected %d", bands, expected);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (short_form && frames != window_frames) {
        engine_log(kLogError, "whisper run: short-form mel has %d frames, expected %d", frames, window_frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    s.mel.assign(size_t(frames) * size_t(bands), 0.0f);
    for (int32_t b = 0; b < bands; ++b) {
        for (int32_t f = 0; f < frames; ++f) {
            s.mel[size_t(f) * size_t(bands) + size_t(b)] = features[size_t(b) * size_t(frames) + size_t(f)];
        }
    }
    s.frontend_us = ggml_time_us() - start;
    if (frames < 1) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    *n_frames = frames;
    return AURALIS_STATUS_OK;
}

// The language with the greatest logit on the decoder start token.
auralis_status detect_language(Run& run, int32_t T_enc, int32_t* token) {
    WhisperSession& s = run.session;
    const WhisperModel& m = run.model;
    s.enc_out_host.resize(size_t(s.enc_out_width) * size_t(s.enc_out_len));
    ggml_backend_tensor_get(s.enc_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
    std::vector<float> logits;
    if (auto st = whisper_detect_pass(s, m, T_enc, logits); st) return st;
    int32_t best = -1;
    for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
        const int32_t id = m.language_token_ids[i];
        if (id < 0 || id >= int32_t(logits.size()) || !std::isfinite(logits[size_t(id)])) continue;
        if (best < 0 || logits[size_t(id)] > logits[size_t(m.language_token_ids[size_t(best)])]) best = int32_t(i);
    }
    if (best < 0) return AURALIS_STATUS_OK;
    *token = m.language_token_ids[size_t(best)];
    s.language = m.language_names[size_t(best)];
    return AURALIS_STATUS_OK;
}

void suppress(std::vector<float>& row, const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
        if (id >= 0 && id < int32_t(row.size())) row[size_t(id)] = kNegInf;
    }
}

// Suppression, timestamp rules and the choice for one row; adds the
// chosen token's log-probability to the attempt.
int32_t choose(Run& run, std::vector<float>& row, Attempt& a, float t, bool first) {
    auto& timers = run.session.perf.timers;
    const int32_t base = first ? kTimerPromptSuppress : kTimerStepSuppress;
    const int64_t start = ggml_time_us();
    int64_t clock = start;
    const auto lap = [&](int32_t stage) {
        const int64_t now = ggml_time_us();
        timers[size_t(base + stage)].add(now - clock);
        clock = now;
    };
    suppress(row, run.model.hparams.suppress_tokens);
    if (first) suppress(row, run.model.hparams.begin_suppress_tokens);
    lap(kHostSuppress);
    apply_timestamp_rules(row.data(), a.tokens, run.rules);
    lap(kHostTimestamps);
    const int32_t n = int32_t(row.size());
    int32_t id = 0;
    float logprob = kNegInf;
    if (t > 0.0f) {
        id = sample_token(row.data(), n, t, run.rng, &run.session.sample_scratch);
        lap(kHostChoose);
        logprob = token_logprob(row.data(), n, id, t);
    } else {
        id = argmax_logprob(row.data(), n, &logprob);
        lap(kHostChoose);
    }
    lap(kHostLogprob);
    timers[size_t(first ? kTimerPromptHost : kTimerStepHost)].add(clock - start);
    a.logprob_sum += double(logprob);
    a.count += 1;
    return id;
}

// One attempt at temperature t: the prompt pass, then steps until eot, the
// context's end, the fixed graph's end or 256 steps.
auralis_status attempt(Run& run, const DecoderPrompt& prompt, int32_t T_enc, int32_t tier, bool first_window,
                       double* no_speech_prob, Attempt& a) {
    WhisperSession& s = run.session;
    const WhisperModel& m = run.model;
    const float t = run.temperatures[size_t(tier)];
    a = Attempt{};
    a.tokens.reserve(128);
    a.text_tokens.reserve(64);
    const int32_t L = int32_t(prompt.tokens.size());
    std::vector<float> rows;
    const bool dump = run.dumping && first_window && tier == 0;
    if (auto st = whisper_prompt_pass(s, m, prompt.tokens, T_enc, dump, rows); st) return st;
    const size_t width = size_t(run.n_vocab);
    std::vector<float> row;
    if (tier == 0 && run.no_speech_id >= 0 && run.no_speech_id < run.n_vocab) {
        row.assign(rows.begin() + long(size_t(prompt.sot_index) * width),
                   rows.begin() + long(size_t(prompt.sot_index + 1) * width));
        script_row(tier, -1, row);
        *no_speech_prob = softmax_probability(row.data(), run.n_vocab, run.no_speech_id);
    }
    row.assign(rows.begin() + long(size_t(L - 1) * width), rows.begin() + long(size_t(L) * width));
    script_row(tier, 0, row);
    int32_t x = choose(run, row, a, t, true);

    WhisperStepper stepper(s, m, T_enc, L);
    const bool fixed = whisper_uses_step_graph(m);
    if (auto st = stepper.begin(); st) {
        if (fixed && st == AURALIS_STATUS_GGUF_LOAD_ERROR) engine_log(kLogError, "whisper run: build_step_graph failed");
        return st;
    }
    int32_t n_past = L;
    for (int32_t c = 0;;) {
        if (x == run.eot) {
            a.ended_with_eot = true;
            break;
        }
        if (session_check_abort(&s)) return run.abort();
        a.tokens.push_back(x);
        if (is_text_token(x, run.timestamp_begin)) a.text_tokens.push_back(x);
        if (n_past + 1 > run.n_ctx) break;
        if (fixed && n_past + 1 > stepper.max_n_kv()) {
            engine_log(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", stepper.max_n_kv(), n_past);
            break;
        }
        if (auto st = stepper.step(x, row); st) return st;
        if (dump && c == kDumpedStep) {
            const int64_t dims[2] = {1, int64_t(row.size())};
            dump_host_f32("dec.logits_raw.gen20", row.data(), int64_t(row.size()), dims, 2,
                          "decoder.logits_raw.gen20");
        }
        script_row(tier, c + 1, row);
        const int32_t next = choose(run, row, a, t, false);
        if (++c == kMaxSteps) break;
        ++n_past;
        x = next;
    }
    std::vector<int32_t> measured = a.tokens;
    if (a.ended_with_eot) measured.push_back(run.eot);
    a.compression = whisper_compression_ratio(measured, run.n_vocab);
    a.avg_logprob = a.count >= 1 ? float(a.logprob_sum / double(a.count)) : kNegInf;
    return AURALIS_STATUS_OK;
}

// The attempts of one window; *skipped when it counts as silence.
auralis_status decode_window(Run& run, const DecoderPrompt& prompt, int32_t T_enc, bool first_window, Attempt& kept,
                             float* kept_temperature, bool* skipped) {
    const auralis_whisper_run_ext& e = run.ext;
    double no_speech_prob = 0.0;
    *skipped = false;
    for (size_t k = 0; k < run.temperatures.size(); ++k) {
        if (auto st = attempt(run, prompt, T_enc, int32_t(k), first_window, &no_speech_prob, kept); st) return st;
        *kept_temperature = run.temperatures[k];
        if (no_speech_prob > double(e.no_speech_threshold) && kept.avg_logprob < e.logprob_threshold) {
            *skipped = true;
            return AURALIS_STATUS_OK;
        }
        if (kept.compression <= e.compression_ratio_threshold && kept.avg_logprob >= e.logprob_threshold) break;
    }
    return AURALIS_STATUS_OK;
}

// Steps 8 to 13 of a run: timestamps, task, language, options and the
// prompt material.
auralis_status set_up(Run& run, int32_t* task, int32_t* language) {
    const WhisperModel& m = run.model;
    const WhisperHparams& hp = m.hparams;
    const auralis_run_params& p = run.params;
    const bool has_prefix = p.prefix != nullptr && p.prefix[0] != '\0';
    if (p.timestamps == AURALIS_TIMESTAMPS_WORD) return AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS;
    run.want_ts = p.timestamps == AURALIS_TIMESTAMPS_SEGMENT || (p.timestamps == AURALIS_TIMESTAMPS_AUTO && !has_prefix);
    const bool multilingual = m.caps.lang_detect;
    if (multilingual) {
        *task = p.task == AURALIS_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        if (*task < 0) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    } else if (p.task == AURALIS_TASK_TRANSLATE) {
        engine_log(kLogError, "whisper run: this model does not support translate (non-multilingual variant)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (auto st = whisper_language_token(m, p.language, language); st) return st;
    reset_result(&run.session);
    if (auto st = whisper_run_ext(&p, &run.ext); st) return st;
    const auralis_whisper_run_ext& e = run.ext;
    run.rng.seed(e.seed != 0 ? e.seed : std::random_device{}());

    const bool all_segments = e.prompt_condition == AURALIS_WHISPER_PROMPT_ALL_SEGMENTS;
    if (all_segments && !e.condition_on_prev_tokens) {
        engine_log(kLogError,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int32_t prev_id = whisper_prev_token_id(m);
    const bool asks_prompt = (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) ||
                             (e.initial_prompt != nullptr && e.initial_prompt[0] != '\0') || e.condition_on_prev_tokens;
    if (prev_id < 0 && asks_prompt) {
        engine_log(kLogError,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                   "unavailable");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t budget = whisper_prompt_budget(hp, e.max_context_tokens);
    std::vector<int32_t> extension_prompt;
    if (auto st = whisper_extension_prompt(m, e, prev_id, extension_prompt); st) return st;
    if (auto st = whisper_prefix_tokens(m, p.prefix, run.prefix); st) return st;
    run.run_tokens.insert(run.run_tokens.end(), run.prefix.begin(), run.prefix.end());
    if (auto st = whisper_prompt_tokens(p, prev_id, m, run.eot, extension_prompt, budget, run.later_prompt); st) {
        return st;
    }
    run.first_prompt = run.later_prompt;
    if (!run.prefix.empty()) {
        const int32_t first_budget = budget - int32_t(run.prefix.size());
        if (auto st = whisper_prompt_tokens(p, prev_id, m, run.eot, extension_prompt, first_budget, run.first_prompt);
            st) {
            return st;
        }
    }
    if (e.prompt_condition == AURALIS_WHISPER_PROMPT_FIRST_SEGMENT && !run.first_prompt.empty()) {
        run.history.push_back(run.first_prompt);
    }
    run.prompt.prev_id = prev_id;
    run.prompt.all_segments = all_segments;
    run.prompt.budget = budget;
    return AURALIS_STATUS_OK;
}

auralis_status run_windows(Run& run, int32_t n_frames, int32_t window_frames, int32_t language) {
    WhisperSession& s = run.session;
    const WhisperModel& m = run.model;
    const int32_t n_mels = m.hparams.enc_num_mel_bins;
    const auralis_whisper_run_ext& e = run.ext;
    run.rules.max_initial_index = whisper_max_initial_index(e.max_initial_timestamp);
    run.temperatures = whisper_temperatures(e.temperature, e.temperature_increment);
    bool conditioning = e.condition_on_prev_tokens;
    std::vector<float> block(size_t(window_frames) * size_t(n_mels));
    for (int32_t seek = 0; seek < n_frames;) {
        if (session_check_abort(&s)) return run.abort();
        s.perf.n_windows += 1;
        const bool first = seek == 0;
        const int32_t frames = std::min(window_frames, n_frames - seek);
        std::fill(block.begin(), block.end(), 0.0f);
        std::copy(s.mel.begin() + long(size_t(seek) * size_t(n_mels)),
                  s.mel.begin() + long(size_t(seek + frames) * size_t(n_mels)), block.begin());
        int32_t T_enc = 0;
        const int64_t encode_start = ggml_time_us();
        if (auto st = whisper_encode(s, m, block.data(), n_mels, window_frames, first, &T_enc); st) return st;
        if (first) {
            run.first_encode_end_us = ggml_time_us();
            s.encode_us = run.first_encode_end_us - encode_start;
            if (m.caps.lang_detect && language < 0 && !m.language_token_ids.empty()) {
                if (auto st = detect_language(run, T_enc, &language); st) return st;
            }
            if (m.caps.lang_detect && language < 0) {
                engine_log(kLogError, "whisper run: could not resolve a decoder language token");
                return AURALIS_STATUS_GGUF_LOAD_ERROR;
            }
            run.prompt.language = m.caps.lang_detect ? language : -1;
        }
        const DecoderPrompt prompt = whisper_decoder_prompt(run.prompt, run.history, first, conditioning);
        const int32_t L = int32_t(prompt.tokens.size());
        if (L + 1 > run.n_ctx) {
            engine_log(kLogError, "whisper run: prefix length %d exceeds decoder context %lld", L,
                       static_cast<long long>(run.n_ctx));
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        if (auto st = whisper_ensure_kv(s, m, T_enc); st) return st;
        if (auto st = whisper_cross_pass(s, m, T_enc); st) return st;
        Attempt kept;
        float kept_temperature = 0.0f;
        bool skipped = false;
        if (auto st = decode_window(run, prompt, T_enc, first, kept, &kept_temperature, &skipped); st) return st;
        if (skipped) {
            kept.tokens.clear();
            kept.text_tokens.clear();
        }
        conditioning = e.condition_on_prev_tokens && kept_temperature < 0.5f;
        const WindowTokens window{int64_t(seek) * 10, frames, run.want_ts, run.timestamp_begin, run.n_vocab};
        WindowSegments cut = whisper_window_segments(kept.tokens, m.vocabulary, window);
        for (auralis_segment& segment : cut.segments) s.segments.push_back(std::move(segment));
        if (!skipped) {
            for (std::vector<int32_t>& list : cut.token_lists) run.history.push_back(std::move(list));
        }
        // What follows the last closing timestamp is decoded again by the
        // next window, so it enters neither the text nor the raw text here.
        for (size_t i = 0; i < cut.kept_tokens; ++i) {
            const int32_t id = kept.tokens[i];
            run.run_tokens.push_back(id);
            if (is_text_token(id, run.timestamp_begin)) run.run_text_tokens.push_back(id);
        }
        seek += (skipped || cut.consumed_frames < 1) ? frames : cut.consumed_frames;
    }
    whisper_finish_result(s, m.vocabulary, run.transcript());
    return AURALIS_STATUS_OK;
}

}  // namespace

void whisper_script_rows_for_tests(WhisperRowScript script) { g_row_script = script; }

auralis_status whisper_run(auralis_session* base, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<WhisperSession*>(base);
    const auto& m = *static_cast<const WhisperModel*>(s.model);
    if (m.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    const bool dumping = dump_init();
    s.perf = WhisperPerfCounters{};
    const WhisperHparams& hp = m.hparams;
    const int32_t window_samples = hp.fe_n_samples > 0 ? hp.fe_n_samples : kDefaultWindowSamples;
    const int32_t window_frames = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : kDefaultWindowFrames;
    int32_t n_frames = 0;
    if (auto st = compute_mel(s, m, pcm, n_samples, window_samples, window_frames, &n_frames); st) return st;

    const auralis_run_params defaults = default_run_params();
    Run run{s, m, params != nullptr ? *params : defaults};
    run.dumping = dumping;
    run.n_ctx = hp.dec_max_target_positions;
    run.n_vocab = hp.dec_vocab_size;
    run.eot = whisper_eot(m);
    run.timestamp_begin = hp.no_timestamps_token_id + 1;
    run.no_speech_id = hp.no_timestamps_token_id - 1;
    run.run_tokens.reserve(256);
    run.run_text_tokens.reserve(256);
    int32_t task = -1, language = -1;
    if (auto st = set_up(run, &task, &language); st) return st;
    run.rules = {run.want_ts, hp.no_timestamps_token_id, run.timestamp_begin, run.n_vocab, run.eot, -1};
    run.prompt.timestamp_begin = run.timestamp_begin;
    run.prompt.n_vocab = run.n_vocab;
    run.prompt.sot = hp.decoder_start_token_id;
    run.prompt.task = task;
    run.prompt.no_timestamps = run.want_ts ? -1 : hp.no_timestamps_token_id;
    run.prompt.first_prompt = &run.first_prompt;
    run.prompt.later_prompt = &run.later_prompt;
    run.prompt.prefix = &run.prefix;
    return run_windows(run, n_frames, window_frames, language);
}

auralis_status whisper_run_serial(auralis_session* session, const float* const* clips, const int32_t* counts,
                                  int32_t n, const auralis_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
        if (clips == nullptr || counts == nullptr || clips[i] == nullptr || counts[i] <= 0) {
            auralis_batch_result failed;
            failed.status = AURALIS_STATUS_INVALID_ARGUMENT;
            session->batch_results.push_back(std::move(failed));
            continue;
        }
        const auralis_status st = whisper_run(session, clips[i], counts[i], params);
        if (st == AURALIS_STATUS_OK) {
            session->batch_results.push_back(snapshot_result(*session, AURALIS_STATUS_OK));
        } else {
            auralis_batch_result failed;
            failed.status = st;
            session->batch_results.push_back(std::move(failed));
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
