/*
 * Scans a long clip for speech, runs each planned segment as its own utterance and leaves one
 * combined result in the session. The segmenter drives the scan through a callback, which hands
 * back speech regions for the block it is asked about. The session doubles as scratch space: each
 * utterance writes its result there, and that result must be joined before the next reset wipes
 * it. The joined data moves back into the session only after the last segment, so an abort or a
 * failing segment returns early and discards what was joined.
 */
#include "arch/parakeet/parakeet_longform.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/long_form_segmenter.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/vad_head.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/result_assembly.h"

namespace auralis {

namespace {

// What the region callback needs of the run.
struct ScanContext {
    ParakeetSession& session;
    const ParakeetModel& model;
    const SegmenterConfig& config;
    const float* samples;
    // Counts only the blocks that reached the head. Blocks under the minimum length take no number
    // and add nothing to `probs`, so a position in `probs` does not map directly to a time in the
    // clip.
    int32_t blocks = 0;
    std::vector<float> probs;  // every block's probabilities, for the dump
};

// `start` and `length` are samples of the clip, but the regions written to `out` are in seconds
// from the start of the block.
auralis_status vad_block_regions(ScanContext& scan, int64_t start, int64_t length, std::vector<SpeechRegion>& out) {
    const double seconds = double(length) / double(scan.config.sample_rate);
    out.clear();
    // Too short for the head: counted as speech.
    if (length < scan.config.min_block_samples) {
        out.push_back({0.0, seconds});
        return AURALIS_STATUS_OK;
    }
    if (session_check_abort(&scan.session)) return AURALIS_STATUS_ABORTED;
    const int32_t block = scan.blocks++;
    std::vector<float> probs;
    if (auto s = parakeet_vad_head(scan.session, scan.model, scan.samples + start, length, block, probs); s) return s;
    scan.probs.insert(scan.probs.end(), probs.begin(), probs.end());
    for (SpeechRegion r : probs_to_regions(probs.data(), probs.size(), scan.config)) {
        // Keeps a region from ending past the block's audio: in a block of 10.0 s, an end of 10.08
        // s becomes 10.0 s.
        r.end = std::min(r.end, seconds);
        out.push_back(r);
    }
    return AURALIS_STATUS_OK;
}

void dump_segmentation(const ScanContext& scan, const std::vector<SegmentSpan>& segments) {
    if (!dump_enabled()) return;
    if (!scan.probs.empty()) {
        const int64_t dims[1] = {int64_t(scan.probs.size())};
        dump_host_f32("vad.prob", scan.probs.data(), dims[0], dims, 1, "vad.prob");
    }
    if (segments.empty()) return;
    std::vector<float> rows;
    // One row of start and count, in samples, per segment: {0, 160000} and {176000, 80000} give 0,
    // 160000, 176000, 80000 with dims {2, 2}.
    for (const SegmentSpan& s : segments) {
        rows.push_back(float(s.start));
        rows.push_back(float(s.count));
    }
    const int64_t dims[2] = {int64_t(segments.size()), 2};
    dump_host_f32("longform.segments", rows.data(), int64_t(rows.size()), dims, 2, "longform.segments");
}

void append_text(std::string& joined, const std::string& text) {
    if (text.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += text;
}

}  // namespace

void join_segment(JoinedResult& joined, const auralis_session& session, int64_t start, int64_t count,
                  double sample_rate) {
    // At 16000 Hz, start 32000 and count 16000 give an offset of 2000 ms and a limit of 3000 ms,
    // so a time of 950 becomes 2950 and one of 1040 is cut to 3000.
    const double offset = double(start) * 1000.0 / sample_rate, limit = double(start + count) * 1000.0 / sample_rate;
    auto moved = [&](int64_t t) { return std::llround(std::min(double(t) + offset, limit)); };
    // Sizes are taken before the loops because the loops grow these vectors. Read after the token
    // loop, the token count would already include this segment's own tokens and shift
    // `first_token` too far.
    const auto segments_before = static_cast<int32_t>(joined.segments.size());
    const auto words_before = static_cast<int32_t>(joined.words.size());
    const auto tokens_before = static_cast<int32_t>(joined.tokens.size());
    for (auralis_token token : session.tokens) {
        token.start_ms = moved(token.start_ms);
        token.end_ms = moved(token.end_ms);
        // Assigned, not shifted: tokens and words point at the first segment this call appends,
        // whatever index the utterance gave them. The word index is shifted, so with 12 words
        // joined, word 3 becomes 15.
        token.segment = segments_before;
        token.word += words_before;
        joined.tokens.push_back(std::move(token));
    }
    for (auralis_word word : session.words) {
        word.start_ms = moved(word.start_ms);
        word.end_ms = moved(word.end_ms);
        word.segment = segments_before;
        word.first_token += tokens_before;
        joined.words.push_back(std::move(word));
    }
    for (auralis_segment segment : session.segments) {
        segment.start_ms = moved(segment.start_ms);
        segment.end_ms = moved(segment.end_ms);
        segment.first_word += words_before;
        segment.first_token += tokens_before;
        joined.segments.push_back(std::move(segment));
    }
    append_text(joined.text, session.text);
    append_text(joined.raw_text, session.raw_text);
    joined.frontend_us += session.frontend_us;
    joined.encode_us += session.encode_us;
    joined.decode_us += session.decode_us;
}

auralis_status parakeet_longform(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                 int64_t n_samples, const auralis_run_params* params) {
    dump_init();
    const SegmenterConfig config = make_segmenter_config(model.hparams);
    // The clock covers the whole scan and the planning of segments; this time is later reported as
    // part of the encode time.
    const int64_t start = ggml_time_us();
    ScanContext scan{session, model, config, samples};
    std::vector<SegmentSpan> segments;
    const RegionCallback callback = [&scan](int64_t b, int64_t len, std::vector<SpeechRegion>& out) {
        return vad_block_regions(scan, b, len, out);
    };
    if (auto s = parakeet_segmenter(n_samples, config, callback, segments); s) return s;
    const int64_t vad_us = ggml_time_us() - start;
    dump_segmentation(scan, segments);
    engine_log(kLogDebug, "parakeet long-form: %d scan blocks, %zu segments", scan.blocks, segments.size());

    auralis_run_params segment_params{};
    if (params != nullptr) segment_params = *params;
    // Segments run at token granularity whatever the caller asked for; the requested granularity
    // is applied once, to the joined result, by `settle_result`.
    segment_params.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    JoinedResult joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        // Clears the previous segment's result so that the join below sees this segment alone.
        reset_result(&session);
        const std::string stage = "seg." + std::to_string(i) + ".";
        dump_push_stage(stage.c_str());
        const auralis_status status = parakeet_run_utterance(session, model, samples + segments[i].start,
                                                             static_cast<int32_t>(segments[i].count), segment_params);
        // Popped before the status is checked, so the stage is also removed when the utterance
        // fails.
        dump_pop_stage();
        if (status != AURALIS_STATUS_OK) return status;
        join_segment(joined, session, segments[i].start, segments[i].count, double(config.sample_rate));
    }

    reset_result(&session);
    session.tokens = std::move(joined.tokens);
    session.words = std::move(joined.words);
    session.segments = std::move(joined.segments);
    session.text = std::move(joined.text);
    session.raw_text = std::move(joined.raw_text);
    session.frontend_us = joined.frontend_us;
    session.encode_us = vad_us + joined.encode_us;
    session.decode_us = joined.decode_us;
    // With no segments the result stays in its reset state and the call still succeeds.
    if (!session.segments.empty())
        settle_result(session, params != nullptr ? params->timestamps : AURALIS_TIMESTAMPS_TOKEN);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
