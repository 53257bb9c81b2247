/*
 * Turns audio that arrives in pieces into a transcript that is revised as it grows. Begin fixes
 * the frame geometry and must come first; each feed buffers samples, flushes the frames whose
 * look-ahead is complete into per-layer cross rows and, once enough new frames are committed,
 * decodes all of them again. Finish flushes the rest without waiting for look-ahead and decodes if
 * anything changed. Positions are absolute frame numbers: `dropped` counts the samples already
 * removed from the front of the buffer, so dropped plus the buffer size is all the audio accepted.
 */
#include "arch/moonshine_streaming/moonshine_streaming_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/records.h"
#include "runtime/run_path.h"
#include "runtime/stream_path.h"

namespace auralis {

namespace {

constexpr int64_t kSampleRate = 16000;
constexpr int32_t kDefaultStableHistory = 3;

// Multiplies first to keep the precision: 1280 samples give 80000 us, and a single one gives 62
// after rounding down.
int64_t samples_to_us(int64_t samples) { return samples * 1000000 / kSampleRate; }

// The session and its model when the model can compute; null otherwise.
MoonshineStreamingModel const* usable_model(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return nullptr;
    const auto* model = static_cast<const MoonshineStreamingModel*>(session->model);
    return model->devices.backends.empty() ? nullptr : model;
}

// The interval the extension asks for (240 ms without one); 14 or 1 for a
// record that is too short, of another tag or with an interval below -1.
auralis_status requested_interval(const auralis_stream_params* stream, int32_t& interval_ms) {
    interval_ms = kMoonshineStreamingDefaultIntervalMs;
    const void* ext = stream != nullptr ? stream->extension : nullptr;
    if (auto s = check_struct_ext(ext, kMoonshineStreamingStreamTag, sizeof(auralis_moonshine_streaming_stream_ext));
        s) {
        return s;
    }
    if (ext == nullptr) return AURALIS_STATUS_OK;
    // Copied into a local record, so reading the fields does not depend on the alignment of the
    // caller's pointer.
    auralis_moonshine_streaming_stream_ext record;
    std::memcpy(&record, ext, sizeof(record));
    if (record.update_interval_ms < -1) return AURALIS_STATUS_INVALID_ARGUMENT;
    // -1 keeps the default set above. 0 is accepted and later becomes one frame, which means a
    // decode after every commit.
    if (record.update_interval_ms >= 0) interval_ms = record.update_interval_ms;
    return AURALIS_STATUS_OK;
}

// Drops the audio, the rows and the hypotheses, and gives each decoder layer an empty row list.
// The frame geometry and the run parameters stay; begin sets those.
void empty_stream(MoonshineStreamState& st, int32_t layers) {
    st.buffered.clear();
    st.buffered.shrink_to_fit();
    st.dropped = 0;
    st.cross_k.assign(size_t(layers), {});
    st.cross_v.assign(size_t(layers), {});
    st.committed = st.committed_at_decode = 0;
    st.full = false;
    st.history.clear();
}

// Marks the stream full once L frames are committed; later audio is ignored.
void moonshine_streaming_frame_limit(MoonshineStreamingSession& session, const MoonshineStreamingModel& model) {
    MoonshineStreamState& st = session.stream;
    if (st.full || st.committed < model.hparams.dec_max_position_embeddings) return;
    st.full = true;
    session.truncated = true;
    engine_log(kLogWarning,
               "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
               "ignored and the transcript ends there. See auralis_capabilities.max_audio_ms.",
               model.hparams.dec_max_position_embeddings, double(model.caps.max_audio_ms) / 1000.0);
    // The discarded samples move into `dropped`, so the total stays right: finish can still tell
    // that audio was received although the buffer is empty.
    st.dropped += int64_t(st.buffered.size());
    st.buffered.clear();
    st.buffered.shrink_to_fit();
}

std::vector<int32_t> moonshine_streaming_token_ids(const auralis_session& session) {
    std::vector<int32_t> ids;
    for (const auralis_token& t : session.tokens) ids.push_back(t.id);
    return ids;
}

// Clears the transcript between decodes of one stream. The stream counters and the truncated flag
// are not touched here, since the stream goes on.
void clear_result(auralis_session& session) {
    session.tokens.clear();
    session.words.clear();
    session.segments.clear();
    session.text.clear();
    session.raw_text.clear();
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    session.valid = false;
}

// Decodes all committed frames from their host rows.
auralis_status moonshine_streaming_decode_committed(MoonshineStreamingSession& session,
                                                    const MoonshineStreamingModel& model, bool final, bool quiet) {
    MoonshineStreamState& st = session.stream;
    if (st.committed < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    clear_result(session);
    // The cache is sized for the committed frames before their rows are copied in, and the decode
    // needs both. The old result is cleared first because storing a new one appends to it.
    if (auto s = moonshine_streaming_ensure_kv(session, model, st.committed); s) return s;
    if (auto s = cross_kv_commit(session, model, st.committed, st.cross_k, st.cross_v); s) return s;
    if (auto s = moonshine_streaming_decode(session, model, st.committed, &st.params, final, quiet); s) return s;
    // The decode resets the flag at its start, so the frame limit has to be recorded again after
    // it.
    if (st.full) session.truncated = true;
    st.committed_at_decode = st.committed;
    return AURALIS_STATUS_OK;
}

// The decode caught up with everything received.
void caught_up(auralis_session& session, bool updated, auralis_stream_progress* progress) {
    // Also used when a full stream ignores audio, so that the caller sees no backlog.
    session.stream_counters.audio_decoded_us = session.stream_counters.audio_received_us;
    fill_stream_progress(session, updated, progress);
}

}  // namespace

// Rounds up by integer arithmetic, 16 samples being one millisecond. With 320 samples per frame,
// 240 ms is 3840 samples and gives 12 frames, while 250 ms is 4000 samples, or 12.5 frames, and
// gives 13. An interval of 0 gives 0 and is raised to 1.
int32_t moonshine_streaming_interval_frames(int32_t interval_ms, int32_t samples_per_frame) {
    const int64_t s = std::max(1, samples_per_frame);
    const int64_t frames = ((16 * int64_t(interval_ms) + s) * 1000 - 1) / (s * 1000);
    return int32_t(std::clamp<int64_t>(frames, 1, INT32_MAX));
}

// Makes the same checks as begin without changing the session.
auralis_status moonshine_streaming_stream_validate(auralis_session* session, const auralis_run_params* /*params*/,
                                                   const auralis_stream_params* stream) {
    if (usable_model(session) == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    return requested_interval(stream, interval_ms);
}

// The model and the extension are checked before any state changes, so a refused begin leaves the
// session as it was.
auralis_status moonshine_streaming_stream_begin(auralis_session* base, const auralis_run_params* params,
                                                const auralis_stream_params* stream) {
    const MoonshineStreamingModel* model = usable_model(base);
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    int32_t interval_ms = 0;
    if (auto s = requested_interval(stream, interval_ms); s) return s;
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    const MoonshineStreamingHparams& hp = model->hparams;
    dump_init();
    MoonshineStreamState& st = session.stream;
    empty_stream(st, hp.dec_n_layers);
    st.left_context = moonshine_streaming_left_context(hp);
    st.right_context = moonshine_streaming_right_context(hp);
    st.margin = 4;
    st.samples_per_frame = 4 * hp.frame_len;
    // A caller's record may be shorter than this build's: its own fields over
    // the defaults.
    st.params = default_run_params();
    if (params != nullptr) {
        // The smaller of the two sizes bounds the copy: missing tail fields keep their defaults
        // and extra ones are ignored. struct_size is then set to the full size, because the stored
        // record is complete.
        const size_t size = std::min<uint64_t>(params->struct_size, sizeof(auralis_run_params));
        std::memcpy(&st.params, params, size);
        st.params.struct_size = sizeof(auralis_run_params);
    }
    st.interval_frames = moonshine_streaming_interval_frames(interval_ms, st.samples_per_frame);
    moonshine_kv_cache_rewind(session.kv);
    session.frontend_us = session.encode_us = session.decode_us = 0;
    // No caller clears these first: the stream starts with an empty result.
    reset_result(&session);
    return AURALIS_STATUS_OK;
}

// Encodes frames [s, b), where s lies up to `margin` frames before a, and keeps only [c, d) of the
// output. The frames around them serve as context. c is expected to be the current committed
// count, as both callers pass it, so that the rows follow on without gaps.
auralis_status moonshine_streaming_flush(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                         int32_t a, int32_t b, int32_t c, int32_t d) {
    MoonshineStreamState& st = session.stream;
    if (!(0 <= a && a <= c && c < d && d <= b)) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t spf = st.samples_per_frame;
    // Example: with a margin of 4, a left context of 10 and 30 frames committed, a is 20 and s is
    // 16. Near the start of the stream s stops at 0.
    const int32_t s = a - std::min(a, st.margin);
    // The window must not begin in audio that has already been removed; the index into the buffer
    // below would be negative.
    if (int64_t(s) * spf < st.dropped) {
        engine_log(kLogError,
                   "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, "
                   "pcm_start=%lld)",
                   (long long)(int64_t(s) * spf), (long long)st.dropped);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Turns the absolute frame into a buffer index. In the example, with 320 samples per frame, s
    // is at sample 5120; if 5120 samples were dropped, the index is 0.
    const int64_t first = int64_t(s) * spf - st.dropped, count = int64_t(b - s) * spf;
    if (first + count > int64_t(st.buffered.size()) || count <= 0 || count % model.hparams.frame_len != 0 ||
        count > INT32_MAX) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> encoded;
    int32_t frames = 0;
    if (auto status = encode_window(session, model, st.buffered.data() + first, int32_t(count), false, encoded, frames);
        status) {
        return status;
    }
    // The rows are picked by their offset from s, so any other frame count would assign them to
    // the wrong positions.
    if (frames != b - s) {
        engine_log(kLogError, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", frames, b - s);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t E = size_t(model.hparams.enc_d_model);
    std::vector<float> adapted;
    // Skips the c - s context rows, 14 in the example, and passes c as the absolute position of
    // the first row kept.
    if (auto status =
            moonshine_streaming_adapter(session, model, encoded.data() + size_t(c - s) * E, d - c, c, false, adapted);
        status) {
        return status;
    }
    if (adapted.size() != size_t(d - c) * size_t(model.hparams.dec_d_model)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto status = cross_kv_proj(session, model, adapted.data(), d - c, st.cross_k, st.cross_v); status) {
        return status;
    }
    // Advanced last, so after a failure the next flush starts again from the same frame.
    st.committed = d;
    return AURALIS_STATUS_OK;
}

// Compares hypotheses by token id. For [5,7,9], [5,7,8,2] and [5,7,9,1] the shared length starts
// at 3, falls to 2 at the second list and stays there, so the result is 2.
int32_t moonshine_streaming_stable_prefix(MoonshineStreamingSession& session, const std::vector<int32_t>& ids) {
    const int64_t history = session.stream_counters.stable_history;
    // With a history of one there is nothing to compare, so the whole hypothesis counts as stable.
    if (history == 1) return int32_t(ids.size());
    const size_t N = history > 0 ? size_t(history) : size_t(kDefaultStableHistory);
    auto& kept = session.stream.history;
    kept.push_back(ids);
    while (kept.size() > N) kept.pop_front();
    // Nothing is reported as stable until N hypotheses have been collected.
    if (kept.size() < N) return 0;
    size_t shared = kept.front().size();
    for (const auto& h : kept) {
        size_t i = 0;
        while (i < std::min(shared, h.size()) && h[i] == kept.front()[i]) ++i;
        shared = i;
    }
    return int32_t(shared);
}

auralis_status moonshine_streaming_stream_feed(auralis_session* base, const float* samples, int32_t n,
                                               auralis_stream_progress* progress) {
    const MoonshineStreamingModel* model = usable_model(base);
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    MoonshineStreamState& st = session.stream;
    // Without a begin there is no frame size to count by.
    if (st.samples_per_frame <= 0 || n < 0 || (n > 0 && samples == nullptr)) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Returns before the samples are counted or buffered, so an aborted call takes in no audio.
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    StreamCounters& counters = session.stream_counters;
    counters.audio_received_us += samples_to_us(n);
    if (st.full) {
        caught_up(session, false, progress);
        return AURALIS_STATUS_OK;
    }
    st.buffered.insert(st.buffered.end(), samples, samples + n);
    const int64_t spf = st.samples_per_frame;
    // Frames that have their full look-ahead. With 320 samples per frame, 12800 samples are 40
    // frames; a right context of 8 leaves 32 to commit. Early in a stream this is negative, and
    // the test below then skips the flush.
    const int64_t avail = (int64_t(st.buffered.size()) + st.dropped) / spf - st.right_context;
    const int32_t d = int32_t(std::min<int64_t>(model->hparams.dec_max_position_embeddings, avail));
    bool changed = false;
    if (d > st.committed) {
        if (auto s = moonshine_streaming_flush(session, *model, std::max(0, st.committed - st.left_context),
                                               d + st.right_context, st.committed, d);
            s) {
            return s;
        }
        moonshine_streaming_frame_limit(session, *model);
        counters.audio_decoded_us = samples_to_us(int64_t(st.committed) * spf);
        // The next flush reads from margin plus left context before the committed frame, so
        // everything earlier can go. Trimming further would make that flush fail. With 30
        // committed, a margin of 4 and a left context of 10, the buffer then starts at frame 16.
        const int64_t keep = int64_t(std::max(0, st.committed - st.margin - st.left_context)) * spf;
        // After the frame limit was reached the buffer is empty and `dropped` is already past
        // `keep`, so nothing is erased.
        if (keep > st.dropped && keep - st.dropped < int64_t(st.buffered.size())) {
            st.buffered.erase(st.buffered.begin(), st.buffered.begin() + (keep - st.dropped));
            st.dropped = keep;
        }
        // The distance is measured from the last decode, not from the last feed, so small feeds
        // add up until the interval is reached.
        if (st.committed > st.committed_at_decode && st.committed - st.committed_at_decode >= st.interval_frames) {
            const std::string before = session.text;
            if (auto s = moonshine_streaming_decode_committed(session, *model, false, true); s) return s;
            const int32_t stable = moonshine_streaming_stable_prefix(session, moonshine_streaming_token_ids(session));
            // The count reported as stable does not shrink between interim decodes, even if a
            // newer hypothesis disagrees earlier.
            counters.n_tokens = std::max(counters.n_tokens, stable);
            if (session.text != before) {
                ++counters.revision;
                changed = true;
            }
        }
    }
    fill_stream_progress(session, changed, progress);
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_streaming_stream_finish(auralis_session* base, auralis_stream_progress* progress) {
    const MoonshineStreamingModel* model = usable_model(base);
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    MoonshineStreamState& st = session.stream;
    if (st.samples_per_frame <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    StreamCounters& counters = session.stream_counters;
    // No audio was received at all: finish succeeds with an empty result.
    if (st.buffered.empty() && st.dropped == 0) {
        ++counters.revision;
        caught_up(session, false, progress);
        return AURALIS_STATUS_OK;
    }
    const int32_t fl = model->hparams.frame_len;
    // Fills the last partial piece with silence. With frame_len 80, 1270 samples become 1280,
    // which completes a fourth frame of 320.
    if (st.buffered.size() % size_t(fl) != 0) st.buffered.resize((st.buffered.size() / fl + 1) * fl, 0.0f);
    const int64_t total_frames = (int64_t(st.buffered.size()) + st.dropped) / st.samples_per_frame;
    const int32_t L = model->hparams.dec_max_position_embeddings;
    const int32_t f = int32_t(std::min<int64_t>(total_frames, INT32_MAX));
    const int32_t d = std::min(L, f);
    // The end of the audio replaces the missing look-ahead: the window stops at f when fewer than
    // right_context frames follow.
    if (d > st.committed) {
        if (auto s = moonshine_streaming_flush(session, *model, std::max(0, st.committed - st.left_context),
                                               std::min(d + st.right_context, f), st.committed, d);
            s) {
            fill_stream_progress(session, session.valid, progress);
            return s;
        }
    }
    // Applies only when audio exceeds the limit; a stream that ends on exactly L frames is not
    // marked full here.
    if (f > L) moonshine_streaming_frame_limit(session, *model);
    if (st.committed <= 0) {
        ++counters.revision;
        caught_up(session, false, progress);
        return AURALIS_STATUS_OK;
    }
    // If the last interim decode already covered every committed frame and gave a result, that
    // result is final and no second decode is needed.
    if (st.committed > st.committed_at_decode || !session.valid) {
        if (auto s = moonshine_streaming_decode_committed(session, *model, true, false); s) {
            fill_stream_progress(session, session.valid, progress);
            return s;
        }
    } else if (session.truncated && (session.repetition || !st.full)) {
        // The interim decode logged its early stop at debug level, so the warning is given now. A
        // stream cut by the frame limit alone has already been warned about.
        engine_log(kLogWarning,
                   "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                   "incomplete.",
                   session.repetition ? "stopped when the output began repeating" : "reached the generation budget");
    }
    // Replaces the stable count: after finish the whole transcript is final.
    counters.n_tokens = int32_t(session.tokens.size());
    counters.n_words = int32_t(session.words.size());
    counters.n_segments = int32_t(session.segments.size());
    st.history.clear();
    ++counters.revision;
    caught_up(session, session.valid, progress);
    return AURALIS_STATUS_OK;
}

// Needs the model for the number of decoder layers, so a session without one is left alone.
void moonshine_streaming_stream_reset(auralis_session* base) {
    if (base == nullptr || base->model == nullptr) return;
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    const auto& model = *static_cast<const MoonshineStreamingModel*>(base->model);
    empty_stream(session.stream, model.hparams.dec_n_layers);
}

bool moonshine_streaming_accepts_extension(const auralis_model* /*model*/, int32_t kind, uint32_t tag) {
    return kind == kExtensionStream && tag == kMoonshineStreamingStreamTag;
}

}  // namespace auralis
