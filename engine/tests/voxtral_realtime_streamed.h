// Streams on a loaded Voxtral Realtime session through the runtime's stream
// calls: begin with the VRST options, feed a clip in pieces of one size,
// finish; and the offline run of the same clip to compare with.
//
// Header-only: every test program is a single source file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_run.h"
#include "auralis.h"
#include "runtime/arch_ops.h"
#include "runtime/stream_path.h"
#include "voxtral_realtime_loaded.h"

namespace voxtral_realtime_fixture {

inline auralis_voxtral_realtime_stream_ext stream_ext(int32_t delay, int32_t interval_ms) {
    auralis_voxtral_realtime_stream_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = AURALIS_TAG_VRST;
    ext.delay_tokens = delay;
    ext.step_interval_ms = interval_ms;
    return ext;
}

inline auralis_status begin_stream(Loaded& loaded, int32_t delay, int32_t interval_ms) {
    const auralis_voxtral_realtime_stream_ext ext = stream_ext(delay, interval_ms);
    const auralis_stream_params stream{sizeof(auralis_stream_params), &ext};
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    return auralis::stream_begin(&loaded.session(), &rp, &stream);
}

// Feeds `samples` in pieces of `piece` (all at once for 0); the first
// failing status, or 0.
inline auralis_status feed_in_pieces(Loaded& loaded, const std::vector<float>& samples, size_t piece,
                                     auralis_stream_progress* progress = nullptr) {
    const size_t step = piece == 0 ? std::max<size_t>(samples.size(), 1) : piece;
    for (size_t at = 0; at < samples.size(); at += step) {
        const size_t n = std::min(step, samples.size() - at);
        if (auto s = auralis::stream_feed(&loaded.session(), samples.data() + at, int32_t(n), progress); s) return s;
    }
    return AURALIS_STATUS_OK;
}

// A whole stream with the embeddings kept; its status.
inline auralis_status stream_clip(Loaded& loaded, const std::vector<float>& samples, size_t piece, int32_t delay,
                                  int32_t interval_ms = -1) {
    if (auto s = begin_stream(loaded, delay, interval_ms); s) return s;
    loaded.session().stream.keep_embeddings = true;
    if (auto s = feed_in_pieces(loaded, samples, piece); s) return s;
    return auralis::stream_finish(&loaded.session(), nullptr);
}

// The stream's output decoded, control tokens included.
inline std::string stream_raw_text(Loaded& loaded) {
    const std::vector<int32_t>& ids = loaded.session().stream.output;
    return loaded.model().vocabulary.decode(ids.data(), int64_t(ids.size()));
}

// The offline run at `delay`; its text.
inline std::string offline_text(Loaded& loaded, const std::vector<float>& samples, int32_t delay) {
    std::string text;
    const auralis_status s = auralis::voxtral_realtime_run_offline(loaded.session(), loaded.model(), samples.data(),
                                                                   int32_t(samples.size()), delay, false, 0, text);
    return s == AURALIS_STATUS_OK ? text : "failed: " + std::to_string(int(s));
}

}  // namespace voxtral_realtime_fixture
