/*
 * Cuts a long clip into spans that each fit the longest segment, preferably in the middle of a
 * pause. The clip is scanned in blocks: a callback returns the speech regions of each block, which
 * are added to the pending audio, and as soon as that exceeds the maximum it is cut and the rest
 * carried over. Sample positions are integers and region times are seconds, so each cut is rounded
 * to samples first and the regions are then shifted by the rounded value.
 */
#include "arch/parakeet/long_form_segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace auralis {

namespace {

// A stored single-precision setting as the double its 6-digit text reads as
// (0.1f becomes exactly 0.1).
double widened(float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", double(value));
    return std::strtod(text, nullptr);
}

int64_t samples_of(double seconds, const SegmenterConfig& config) {
    return round_half_even(double(config.sample_rate) * seconds);
}

// A region touching the limit or ending at 0 does not count as speech inside the span.
bool has_speech_before(const std::vector<SpeechRegion>& regions, double limit) {
    return std::any_of(regions.begin(), regions.end(),
                       [&](const SpeechRegion& r) { return r.end > 0.0 && r.start < limit; });
}

// Where pending audio of `window` seconds is cut, in seconds.
double cut_time(const std::vector<SpeechRegion>& regions, double window, const SegmenterConfig& config) {
    // Tries the latest pause that lies fully between the minimum and the maximum, then the latest
    // whose middle does, then the maximum itself. With limits of 5 and 30 s, a lone pause from 28
    // to 31 s fails the first test but is cut at 29.5 s by the second. The result never exceeds
    // the maximum.
    const std::vector<SpeechRegion> pauses = collect_pauses(regions, window, config);
    const double lo = config.min_segment_seconds, hi = config.max_segment_seconds;
    for (auto p = pauses.rbegin(); p != pauses.rend(); ++p) {
        if (p->start >= lo && p->end <= hi) return (p->start + p->end) * 0.5;
    }
    for (auto p = pauses.rbegin(); p != pauses.rend(); ++p) {
        const double middle = (p->start + p->end) * 0.5;
        if (middle >= lo && middle <= hi) return middle;
    }
    return hi;
}

}  // namespace

SegmenterConfig make_segmenter_config(const ParakeetHparams& hp) {
    SegmenterConfig c;
    c.sample_rate = hp.frontend.sample_rate;
    // Seconds covered by one encoder frame: hop 160 at 16000 Hz with subsampling 8 gives 0.08 s.
    c.frame_seconds = double(hp.frontend.hop_length) / double(hp.frontend.sample_rate) * hp.subsampling_factor;
    c.speech_threshold = hp.speech_threshold;
    c.min_speech_seconds = widened(hp.min_speech_seconds);
    c.min_gap_seconds = widened(hp.min_gap_seconds);
    c.max_segment_seconds = widened(hp.max_segment_seconds);
    c.min_segment_seconds = widened(hp.min_segment_seconds);
    c.min_pause_seconds = widened(hp.min_pause_seconds);
    c.scan_block_seconds = widened(hp.scan_block_seconds);
    return c;
}

// Relies on the default rounding mode, in which 2.5 becomes 2 and 3.5 becomes 4.
int64_t round_half_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

bool fits_one_segment(int64_t n, const SegmenterConfig& config) {
    return n <= samples_of(config.max_segment_seconds, config);
}

bool needs_longform(const ParakeetHparams& hp, int64_t n) {
    return hp.has_vad_head && !fits_one_segment(n, make_segmenter_config(hp));
}

// The block lengths add up to n. When more than one block is needed, a block is shortened so that
// the last one is not left with a tiny remainder: a block of 1000, a tail of 100 and n = 1050 give
// 950 and 100.
std::vector<int64_t> split_scan_blocks(int64_t n, const SegmenterConfig& config) {
    const int64_t block = samples_of(config.scan_block_seconds, config);
    const int64_t tail = std::max(
        {int64_t(4), samples_of(config.short_tail_seconds, config), samples_of(config.long_tail_seconds, config)});
    std::vector<int64_t> blocks;
    for (int64_t sum = 0; sum < n;) {
        const int64_t rest = n - sum;
        int64_t next = rest <= block ? rest : std::min(rest - tail, block);
        // A scan block shorter than the tail would never advance.
        if (next < 1) next = std::max<int64_t>(std::min(rest, block), 1);
        blocks.push_back(next);
        sum += next;
    }
    return blocks;
}

std::vector<SpeechRegion> probs_to_regions(const float* probs, size_t count, const SegmenterConfig& config) {
    std::vector<SpeechRegion> regions;
    bool open = false;
    size_t first = 0;
    // Runs one step past the end, where `speech` is false, so a region still open at the last
    // frame gets closed. With 0.08 s frames, speech in frames 5 to 9 becomes 0.4 to 0.8 s.
    for (size_t i = 0; i <= count; ++i) {
        const bool speech = i < count && probs[i] >= config.speech_threshold;
        if (speech && !open) {
            open = true;
            first = i;
        } else if (!speech && open) {
            open = false;
            const double s = double(first) * config.frame_seconds, e = double(i) * config.frame_seconds;
            if (!regions.empty() && s - regions.back().end < config.min_gap_seconds) {
                regions.back().end = e;
            } else {
                regions.push_back({s, e});
            }
        }
    }
    // Short regions are dropped only after close ones were joined, so several short bursts with
    // small gaps can survive as one region.
    std::erase_if(regions, [&](const SpeechRegion& r) { return r.end - r.start < config.min_speech_seconds; });
    return regions;
}

std::vector<SpeechRegion> collect_pauses(std::vector<SpeechRegion> regions, double window,
                                         const SegmenterConfig& config) {
    std::sort(regions.begin(), regions.end(), [](const SpeechRegion& a, const SpeechRegion& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // The small margin keeps a pause of exactly the minimum length from being lost to
    // floating-point error.
    const double limit = config.min_pause_seconds - 0.000001;
    std::vector<SpeechRegion> pauses;
    double b = 0.0;
    for (const SpeechRegion& r : regions) {
        if (r.start - b >= limit) pauses.push_back({b, r.start});
        // The maximum keeps a region nested in an earlier one from moving the end of speech back.
        b = std::max(b, r.end);
    }
    if (window - b >= limit) pauses.push_back({b, window});
    return pauses;
}

// A clip that fits is returned whole without calling the callback, even if it holds no speech. A
// failing callback ends the work with its status, and spans already found stay in `out`.
auralis_status parakeet_segmenter(int64_t n, const SegmenterConfig& config, const RegionCallback& regions,
                                  std::vector<SegmentSpan>& out) {
    out.clear();
    if (n <= 0) return AURALIS_STATUS_OK;
    const int64_t max_len = samples_of(config.max_segment_seconds, config);
    if (n <= max_len) {
        out.push_back({0, n});
        return AURALIS_STATUS_OK;
    }
    const double rate = double(config.sample_rate);
    std::vector<SpeechRegion> pending_regions, block_regions;
    // `pos` is where the pending audio starts and `b` where the next block starts, both in samples
    // of the clip; between blocks b equals pos + pending.
    int64_t pending = 0, pos = 0, cuts = 0, b = 0;
    for (const int64_t len : split_scan_blocks(n, config)) {
        block_regions.clear();
        if (auto s = regions(b, len, block_regions); s) return s;
        // The callback's times count from the start of its block, while pending regions count from
        // `pos`.
        const double shift = double(pending) / rate;
        for (const SpeechRegion& r : block_regions) pending_regions.push_back({r.start + shift, r.end + shift});
        pending += len;
        b += len;
        while (pending > max_len) {
            int64_t cut = round_half_even(cut_time(pending_regions, double(pending) / rate, config) * rate);
            // A cut of no samples would never end the loop.
            if (cut < 1) cut = std::max<int64_t>(max_len, 1);
            const double tc = double(cut) / rate;
            // A stretch without speech gives no span, but `pos` still moves past it, so spans can
            // have gaps between them.
            if (has_speech_before(pending_regions, tc)) out.push_back({pos, cut});
            std::vector<SpeechRegion> rest;
            for (const SpeechRegion& r : pending_regions) {
                // Moves the remaining regions to the new start: after a cut at 22.5 s, a region
                // from 24 to 26 s becomes 1.5 to 3.5 s. One that crosses the cut, say 20 to 25 s,
                // counts as speech before it and continues as 0 to 2.5 s.
                if (r.end > tc) rest.push_back({std::max(r.start - tc, 0.0), r.end - tc});
            }
            pending_regions = std::move(rest);
            pos += cut;
            pending -= cut;
            ++cuts;
        }
    }
    if (cuts == 0) {
        out.push_back({pos, pending});
    } else if (pending >= config.min_block_samples && has_speech_before(pending_regions, double(pending) / rate)) {
        out.push_back({pos, pending});
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
