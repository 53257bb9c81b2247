/*
 * Encodes audio in two stages that share one ChunkedEncoderState: conv_front turns new mel frames
 * into rows queued in conv_rows, and encode_waiting_rows drains that queue through cached encoder
 * chunks into embeddings. start_chunked_encoder has to run first, because both stages read the
 * caches it makes. Each stage builds a graph in the session's context, runs it through
 * compute_graph, and moves its consumed or produced counts only after the compute succeeded.
 * encode_clip_chunked drives the same two stages over a whole clip, with a state of its own.
 */
#include "arch/voxtral_realtime/voxtral_realtime_chunked_encoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_stream_graphs.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "runtime/compute_pass.h"

namespace auralis::voxtral_realtime {

namespace {

constexpr size_t kConvContextBytes = size_t{64} << 20;
constexpr size_t kEncoderChunkBytes = size_t{256} << 20;
constexpr int32_t kSchedulerNodes = 16384;
constexpr int32_t kEncoderCacheF32 = 0;
// Mel frames one conv front of a whole clip takes: one full encoder chunk.
constexpr int32_t kClipSliceFrames = 2 * kEncoderChunkMax;

// The chunk's frames, frame-major, from the band-major features.
std::vector<float> frame_major_chunk(const MelFrames& mel, int32_t mels, int32_t first, int32_t count) {
    std::vector<float> chunk(size_t(mels) * size_t(count));
    for (int32_t t = 0; t < count; ++t) {
        // Turns an absolute frame number into a column of the buffer: with mel.first 960 and first
        // 1000, t = 0 reads column 40. The caller must keep first at or above mel.first and the
        // whole range inside mel.frames.
        const size_t j = size_t(first - mel.first + t);
        for (int32_t b = 0; b < mels; ++b)
            chunk[size_t(t) * size_t(mels) + size_t(b)] = mel.values[size_t(b) * size_t(mel.frames) + j];
    }
    return chunk;
}

// The additive mask of a chunk: query i (absolute produced + i) sees the
// cached positions of the window that lie within the sliding window behind it.
std::vector<ggml_fp16_t> chunk_mask(const ChunkedEncoderState& st, const EncoderChunkWindow& win, int32_t sliding) {
    // Starts fully closed, one row of read_len entries per query; only visible pairs are opened
    // below.
    std::vector<ggml_fp16_t> mask(size_t(win.n_new) * size_t(win.read_len), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t i = 0; i < win.n_new; ++i) {
        const int64_t q = int64_t{st.encoder_produced} + i;
        for (int32_t j = 0; j < win.read_len; ++j) {
            // Cache slot s holds absolute position encoder_evicted + s, so the comparison with q
            // stays right after the cache has slid.
            const int64_t a = int64_t{st.encoder_evicted} + win.read_start + j;
            // Causal, and the window counts the query itself: with sliding 4, the query at 10 sees
            // positions 7 to 10.
            if (a <= q && q - a < sliding) mask[size_t(i) * size_t(win.read_len) + size_t(j)] = open;
        }
    }
    return mask;
}

// The window of the next chunk of n_new positions, sliding the cache first
// when the chunk would run past its end.
EncoderChunkWindow next_window(ChunkedEncoderState& st, const Model& model, int32_t n_new) {
    const int32_t sliding = model.hparams.encoder.sliding_window;
    // Example with a sliding window of 750: at write slot 1200 a chunk of 512 would end at 1712,
    // past 1536. The last 750 slots move to the front, encoder_evicted grows by 450 and the write
    // slot becomes 750. The chunk then fits because chunked_encoder_fits bounds the window plus
    // one chunk.
    if (st.encoder_write_slot + n_new > kEncoderCacheSlots) {
        const int32_t keep = std::min(sliding, st.encoder_write_slot);
        slide_encoder_cache(st.encoder_kv, model, keep, st.encoder_write_slot);
        // Keeps encoder_evicted + encoder_write_slot equal to encoder_produced across a slide.
        st.encoder_evicted += st.encoder_write_slot - keep;
        st.encoder_write_slot = keep;
    }
    EncoderChunkWindow win;
    win.n_new = n_new;
    win.write_slot = st.encoder_write_slot;
    // The oldest slot the chunk's first query may see. Write slot 750 and a window of 750 give
    // read_start 1, and 512 new positions then give read_len 1261.
    win.read_start = std::max(st.encoder_write_slot - sliding + 1, 0);
    win.read_len = st.encoder_write_slot + n_new - win.read_start;
    return win;
}

auralis_status encode_chunk(Session& session, const Model& model, ChunkedEncoderState& st, int32_t n_new,
                            const GraphLabel& label) {
    // Must come before chunk_mask, since a slide changes the encoder_evicted that the mask is
    // computed from.
    const EncoderChunkWindow win = next_window(st, model, n_new);
    if (auto s = fresh_context(session, kEncoderChunkBytes); s) return s;
    const EncoderChunkGraph g =
        encoder_chunk_graph(session.compute_ctx, model.weights, model.hparams, st.encoder_kv, win, session.flash_enc);
    if (g.graph == nullptr || g.proj_out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    std::vector<int32_t> positions(static_cast<size_t>(n_new));
    // Absolute positions rather than cache slots, so they keep counting up when the cache slides.
    for (int32_t i = 0; i < n_new; ++i) positions[size_t(i)] = st.encoder_produced + i;
    const std::vector<ggml_fp16_t> mask = chunk_mask(st, win, model.hparams.encoder.sliding_window);
    const auto upload = [&] {
        ggml_backend_tensor_set(g.embed_in, st.conv_rows.data(), 0, ggml_nbytes(g.embed_in));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    };
    int64_t compute_us = 0;
    if (auto s = compute_graph(session, model, label, g.graph, upload, &compute_us); s) return s;
    st.times.encoder_compute_us += compute_us;
    const size_t before = st.embeddings.size();
    st.embeddings.resize(before + size_t(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, st.embeddings.data() + before, 0, ggml_nbytes(g.proj_out));
    // The rows leave the queue only now that their embeddings are stored; a failure above leaves
    // them waiting and encoder_produced unchanged.
    st.conv_rows.erase(st.conv_rows.begin(), st.conv_rows.begin() + std::ptrdiff_t(ggml_nelements(g.embed_in)));
    st.encoder_write_slot += n_new;
    st.encoder_produced += n_new;
    st.embeddings_produced += g.n_proj;
    return AURALIS_STATUS_OK;
}

// Frees the cache of a state that lives for one call.
struct EncoderCacheRelease {
    LmKvCache& cache;
    // Runs on every return path, early errors included.
    ~EncoderCacheRelease() { kv_cache_free(cache); }
};

}  // namespace

bool chunked_encoder_fits(const Hparams& hp) {
    const int32_t ds = hp.projector.downsample_factor;
    // ds is tested before the modulo, which would otherwise divide by zero. A factor of 4 divides
    // 512 evenly; a factor of 3 leaves 2 positions over and is refused.
    return int64_t{hp.encoder.sliding_window} + kEncoderChunkMax <= kEncoderCacheSlots && ds > 0 &&
           kEncoderChunkMax % ds == 0;
}

auralis_status compute_graph(Session& session, const Model& model, const GraphLabel& label, ggml_cgraph* graph,
                             const std::function<void()>& upload, int64_t* compute_us) {
    if (session_scheduler(&session, model.devices.backends, kSchedulerNodes, kLogPrefix) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Drops the previous graph's allocation before this one is placed.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) {
        engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", label.op, label.what);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The inputs have backend memory only after the allocation, so the upload cannot run earlier.
    upload();
    default_thread_count(session.sched, session.n_threads);
    // Taken after the upload, so compute_us covers the graph run alone; on failure it is left
    // unwritten.
    const int64_t t0 = ggml_time_us();
    if (const ggml_status s = ggml_backend_sched_graph_compute(session.sched, graph); s != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: %s graph compute failed (%d)", label.op, label.what, int(s));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
    return AURALIS_STATUS_OK;
}

auralis_status start_chunked_encoder(ChunkedEncoderState& st, const Model& model, const char* op) {
    const EncoderHparams& e = model.hparams.encoder;
    st.conv0_cache.assign(size_t(2 * e.num_mel_bins), 0.0f);
    st.conv1_cache.assign(size_t(e.d_model), 0.0f);
    // Releases the cache of an earlier start before a new one is made. The counters, conv_rows and
    // embeddings are not touched here, so a reused state needs them reset by its caller.
    kv_cache_free(st.encoder_kv);
    if (!kv_init(st.encoder_kv, model.devices.primary, kEncoderCacheSlots, e.n_heads, e.head_dim, e.n_layers,
                 kEncoderCacheF32)) {
        engine_log(kLogError, "%s: encoder KV cache allocation failed — out of memory.", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(st.encoder_kv.buffer, 0);
    return AURALIS_STATUS_OK;
}

auralis_status conv_front(Session& session, const Model& model, ChunkedEncoderState& st, const MelFrames& mel,
                          const GraphLabel& label) {
    // The conv front halves the frame count and the projector divides it by downsample_factor, so
    // one group yields one embedding.
    const int32_t group = 2 * model.hparams.projector.downsample_factor;
    // Rounds down to whole groups: with a factor of 4, usable 1003 and 960 consumed, 43 new frames
    // become 40, and the other 3 wait for a later call.
    const int32_t n_new = (mel.usable - st.mel_consumed) / group * group;
    if (n_new <= 0) return AURALIS_STATUS_OK;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    const int64_t t0 = ggml_time_us();
    if (auto s = fresh_context(session, kConvContextBytes); s) return s;
    const EmbedderChunkGraph g = embedder_chunk_graph(session.compute_ctx, model.weights, model.hparams, n_new);
    if (g.graph == nullptr || g.out == nullptr || g.conv1_next == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int32_t mels = model.hparams.encoder.num_mel_bins;
    const std::vector<float> chunk = frame_major_chunk(mel, mels, st.mel_consumed, n_new);
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, ggml_nbytes(g.mel_in));
        ggml_backend_tensor_set(g.conv0_cache, st.conv0_cache.data(), 0, ggml_nbytes(g.conv0_cache));
        ggml_backend_tensor_set(g.conv1_cache, st.conv1_cache.data(), 0, ggml_nbytes(g.conv1_cache));
    };
    if (auto s = compute_graph(session, model, label, g.graph, upload, nullptr); s) return s;
    const size_t before = st.conv_rows.size();
    st.conv_rows.resize(before + size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, st.conv_rows.data() + before, 0, ggml_nbytes(g.out));
    // The chunk is frame-major, so its last 2 * mels floats are its last two frames. There are
    // always two, as n_new is at least one group.
    std::copy(chunk.end() - 2 * mels, chunk.end(), st.conv0_cache.begin());
    ggml_backend_tensor_get(g.conv1_next, st.conv1_cache.data(), 0, ggml_nbytes(g.conv1_next));
    st.mel_consumed += n_new;
    st.times.conv_us += ggml_time_us() - t0;
    return AURALIS_STATUS_OK;
}

auralis_status encode_waiting_rows(Session& session, const Model& model, ChunkedEncoderState& st,
                                   const GraphLabel& label) {
    const int64_t t0 = ggml_time_us();
    const size_t width = size_t(model.hparams.encoder.d_model);
    auralis_status status = AURALIS_STATUS_OK;
    while (status == AURALIS_STATUS_OK && !st.conv_rows.empty()) {
        if (session_check_abort(&session)) {
            status = AURALIS_STATUS_ABORTED;
            break;
        }
        // 1100 waiting rows go as chunks of 512, 512 and 76. An abort or failure between them
        // leaves the rest queued.
        status =
            encode_chunk(session, model, st, std::min(int32_t(st.conv_rows.size() / width), kEncoderChunkMax), label);
    }
    st.times.encoder_us += ggml_time_us() - t0;
    return status;
}

void slide_encoder_cache(LmKvCache& cache, const Model& model, int32_t keep, int32_t write_slot) {
    if (keep <= 0 || cache.k == nullptr) return;
    const size_t slot_bytes =
        size_t(model.hparams.encoder.n_heads) * size_t(model.hparams.encoder.head_dim) * ggml_element_size(cache.k);
    // Goes through host memory because source and target can overlap: keeping 750 slots that end
    // at 1200 copies slots 450 to 1199 onto 0 to 749.
    std::vector<char> host(size_t(keep) * slot_bytes);
    for (int32_t layer = 0; layer < model.hparams.encoder.n_layers; ++layer) {
        // Layers lie one after another, n_ctx slots each. The slot size comes from cache.k, so
        // keys and values must share an element type.
        const size_t base = size_t(layer) * size_t(cache.n_ctx) * slot_bytes;
        for (ggml_tensor* t : {cache.k, cache.v}) {
            ggml_backend_tensor_get(t, host.data(), base + size_t(write_slot - keep) * slot_bytes, host.size());
            ggml_backend_tensor_set(t, host.data(), base, host.size());
        }
    }
}

auralis_status encode_clip_chunked(Session& session, const Model& model, const MelFrames& mel, const GraphLabel& label,
                                   std::vector<float>& rows) {
    ChunkedEncoderState st;
    // Declared after st, so it is destroyed first, while the cache it refers to still exists.
    const EncoderCacheRelease release{st.encoder_kv};
    if (auto s = start_chunked_encoder(st, model, label.op); s) return s;
    // Needs the same whole group as conv_front, so each pass consumes frames and the loop ends.
    // With a factor of 4, 2500 usable frames go as 1024, 1024 and 448, and the last 4 are left
    // out.
    while (st.mel_consumed + 2 * model.hparams.projector.downsample_factor <= mel.usable) {
        MelFrames slice = mel;
        // Capping the frames at 1024 keeps the queue to at most one encoder chunk of 512 rows.
        slice.usable = std::min(mel.usable, st.mel_consumed + kClipSliceFrames);
        if (auto s = conv_front(session, model, st, slice, label); s) return s;
        if (auto s = encode_waiting_rows(session, model, st, label); s) return s;
    }
    rows = std::move(st.embeddings);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral_realtime
