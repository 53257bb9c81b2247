/*
 * Turns the token ids of a finished or aborted run into the session's transcript and prints the
 * timing counters. whisper_finish_result reads two id lists through the pointers in RunTranscript:
 * the text ids become the trimmed transcript, while the run's ids go through timestamp_token_text,
 * which writes the times back in as text. The session is marked valid once those fields are
 * filled, and the report follows if AURALIS_PERF_DEBUG is on. The report addresses most timers by
 * plain index, so its columns depend on the order of the timers.
 */
#include "arch/whisper/whisper_result.h"

#include <cstdio>
#include <cstring>

#include "arch/whisper/whisper_segments.h"
#include "base/log.h"
#include "base/switches.h"

namespace auralis::whisper {

namespace {

double ms(const WhisperTimer& t) { return double(t.us) / 1000.0; }
// A timer that never ran has count 0 and gives 0.0 instead of a division by zero.
double avg_us(const WhisperTimer& t) { return t.count > 0 ? double(t.us) / double(t.count) : 0.0; }

// Both ends are included: first 0 and last 3 add up timers 0, 1, 2 and 3.
double total_ms(const WhisperPerfCounters& p, int32_t first, int32_t last) {
    double sum = 0.0;
    for (int32_t i = first; i <= last; ++i) sum += ms(p.timers[size_t(i)]);
    return sum;
}

bool wants_host_parts() {
    const char* value = env_value("AURALIS_PERF_DEBUG");
    return value != nullptr && (std::strstr(value, "cpu") != nullptr || std::strstr(value, "all") != nullptr);
}

}  // namespace

std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                                 int32_t timestamp_begin) {
    std::string text;
    std::vector<int32_t> pending;
    // Ordinary ids are decoded together as one run, because a byte-level BPE vocabulary can split
    // one character over several tokens.
    const auto flush = [&] {
        if (!pending.empty()) text += tokenizer.decode(pending.data(), int64_t(pending.size()));
        pending.clear();
    };
    for (int32_t id : tokens) {
        if (id < timestamp_begin) {
            pending.push_back(id);
            continue;
        }
        flush();
        char stamp[24];
        // One timestamp step is 0.02 s, so an id 50 above timestamp_begin is written as <|1.00|>.
        std::snprintf(stamp, sizeof stamp, "<|%.2f|>", double(id - timestamp_begin) * 0.02);
        text += stamp;
    }
    // Ids after the last timestamp are still pending here and would be lost without this call.
    flush();
    return text;
}

void whisper_finish_result(WhisperSession& session, const Tokenizer& tokenizer, const RunTranscript& run) {
    // The time since the first encoder pass ended, later windows' encoder passes included.
    session.decode_us = run.first_encode_end_us > 0 ? ggml_time_us() - run.first_encode_end_us : 0;
    const std::vector<int32_t>& ids = *run.text_tokens;
    const std::string text = trim_whitespace(tokenizer.decode(ids.data(), int64_t(ids.size())));
    // Without timestamps no window has times to give, so the whole text becomes one segment.
    if (!run.want_ts) {
        auralis_segment whole;
        whole.text = text;
        session.segments.push_back(std::move(whole));
    }
    session.raw_text = timestamp_token_text(tokenizer, *run.run_tokens, run.timestamp_begin);
    session.text = text;
    session.timestamps = run.want_ts ? AURALIS_TIMESTAMPS_SEGMENT : AURALIS_TIMESTAMPS_NONE;
    session.valid = true;
    if (env_flag("AURALIS_PERF_DEBUG")) whisper_perf_report(session.perf, wants_host_parts());
}

void whisper_perf_report(const WhisperPerfCounters& p, bool host_parts) {
    const auto& t = p.timers;
    engine_log(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.n_windows,
               t[kTimerEncoderCompute].count, t[kTimerCrossCompute].count, t[kTimerPromptCompute].count,
               t[kTimerStepCompute].count);
    engine_log(kLogDebug, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               total_ms(p, 0, 3), ms(t[0]), ms(t[1]), ms(t[2]), ms(t[3]));
    engine_log(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               total_ms(p, 4, 6), ms(t[4]), ms(t[5]), ms(t[6]));
    engine_log(kLogDebug,
               "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               total_ms(p, 7, 11), ms(t[7]), ms(t[8]), ms(t[9]), ms(t[10]), ms(t[11]));
    engine_log(kLogDebug,
               "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               total_ms(p, 12, 16), ms(t[12]), ms(t[13]), ms(t[14]), ms(t[15]), ms(t[16]));
    engine_log(kLogDebug, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg_us(t[12]), avg_us(t[13]), avg_us(t[14]), avg_us(t[15]), avg_us(t[16]));
    // Timers 17 to 24 break down host work and are not added to the totals above.
    if (!host_parts) return;
    engine_log(kLogDebug, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(t[17]), ms(t[18]), ms(t[19]), ms(t[20]));
    engine_log(kLogDebug, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(t[21]), ms(t[22]), ms(t[23]), ms(t[24]));
    engine_log(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
               avg_us(t[21]), avg_us(t[22]), avg_us(t[23]), avg_us(t[24]));
}

}  // namespace auralis::whisper
