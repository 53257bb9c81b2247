/*
 * Carries encoder frames into the decoder's cross-attention cache through small one-shot ggml
 * graphs. The adapter adds position embeddings and brings the frames to decoder width; its output
 * then reaches the cache by one of two routes. Either moonshine_streaming_cross_fill computes the
 * keys and values of all frames straight into the cache, or cross_kv_proj appends them to host
 * rows piece by piece and cross_kv_commit copies the gathered rows over. Both routes need
 * session.kv allocated for the frame count beforehand, which moonshine_streaming_ensure_kv does.
 * The graphs all live in the session's single compute context, so none may be used after the next
 * operation renews it.
 */
#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"

#include <ggml-backend.h>

#include <cstdio>

#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// Sizes in bytes: 4u << 20 is 4 MiB. The commit graph is the densest, with eight tensors per
// decoder layer (two each of inputs, views, reshapes and copies), so these sizes and the node
// limit bound how many layers fit.
constexpr size_t kAdapterContextBytes = 4u << 20;
constexpr size_t kCrossContextBytes = 4u << 20;
constexpr size_t kRowsContextBytes = 8u << 20;
constexpr int kSmallGraphNodes = 4096;
constexpr int kAdapterSite = 722, kProjectSite = 809, kCommitSite = 933, kCrossSite = 1267;

// The input flag has to be set before the graph is allocated: it tells ggml's allocator to give
// the tensor memory that can be filled before the compute starts.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
    ggml_tensor* t = name_tensor(ggml_new_tensor_2d(ctx, type, ne0, ne1), name);
    ggml_set_input(t);
    return t;
}

// A builder that fails returns this with graph still null, which is what the caller tests; other
// members may already be set by then.
struct AdapterGraph {
    ggml_tensor* encoder_in = nullptr;  // F32 [E, T]
    ggml_tensor* pos_ids = nullptr;     // I32 [T]
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* out = nullptr;  // [D, T]
    ggml_cgraph* graph = nullptr;
};

// Builds position lookup, addition and optional projection for T frames. The embeddings are added
// before the projection, so the position table has to be of encoder width E.
AdapterGraph adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w, const MoonshineStreamingHparams& hp,
                           int32_t T) {
    AdapterGraph g;
    if (ctx == nullptr || T <= 0) {
        engine_log(kLogError, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   T);
        return g;
    }
    g.encoder_in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, "adapter.encoder_in");
    g.pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
    ggml_set_input(g.pos_ids);
    g.pos_emb = name_tensor(ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids), "adapter.pos_emb");
    // Without an output mark the allocator may give an intermediate's memory to a later node, and
    // a dump after the compute would read overwritten values.
    dump_mark_output(g.pos_emb);
    ggml_tensor* x = ggml_add(ctx, g.encoder_in, g.pos_emb);
    // Without a projection the sum goes on at encoder width, which the decoder can take only if
    // both widths agree: 320 and 320 pass, while 320 and 256 return with a null graph.
    if (hp.adapter_has_proj) {
        x = mul_mat_f32(ctx, w.adapter_proj, x);
    } else if (hp.enc_d_model != hp.dec_d_model) {
        engine_log(kLogError, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                   hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.out = name_tensor(x, "adapter.out");
    ggml_set_output(g.out);
    dump_mark_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return g;
    }
    // Expansion skips nodes already in the graph, so pos_emb, which out depends on, is still
    // computed once.
    ggml_build_forward_expand(g.graph, g.pos_emb);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Per layer the cross keys and values of n adapted frames as outputs.
struct ProjectGraph {
    ggml_tensor* adapted = nullptr;  // F32 [D, n]
    std::vector<ggml_tensor*> keys, values;
    ggml_cgraph* graph = nullptr;
};

// Each frame's key and value depend on that frame alone, with no position or neighbour entering
// the product. Projecting a clip in pieces therefore yields the same rows, in the same order, as
// projecting it whole, which is what lets the caller gather them over several calls.
ProjectGraph project_graph(ggml_context* ctx, const MoonshineStreamingWeights& w, const MoonshineStreamingHparams& hp,
                           int32_t n) {
    ProjectGraph g;
    if (ctx == nullptr || n <= 0) {
        engine_log(kLogError, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void*>(ctx), n);
        return g;
    }
    g.adapted = input(ctx, GGML_TYPE_F32, hp.dec_d_model, n, "dec.encoder_in_adapted.proj");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return g;
    }
    // The caller reads keys[l] and values[l] for dec_n_layers layers, so dec_blocks must hold that
    // many.
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        char name[48];
        std::snprintf(name, sizeof(name), "xkv.proj.k.%zu", l);
        g.keys.push_back(name_tensor(mul_mat_f32(ctx, w.dec_blocks[l].cross_k_w, g.adapted), name));
        std::snprintf(name, sizeof(name), "xkv.proj.v.%zu", l);
        g.values.push_back(name_tensor(mul_mat_f32(ctx, w.dec_blocks[l].cross_v_w, g.adapted), name));
        // These are read back after the compute, so the allocator must not reuse their memory
        // within the graph.
        ggml_set_output(g.keys.back());
        ggml_set_output(g.values.back());
        ggml_build_forward_expand(graph, g.keys.back());
        ggml_build_forward_expand(graph, g.values.back());
    }
    // Assigned last, so a non-null graph means that every layer was added.
    g.graph = graph;
    return g;
}

// Per layer c host rows of keys and values copied into the cross tensors.
struct CommitGraph {
    std::vector<ggml_tensor*> keys, values;  // F32 [D, c]
    ggml_cgraph* graph = nullptr;
};

CommitGraph commit_graph(ggml_context* ctx, const MoonshineStreamingHparams& hp, const MoonshineKvCache& cache,
                         int32_t c) {
    CommitGraph g;
    const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
    // Widened before the multiplication, so a large frame count cannot overflow 32 bits.
    const int64_t values = int64_t(c) * hp.dec_d_model;
    if (ctx == nullptr || c <= 0 || !cache_ok || ggml_nelements(cache.cross_k) < values * hp.dec_n_layers) {
        engine_log(kLogError, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void*>(ctx), c, cache_ok ? "ok" : "null");
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return g;
    }
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        char name[48];
        // Layers lie back to back, spaced by c and not by the cache's own T_enc. With c = 10 and a
        // width of 320, values is 3200, so layer 1 starts at value 3200 and layer 2 at 6400.
        const size_t offset = size_t(l) * size_t(values);
        std::snprintf(name, sizeof(name), "xkv.commit.k_in.%d", l);
        g.keys.push_back(input(ctx, GGML_TYPE_F32, hp.dec_d_model, c, name));
        std::snprintf(name, sizeof(name), "xkv.commit.v_in.%d", l);
        g.values.push_back(input(ctx, GGML_TYPE_F32, hp.dec_d_model, c, name));
        // The view's offset is in bytes, so the value offset is scaled by the cache's element
        // size: value 3200 is byte 12800 in an F32 cache and byte 6400 in an F16 one.
        ggml_tensor* k_dst = ggml_view_1d(ctx, cache.cross_k, values, offset * ggml_element_size(cache.cross_k));
        ggml_tensor* v_dst = ggml_view_1d(ctx, cache.cross_v, values, offset * ggml_element_size(cache.cross_v));
        // ggml_cpy converts the F32 rows to the cache's type. No other node reads its result, so
        // each copy must be expanded into the graph explicitly or it would never run.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, g.keys.back(), values), k_dst));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, g.values.back(), values), v_dst));
    }
    g.graph = graph;
    return g;
}

}  // namespace

// Adapts T frames whose first one sits at absolute position `first`, so a clip can be adapted in
// consecutive pieces. `frames` must hold T times enc_d_model floats. `out` is replaced, not
// extended, with dec_d_model values per frame.
auralis_status moonshine_streaming_adapter(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                           const float* frames, int32_t T, int32_t first, bool dump,
                                           std::vector<float>& out) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    const MoonshineStreamingHparams& hp = model.hparams;
    if (frames == nullptr || T < 1 || first < 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The end is exclusive: with a table of 4096 entries, 6 frames from position 4090 pass and 7
    // are refused. The sum is taken in 64 bits so that it cannot wrap past the check.
    if (int64_t(first) + T > hp.dec_max_position_embeddings) {
        engine_log(kLogError, "moonshine_streaming adapter: frames [%d, %lld) exceed the %d-entry position table",
                   first, (long long)(int64_t(first) + T), hp.dec_max_position_embeddings);
        return AURALIS_STATUS_INPUT_TOO_LONG;
    }
    const int64_t start = ggml_time_us();
    const char* op = "moonshine_streaming adapter";
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    // Renewing comes before building, because the graph's tensors are created in the renewed
    // context.
    if (auto s = moonshine_streaming_renew(session, kAdapterContextBytes, op); s) return s;
    const AdapterGraph g = adapter_graph(session.compute_ctx, model.weights, hp, T);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = moonshine_streaming_allocate(session, model, g.graph, kAdapterSite, op, "graph allocation failed");
        s) {
        return s;
    }
    // Inputs can be written only now, since the tensors have no backend memory before the
    // allocation.
    ggml_backend_tensor_set(g.encoder_in, frames, 0, ggml_nbytes(g.encoder_in));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    // Positions continue across pieces: first = 40 and T = 3 give 40, 41, 42.
    for (int32_t i = 0; i < T; ++i) positions[size_t(i)] = first + i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming adapter: compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (dump) {
        dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump_tensor("adapter.out", g.out, "adapter.out");
    }
    out.resize(size_t(T) * size_t(hp.dec_d_model));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // Reached on success only, so failed calls add nothing to the decode time.
    session.decode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

int32_t moonshine_streaming_cache_type(int32_t kv_type) { return moonshine_cache_type(kv_type); }

// Leaves the session with a one-sequence cache ready for a new decode over `frames` encoder
// frames. An existing buffer is rewound when it fits, otherwise freed and allocated anew. The
// frame count must match exactly, while spare decoder positions are accepted: a cache made for 120
// frames serves another 120 but not 121.
auralis_status moonshine_streaming_ensure_kv(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                             int32_t frames) {
    if (frames < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHparams& hp = model.hparams;
    // Falls back to 512 positions when the model gives no positive limit.
    const int32_t positions = hp.dec_max_position_embeddings > 0 ? hp.dec_max_position_embeddings : 512;
    MoonshineKvCache& kv = session.kv;
    // A batched run leaves a cache of several sequences and at most 2048
    // positions behind; its rows are laid out per sequence, so only a cache
    // of one sequence with all the positions serves.
    if (kv.buffer != nullptr && (kv.T_enc != frames || kv.n_ctx < positions || kv.n_seq != 1)) {
        moonshine_kv_cache_free(kv);
    }
    // Relies on the free above having cleared kv.buffer; a cache that did not fit then goes on to
    // the allocation below.
    if (kv.buffer != nullptr) {
        moonshine_kv_cache_rewind(kv);
        return AURALIS_STATUS_OK;
    }
    if (!moonshine_kv_cache_init(kv, model.devices.primary, positions, frames, hp.dec_d_model, hp.dec_n_layers,
                                 moonshine_streaming_cache_type(session.kv_type), "moonshine_streaming")) {
        engine_log(kLogError, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// The direct route: one graph projects all T adapted frames and writes them into session.kv. It
// leaves the scheduler and the cache to its caller, so both must be set up first, the cache for
// the same T. `adapted` must hold at least T times dec_d_model values, because the upload takes
// its size from the graph's input tensor.
auralis_status moonshine_streaming_cross_fill(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                              const std::vector<float>& adapted, int32_t T) {
    const int64_t start = ggml_time_us();
    const char* op = "moonshine_streaming decode";
    if (auto s = moonshine_streaming_renew(session, kCrossContextBytes, op, " (cross_kv)"); s) return s;
    const MoonshineCrossKvGraph g =
        moonshine_family_cross_kv_graph(session.compute_ctx, moonshine_streaming_decoder_view(model), session.kv, T);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s =
            moonshine_streaming_allocate(session, model, g.graph, kCrossSite, op, "cross_kv graph allocation failed");
        s) {
        return s;
    }
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, ggml_nbytes(g.encoder_out));
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming decode: cross_kv compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Set only once the compute has succeeded; a failed fill leaves the flag as it was.
    session.kv.cross_ready = true;
    session.decode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

// Appends the keys and values of n adapted frames to the host rows, one vector per decoder layer,
// without touching session.kv. The outer vectors must already have dec_n_layers entries; the inner
// ones may start empty. With a width of 320, a call for 4 frames and then one for 6 grow each row
// to 1280 and then 3200 values, just what a commit of 10 frames expects. An error status leaves
// the rows unchanged, since appending starts after the compute.
auralis_status cross_kv_proj(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                             const float* adapted, int32_t n, std::vector<std::vector<float>>& k_rows,
                             std::vector<std::vector<float>>& v_rows) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    if (adapted == nullptr || n < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHparams& hp = model.hparams;
    if (k_rows.size() != size_t(hp.dec_n_layers) || v_rows.size() != size_t(hp.dec_n_layers)) {
        engine_log(kLogError,
                   "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, "
                   "expected %d)",
                   k_rows.size(), v_rows.size(), hp.dec_n_layers);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    const char* op = "moonshine_streaming cross_kv_proj";
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    if (auto s = moonshine_streaming_renew(session, kRowsContextBytes, op); s) return s;
    const ProjectGraph g = project_graph(session.compute_ctx, model.weights, hp, n);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = moonshine_streaming_allocate(session, model, g.graph, kProjectSite, op, "graph allocation failed");
        s) {
        return s;
    }
    ggml_backend_tensor_set(g.adapted, adapted, 0, ggml_nbytes(g.adapted));
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming cross_kv_proj: compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    const size_t values = size_t(n) * size_t(hp.dec_d_model);
    for (size_t l = 0; l < k_rows.size(); ++l) {
        // Keys and values take the same path. The old size is kept as the write offset, and data()
        // is read after the resize because growing may move the storage.
        for (auto [rows, tensor] : {std::pair{&k_rows[l], g.keys[l]}, std::pair{&v_rows[l], g.values[l]}}) {
            const size_t old = rows->size();
            rows->resize(old + values);
            ggml_backend_tensor_get(tensor, rows->data() + old, 0, values * sizeof(float));
        }
    }
    session.decode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

// Writes the rows gathered by cross_kv_proj into session.kv, where c is the total number of frames
// in them, not the number added last. Each commit rewrites every layer from its start, because the
// layer offsets depend on c. The rows are only read, so they can grow further and be committed
// again with a larger c, once the cache has been sized for it.
auralis_status cross_kv_commit(MoonshineStreamingSession& session, const MoonshineStreamingModel& model, int32_t c,
                               const std::vector<std::vector<float>>& k_rows,
                               const std::vector<std::vector<float>>& v_rows) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    const MoonshineStreamingHparams& hp = model.hparams;
    if (c <= 0 || k_rows.size() != size_t(hp.dec_n_layers) || v_rows.size() != size_t(hp.dec_n_layers)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // Each upload below copies exactly this many floats, so a shorter row would be read past its
    // end, and a longer one would mean that c disagrees with what was gathered.
    const size_t expected = size_t(c) * size_t(hp.dec_d_model);
    for (size_t l = 0; l < k_rows.size(); ++l) {
        if (k_rows[l].size() != expected || v_rows[l].size() != expected) {
            engine_log(kLogError,
                       "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected "
                       "%zu)",
                       int(l), k_rows[l].size(), v_rows[l].size(), expected);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t start = ggml_time_us();
    const char* op = "moonshine_streaming cross_kv_commit";
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    if (auto s = moonshine_streaming_renew(session, kRowsContextBytes, op); s) return s;
    const CommitGraph g = commit_graph(session.compute_ctx, hp, session.kv, c);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = moonshine_streaming_allocate(session, model, g.graph, kCommitSite, op, "graph allocation failed"); s) {
        return s;
    }
    // This only fills the graph's input tensors; the cache itself changes when the compute runs
    // the copies.
    for (size_t l = 0; l < k_rows.size(); ++l) {
        ggml_backend_tensor_set(g.keys[l], k_rows[l].data(), 0, expected * sizeof(float));
        ggml_backend_tensor_set(g.values[l], v_rows[l].data(), 0, expected * sizeof(float));
    }
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming cross_kv_commit: compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Follows the compute, so the flag is not raised for rows that never reached the cache.
    session.kv.cross_ready = true;
    session.decode_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
