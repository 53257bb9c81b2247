/*
 * Runs a whole feature matrix through the network chunk by chunk, carrying the speaker cache and
 * FIFO in the stream state. For each chunk it picks a window of mel frames, subsamples it in one
 * graph, then runs a second graph over cache, FIFO and chunk together, and hands the embeddings
 * and predictions to the state update. Results pass between the two graphs through host vectors in
 * the state, since both share one scheduler and allocating the second resets it. The update
 * changes the cache and FIFO that the next chunk reads, so chunks must run in order.
 */
#include "blocks/sortformer/sortformer_stream.h"

#include <algorithm>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/pre_encode.h"
#include "blocks/graph.h"
#include "blocks/sortformer/sortformer_step_graph.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

// Room for tensor and graph records alone: the context is created with no_alloc, and tensor data
// lives in scheduler buffers. Both graphs of a chunk share it.
constexpr size_t kChunkContextBytes = size_t(32) << 20;

// Holds references and borrowed pointers, so it must not outlive the call that made it. The
// features are n_mels rows of n_frames values.
struct StreamInputs {
    const SortformerHparams& hparams;
    const FastConformerConfig& encoder_hparams;
    const FastConformerWeights& encoder;
    const SortformerHeadWeights& head;
    const char* backend_name;
    ggml_backend_sched_t sched;
    int32_t n_threads;
    const SortformerStreamConfig& config;
    const float* features;
    int32_t n_mels, n_frames;
};

bool arguments_ok(const StreamInputs& in) {
    const SortformerStreamConfig& c = in.config;
    // The window code divides by the subsampling factor, and a positive chunk length is what makes
    // the main loop advance.
    if (in.encoder_hparams.subsampling_factor <= 0 || c.chunk_len <= 0 || in.sched == nullptr ||
        in.features == nullptr) {
        return false;
    }
    return c.left_context >= 0 && c.right_context >= 0 && c.spkcache_len >= 1 && c.spkcache_update_period >= 1;
}

auralis_status allocate(const StreamInputs& in, ggml_cgraph* graph, int64_t extent) {
    // The reset drops the previous graph's allocation, so its outputs must have been copied to
    // host memory before this point.
    ggml_backend_sched_reset(in.sched);
    if (!sched_alloc_logged(in.sched, graph, kSortformerTag, 0, extent)) {
        engine_log(kLogError, "sortformer streaming: graph allocation failed");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status run(const StreamInputs& in, ggml_cgraph* graph, const char* failure) {
    default_thread_count(in.sched, in.n_threads);
    if (ggml_backend_sched_graph_compute(in.sched, graph) != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s", failure);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

// The window's encoder frames into st.chunk_embs (A rows of E).
auralis_status subsample(const StreamInputs& in, SortformerStreamState& st, const ChunkWindow& w, int32_t& a) {
    const int32_t length = w.stop - w.begin;
    ggml_tensor* mel = named_input(st.ctx, "chunk.mel.in", length, in.n_mels, 1, 1);
    ggml_tensor* out = mel == nullptr
                           ? nullptr
                           : pre_encode(st.ctx, in.encoder.pre_encode, mel, sortformer_conv_flags(in.backend_name),
                                        "chunk.pre_encode", kSortformerTag, nullptr);
    ggml_cgraph* graph = out == nullptr ? nullptr : ggml_new_graph_custom(st.ctx, kSortformerGraphNodes, false);
    if (graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    st.chunk_mel.resize(size_t(length) * size_t(in.n_mels));
    for (int32_t m = 0; m < in.n_mels; ++m) {
        // Cuts the window out of each mel row and packs the pieces closely. With 1000 frames,
        // begin 80 and length 200, row 2 is read from offset 2080 and written at 400.
        std::copy_n(in.features + size_t(m) * size_t(in.n_frames) + size_t(w.begin), length,
                    st.chunk_mel.begin() + std::ptrdiff_t(size_t(m) * size_t(length)));
    }
    if (auto s = allocate(in, graph, length); s) return s;
    // Input can be written only after the allocation, as the tensor has no memory before it.
    ggml_backend_tensor_set(mel, st.chunk_mel.data(), 0, ggml_nbytes(mel));
    if (auto s = run(in, graph, "sortformer streaming: pre_encode compute failed"); s) return s;
    // The frame count comes from the graph's real output shape, not from dividing the window
    // length by the subsampling factor.
    a = int32_t(out->ne[1]);
    st.chunk_embs.resize(size_t(ggml_nelements(out)));
    ggml_backend_tensor_get(out, st.chunk_embs.data(), 0, ggml_nbytes(out));
    return AURALIS_STATUS_OK;
}

// The step over [speaker cache | FIFO | chunk] into st.step_preds.
auralis_status step(const StreamInputs& in, SortformerStreamState& st, int32_t a) {
    const int32_t e = in.encoder_hparams.d_model, d = st.spkcache_frames, t = st.fifo_frames, f = d + t + a;
    // The three parts must hold exactly d, t and a rows of e values: the upload below copies as
    // many bytes as the f-row tensor has, whatever the length of this vector.
    st.concat.clear();
    st.concat.insert(st.concat.end(), st.spkcache_embs.begin(), st.spkcache_embs.end());
    st.concat.insert(st.concat.end(), st.fifo_embs.begin(), st.fifo_embs.end());
    st.concat.insert(st.concat.end(), st.chunk_embs.begin(), st.chunk_embs.end());
    const SortformerStepGraph g =
        sortformer_build_stream_graph(st.ctx, in.hparams, in.encoder_hparams, in.encoder, in.head, in.backend_name, f);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The table depends on f, which changes as the cache and FIFO fill up, so it is rebuilt for
    // each step.
    sortformer_rel_pos_table(st.pos_table, st.inv_freq, 2 * int64_t(f) - 1, e);
    if (auto s = allocate(in, g.graph, f); s) return s;
    ggml_backend_tensor_set(g.concat_in, st.concat.data(), 0, ggml_nbytes(g.concat_in));
    // An encoder without conformer blocks has no use for the positions, and
    // the graph gives them no memory.
    if (g.pos_emb_in->buffer != nullptr) {
        ggml_backend_tensor_set(g.pos_emb_in, st.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    if (auto s = run(in, g.graph, "sortformer streaming: infer compute failed"); s) return s;
    st.step_preds.resize(size_t(ggml_nelements(g.preds)));
    ggml_backend_tensor_get(g.preds, st.step_preds.data(), 0, ggml_nbytes(g.preds));
    return AURALIS_STATUS_OK;
}

// One chunk's graphs: subsampling, dropping and the step. *a is the chunk's
// encoder frame count, left 0 when the chunk adds nothing.
auralis_status chunk_graphs(const StreamInputs& in, SortformerStreamState& st, const ChunkWindow& w, int32_t* a) {
    if (auto s = subsample(in, st, w, *a); s) return s;
    if (w.drop > 0) {
        // The overlap may cover more frames than the subsampling produced; the minimum keeps the
        // erase inside the vector.
        const int32_t e = in.encoder_hparams.d_model, dropped = std::min(*a, w.drop);
        st.chunk_embs.erase(st.chunk_embs.begin(), st.chunk_embs.begin() + std::ptrdiff_t(size_t(dropped) * size_t(e)));
        *a -= dropped;
    }
    // Without a frame between the left and right context there is nothing new to add. With a = 7,
    // lc = 1 and rc = 7 the rest is -1, so the step is skipped and the caller makes no update.
    if (*a - w.lc - w.rc <= 0) {
        *a = 0;
        return AURALIS_STATUS_OK;
    }
    return step(in, st, *a);
}

}  // namespace

ChunkWindow sortformer_chunk_window(const SortformerStreamConfig& c, int32_t f, int32_t n, int32_t start) {
    ChunkWindow w;
    // Computed in 64 bits because start + f * chunk_len can exceed the int32 range before the
    // minimum brings it back to n.
    const int64_t chunk_end = std::min<int64_t>(n, int64_t(start) + int64_t(f) * c.chunk_len);
    if (c.first_chunk_frames > 0) {
        const bool first = start == 0;
        // In this mode later windows reach back by chunk_overlap mel frames, so that the
        // subsampling sees earlier input, and drop_frames encoder frames are then removed from the
        // front.
        w.begin = first ? 0 : std::max(0, start - c.chunk_overlap);
        w.end = first ? std::min(n, c.first_chunk_frames) : int32_t(chunk_end);
        w.stop = w.end;
        w.drop = first ? 0 : c.drop_frames;
        return w;
    }
    const int32_t lw = int32_t(std::min<int64_t>(start, int64_t(f) * c.left_context));
    w.end = int32_t(chunk_end);
    const int32_t rw = int32_t(std::min<int64_t>(n - w.end, int64_t(f) * c.right_context));
    w.begin = start - lw;
    w.stop = w.end + rw;
    // The left context is rounded to the nearest encoder frame and the right one up. With f = 8,
    // chunk_len = 6, contexts 1 and 7, start = 48 and n = 1000, the core is 48 to 96 and the
    // window 40 to 152, so lc = (4 + 8) / 8 = 1 and rc = (56 + 7) / 8 = 7.
    w.lc = (f / 2 + lw) / f;
    w.rc = (rw + f - 1) / f;
    return w;
}

auralis_status sortformer_stream_infer(SortformerStreamState* state, const SortformerHparams& hparams,
                                       const FastConformerConfig& encoder_hparams, const FastConformerWeights& encoder,
                                       const SortformerHeadWeights& head, const char* backend_name,
                                       ggml_backend_sched_t scheduler, int32_t n_threads,
                                       const SortformerStreamConfig& config, const float* features, int32_t n_mels,
                                       int32_t n_frames, SessionCore* session) {
    const StreamInputs in{hparams,   encoder_hparams, encoder,  head,   backend_name, scheduler,
                          n_threads, config,          features, n_mels, n_frames};
    if (state == nullptr || !arguments_ok(in)) return AURALIS_STATUS_INVALID_ARGUMENT;
    SortformerStreamState& st = *state;
    // Clears what an earlier recording left behind. It comes before the remaining checks, so a
    // call refused below, or one with no frames, still ends with a reset state.
    sortformer_stream_reset(&st, encoder_hparams.d_model);
    // The first-chunk mode uses its own overlap and ignores these contexts, so a mix of the two is
    // refused.
    if (config.first_chunk_frames > 0 && (config.left_context != 0 || config.right_context != 0)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (n_frames <= 0) return AURALIS_STATUS_OK;
    if (n_mels != encoder_hparams.num_mels) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int32_t f = encoder_hparams.subsampling_factor;
    for (int32_t start = 0;;) {
        if (session_check_abort(session)) return AURALIS_STATUS_ABORTED;
        const ChunkWindow w = sortformer_chunk_window(config, f, n_frames, start);
        // The previous chunk's graphs are released here and not at the end of the loop, so the
        // last context stays with the state after the return.
        if (st.ctx != nullptr) ggml_free(st.ctx);
        st.ctx = ggml_init({kChunkContextBytes, nullptr, true});
        if (st.ctx == nullptr) return AURALIS_STATUS_OUT_OF_MEMORY;
        dump_push_stage("stream.chunk.");
        int32_t a = 0;
        const auralis_status s = chunk_graphs(in, st, w, &a);
        // Popped before the status is looked at, so that a failed chunk does not leave its stage
        // prefix in place.
        dump_pop_stage();
        if (s != AURALIS_STATUS_OK) return s;
        if (a > 0) {
            sortformer_stream_update(&st, config, hparams.max_speakers, encoder_hparams.d_model, st.chunk_embs.data(),
                                     a, st.step_preds.data(), w.lc, w.rc);
        }
        if (w.end >= n_frames) return AURALIS_STATUS_OK;
        // The next core starts where this one ended. Windows may overlap through their context,
        // but the cores follow each other without gap or repeat.
        start = w.end;
    }
}

}  // namespace auralis
