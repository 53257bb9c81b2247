/*
 * Drives a live stream through the session's StreamState. Begin checks the request, clears that
 * state, makes the encoder and decoder caches and computes the time conditioning for the chosen
 * delay. Feed appends samples and runs stream_step once the buffer has grown by one interval since
 * the last step; finish runs a last step with `final` set. Feed and finish go by the stream's
 * encoder cache to tell whether a stream was begun, so begin has to come first. Validation runs
 * the same check as begin and changes nothing in the session.
 */
#include "arch/voxtral_realtime/voxtral_realtime_stream.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_stream_step.h"
#include "arch/voxtral_realtime/voxtral_realtime_time.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"
#include "runtime/run_path.h"
#include "runtime/stream_path.h"

namespace auralis {

namespace {

using namespace voxtral_realtime;

constexpr int32_t kDefaultIntervalMs = 1000;
constexpr int32_t kLongestShortDelay = 15;
constexpr const char* kBeginPrefix = "voxtral_realtime stream_begin";

// Gate of the hooks that need a model: null for a missing session or model and for a model without
// backends, so callers may dereference the result.
const Model* usable_model(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return nullptr;
    const auto* model = static_cast<const Model*>(session->model);
    return model->devices.backends.empty() ? nullptr : model;
}

// 1, 14 and 15 pass and so does kOfflineDelay; 0 and 16 do not.
bool delay_allowed(int32_t delay) { return (delay >= 1 && delay <= kLongestShortDelay) || delay == kOfflineDelay; }

// The delay and interval a stream asks for; 14 or 1 for a bad record.
auralis_status requested_options(const auralis_stream_params* stream, int32_t& delay, int32_t& interval_ms) {
    // -1 means "not asked for" in both outputs. They are set before any return, so a stream
    // without an extension leaves begin to choose the defaults.
    delay = -1;
    interval_ms = -1;
    const void* ext = stream != nullptr ? stream->extension : nullptr;
    // The check of tag and size comes before the copy, which reads sizeof(record) bytes from the
    // caller's pointer.
    if (auto s = check_struct_ext(ext, AURALIS_TAG_VRST, sizeof(auralis_voxtral_realtime_stream_ext)); s) return s;
    if (ext == nullptr) return AURALIS_STATUS_OK;
    auralis_voxtral_realtime_stream_ext record;
    std::memcpy(&record, ext, sizeof(record));
    // -1 passes in both fields. An interval of 0 is allowed too and makes every feed run a step,
    // since the threshold is then 0 samples.
    if ((record.delay_tokens != -1 && !delay_allowed(record.delay_tokens)) || record.step_interval_ms < -1) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    delay = record.delay_tokens;
    interval_ms = record.step_interval_ms;
    return AURALIS_STATUS_OK;
}

// The model geometry the stream step needs: encoder chunks that fit the
// cache beside the sliding window, and a default delay the extension could ask.
auralis_status check_stream_geometry(const Model& model, int32_t delay) {
    const EncoderHparams& e = model.hparams.encoder;
    const int32_t ds = model.hparams.projector.downsample_factor;
    // The cache has to hold a full window of earlier positions and a whole new chunk together. The
    // sum is made in 64 bits so a huge window from the model file cannot wrap around.
    if (int64_t{e.sliding_window} + kEncoderChunkMax > kEncoderCacheSlots) {
        engine_log(kLogError,
                   "voxtral_realtime stream_begin: encoder sliding window %d + chunk %d exceeds the %d-slot stream "
                   "cache; this model cannot stream.",
                   e.sliding_window, kEncoderChunkMax, kEncoderCacheSlots);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // ds is tested first, so the remainder never divides by zero. Full chunks must be whole groups
    // of ds positions because encoder_chunk_graph refuses any other n_new.
    if (ds <= 0 || kEncoderChunkMax % ds != 0) {
        engine_log(kLogError,
                   "voxtral_realtime stream_begin: downsample factor %d does not divide the %d-position encoder "
                   "chunk; this model cannot stream.",
                   ds, kEncoderChunkMax);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The default matters only when the caller gave no delay. A model with default 20 is refused
    // here, but streams with delay_tokens 6.
    if (delay < 0 && !delay_allowed(model.hparams.time.default_num_delay_tokens)) {
        engine_log(kLogError,
                   "voxtral_realtime stream_begin: the model's default delay %d is not 1 to 15 or 30; ask for a delay "
                   "in the VRST extension.",
                   model.hparams.time.default_num_delay_tokens);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_request(const auralis_session* session, const auralis_stream_params* stream, int32_t& delay,
                             int32_t& interval_ms) {
    const Model* model = usable_model(session);
    if (model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (auto s = requested_options(stream, delay, interval_ms); s) return s;
    return check_stream_geometry(*model, delay);
}

// Resets everything except the encoder cache, the interval and the times. The cache handle is
// carried across the assignment because a fresh StreamState would lose its buffer without freeing
// it.
void clear_stream(StreamState& st) {
    const int32_t interval = st.interval_ms;
    const StreamTimes times = st.times;
    LmKvCache cache = st.encoder_kv;
    st = StreamState{};
    st.encoder_kv = cache;
    st.interval_ms = interval;
    st.times = times;
}

auralis_status make_caches(Session& session, const Model& model) {
    if (auto s = start_chunked_encoder(session.stream, model, kBeginPrefix); s) return s;
    const DecoderHparams& d = model.hparams.decoder;
    // A decoder cache that is large enough, even one left by an earlier run, is kept, and the ring
    // then has its n_ctx slots rather than sliding_window. A smaller one is freed before the new
    // one is allocated, so the two never take memory together.
    if (session.kv.k == nullptr || session.kv.n_ctx < d.sliding_window) {
        kv_cache_free(session.kv);
        if (!kv_init(session.kv, model.devices.primary, d.sliding_window, d.n_kv_heads, d.head_dim, d.n_layers,
                     lm_kv_element_type(session.kv_type))) {
            engine_log(kLogError, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
    }
    // A reused cache still holds rows of earlier work; they are zeroed and the counts set back
    // before the first prefill.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    session.kv.n_used = session.kv.n_valid = 0;
    return AURALIS_STATUS_OK;
}

// Writes the progress record no further than its own size.
void report(const auralis_session& session, bool updated, auralis_stream_progress* progress) {
    if (progress == nullptr) return;
    auralis_stream_progress filled{};
    fill_stream_progress(session, updated, &filled);
    constexpr size_t head = sizeof(progress->struct_size);
    // The caller's struct_size bounds the copy, so a shorter record is never overrun. The size
    // field itself is skipped and keeps the caller's value: with struct_size 24 and a head of 8
    // bytes, bytes 8 to 23 are written.
    const size_t size = size_t(std::min<uint64_t>(progress->struct_size, sizeof(filled)));
    if (size > head) {
        std::memcpy(reinterpret_cast<char*>(progress) + head, reinterpret_cast<const char*>(&filled) + head,
                    size - head);
    }
}

// The session of a begun stream, or null.
Session* open_stream(auralis_session* base) {
    if (usable_model(base) == nullptr) return nullptr;
    auto* session = static_cast<Session*>(base);
    return session->stream.encoder_kv.k != nullptr ? session : nullptr;
}

}  // namespace

auralis_status voxtral_realtime_stream_validate(auralis_session* session, const auralis_run_params*,
                                                const auralis_stream_params* stream) {
    int32_t delay = 0, interval = 0;
    return check_request(session, stream, delay, interval);
}

auralis_status voxtral_realtime_stream_begin(auralis_session* base, const auralis_run_params*,
                                             const auralis_stream_params* stream) {
    int32_t delay = 0, interval = 0;
    // Checking comes before clear_stream, so a refused request leaves the session's present stream
    // as it was.
    if (auto s = check_request(base, stream, delay, interval); s) return s;
    auto& session = *static_cast<Session*>(base);
    const auto& model = *static_cast<const Model*>(base->model);
    StreamState& st = session.stream;
    clear_stream(st);
    st.delay = delay >= 0 ? delay : model.hparams.time.default_num_delay_tokens;
    st.interval_ms = interval >= 0 ? interval : kDefaultIntervalMs;
    st.times = StreamTimes{};
    session.stream_counters = StreamCounters{};
    session.truncated = false;
    if (auto s = make_caches(session, model); s) return s;
    // The conditioning depends on the delay alone for a given model, so it is computed once here
    // and each step reads session.ada.
    if (auto s = ada_scale(session, model, st.delay); s) return s;
    dump_init();
    st.keep_embeddings = dump_enabled();
    return AURALIS_STATUS_OK;
}

auralis_status voxtral_realtime_stream_feed(auralis_session* base, const float* samples, int32_t n,
                                            auralis_stream_progress* progress) {
    Session* session = open_stream(base);
    // Null samples are fine with n of 0; such a call adds no audio but still reports progress.
    if (session == nullptr || n < 0 || (n > 0 && samples == nullptr)) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& model = *static_cast<const Model*>(base->model);
    if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
    StreamState& st = session->stream;
    if (n > 0) st.pcm.insert(st.pcm.end(), samples, samples + n);
    const int64_t sr = std::max(model.hparams.frontend.sample_rate, 1);
    const int64_t threshold = sr * st.interval_ms / 1000;
    bool changed = false;
    // Growth since the last step is what counts, because a step leaves some samples in the buffer
    // as context. At 16000 Hz and 1000 ms the threshold is 16000: with 1500 samples left over, the
    // next step runs once the buffer holds 17500.
    if (int64_t(st.pcm.size()) - st.buffered_after_step >= threshold) {
        if (auto s = stream_step(*session, model, false, &changed); s) return s;
        st.buffered_after_step = int64_t(st.pcm.size());
    }
    report(*session, changed, progress);
    return AURALIS_STATUS_OK;
}

auralis_status voxtral_realtime_stream_finish(auralis_session* base, auralis_stream_progress* progress) {
    Session* session = open_stream(base);
    if (session == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
    // The final step also takes audio that never reached the threshold. It needs no change flag,
    // as the report after it always says updated.
    if (auto s = stream_step(*session, *static_cast<const Model*>(base->model), true, nullptr); s) return s;
    report(*session, true, progress);
    return AURALIS_STATUS_OK;
}

void voxtral_realtime_stream_reset(auralis_session* base) {
    if (base == nullptr) return;
    auto& session = *static_cast<Session*>(base);
    // The cache is freed before clear_stream, which would otherwise carry the live handle over
    // into the cleared state.
    kv_cache_free(session.stream.encoder_kv);
    clear_stream(session.stream);
}

bool voxtral_realtime_accepts_extension(const auralis_model*, int32_t kind, uint32_t tag) {
    return kind == kExtensionStream && tag == AURALIS_TAG_VRST;
}

}  // namespace auralis
