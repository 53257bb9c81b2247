/*
 * Turns a delay into a [hidden, layers] table of rescaled norm weights held by the session. On a
 * cache miss, ada_scale builds the embedding on the host, drops the old table, allocates a new
 * one, runs the ada networks as one graph on the session's scheduler, then scales the rows on the
 * host and uploads them. The delay is stored last and failures after the drop go through
 * forget_scales, so a half-made table is not taken for a cached one.
 */
#include "arch/voxtral_realtime/voxtral_realtime_time.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/graph.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::voxtral_realtime {

namespace {

// Holds tensor and graph descriptors only: ScratchContext sets no_alloc, so tensor data takes no
// part of these 16 * 1048576 bytes.
constexpr size_t kAdaComputeBytes = size_t{16} << 20;
constexpr int32_t kTimeSchedulerNodes = 16384;
constexpr int32_t kAdaSite = 1;

// A context of its own that frees itself.
class ScratchContext {
public:
    explicit ScratchContext(size_t bytes) {
        ggml_init_params params{bytes, nullptr, true};
        ctx_ = ggml_init(params);
    }
    ~ScratchContext() {
        if (ctx_ != nullptr) ggml_free(ctx_);
    }
    // A copy would free the same context twice.
    ScratchContext(const ScratchContext&) = delete;
    ScratchContext& operator=(const ScratchContext&) = delete;
    ggml_context* get() const { return ctx_; }

private:
    ggml_context* ctx_ = nullptr;
};

// scale_all lives in the store's context, so the pointer is cleared with it; the null is what
// makes the next ada_scale compute again.
void forget_scales(TimeConditioning& ada) {
    ctx_buffer_free(ada.store);
    ada.scale_all = nullptr;
    ada.delay = -1;
}

// A failure can leave the context behind in ada.store, so the caller has to run forget_scales.
auralis_status make_scale_tensor(TimeConditioning& ada, const Model& model) {
    ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
    ada.store.context = ggml_init(params);
    if (ada.store.context == nullptr) {
        engine_log(kLogError, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const DecoderHparams& d = model.hparams.decoder;
    ada.scale_all = ggml_new_tensor_2d(ada.store.context, GGML_TYPE_F32, d.hidden_size, d.n_layers);
    ggml_set_name(ada.scale_all, "ada.scale_all");
    // Allocates the tensors that exist in the context at this moment, so scale_all has to be
    // created first.
    ada.store.buffer = ggml_backend_alloc_ctx_tensors(ada.store.context, model.devices.primary);
    return ada.store.buffer != nullptr ? AURALIS_STATUS_OK : AURALIS_STATUS_OUT_OF_MEMORY;
}

// Every layer's ada output [hidden, layers] for the embedding input e [hidden].
ggml_tensor* ada_outputs(ggml_context* ctx, const Weights& w, ggml_tensor* e) {
    ggml_tensor* rows = nullptr;
    for (const DecoderLayerWeights& layer : w.decoder) {
        ggml_tensor* hidden = ggml_gelu_erf(ctx, mul_mat_f32(ctx, layer.ada_linear_1_w, e));
        ggml_tensor* a = mul_mat_f32(ctx, layer.ada_linear_2_w, hidden);
        // The second dimension of 1 lets concat along dimension 1 stack layers: after three layers
        // rows is [hidden, 3], with layer j in row j.
        a = ggml_reshape_2d(ctx, a, a->ne[0], 1);
        rows = rows == nullptr ? a : ggml_concat(ctx, rows, a, 1);
    }
    return rows;
}

auralis_status compute_ada(Session& session, const Model& model, const std::vector<float>& embedding,
                           std::vector<float>& out) {
    ScratchContext scratch(kAdaComputeBytes);
    if (scratch.get() == nullptr) {
        engine_log(kLogError, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    ggml_context* ctx = scratch.get();
    ggml_tensor* e = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(embedding.size()));
    ggml_set_input(e);
    ggml_tensor* rows = ada_outputs(ctx, model.weights, e);
    // Marked as output so that the allocator does not reuse its memory before the read below.
    ggml_set_output(rows);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, rows);
    if (session_scheduler(&session, model.devices.backends, kTimeSchedulerNodes, kLogPrefix) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kLogPrefix, kAdaSite, -1)) {
        engine_log(kLogError, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // The input has no memory until the scheduler has allocated the graph, so it is filled only
    // here.
    ggml_backend_tensor_set(e, embedding.data(), 0, ggml_nbytes(e));
    default_thread_count(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, graph) != GGML_STATUS_SUCCESS) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    out.resize(size_t(ggml_nelements(rows)));
    ggml_backend_tensor_get(rows, out.data(), 0, ggml_nbytes(rows));
    // The graph's tensors go away with scratch on return, so the scheduler lets go of them first.
    ggml_backend_sched_reset(session.sched);
    return AURALIS_STATUS_OK;
}

// scale_j[k] = norm_ffn_j[k] * (1 + a_j[k]).
void rescale_norms(const Model& model, std::vector<float>& rows) {
    const size_t hidden = size_t(model.hparams.decoder.hidden_size);
    std::vector<float> norm(hidden);
    for (size_t j = 0; j < model.weights.decoder.size(); ++j) {
        // Copies raw bytes into floats without conversion, so the norm weight has to be F32. With
        // norm 0.5 and ada output 0.2 the entry becomes 0.5 * 1.2 = 0.6; an output of 0 keeps the
        // norm as it is.
        ggml_backend_tensor_get(model.weights.decoder[j].norm_ffn_w, norm.data(), 0, hidden * sizeof(float));
        for (size_t k = 0; k < hidden; ++k) rows[j * hidden + k] = norm[k] * (1.0f + rows[j * hidden + k]);
    }
}

}  // namespace

std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t width, int32_t delay) {
    std::vector<float> e(size_t(std::max(width, 0)), 0.0f);
    const size_t half = size_t(std::max(width, 0) / 2);
    // For width 5, half is 2: cosines go to 0 and 1, sines to 2 and 3. Frequencies beyond half are
    // ignored, and missing ones leave zeros.
    for (size_t i = 0; i < half && i < inv_freq.size(); ++i) {
        const double angle = double(inv_freq[i]) * double(delay);
        e[i] = float(std::cos(angle));
        e[half + i] = float(std::sin(angle));
    }
    return e;
}

auralis_status ada_scale(Session& session, const Model& model, int32_t delay) {
    TimeConditioning& ada = session.ada;
    if (ada.scale_all != nullptr && ada.delay == delay) return AURALIS_STATUS_OK;
    const ggml_tensor* freq = model.weights.time_inv_freq;
    std::vector<float> inv_freq(size_t(ggml_nelements(freq)));
    ggml_backend_tensor_get(freq, inv_freq.data(), 0, ggml_nbytes(freq));
    const std::vector<float> embedding = time_embedding(inv_freq, model.hparams.decoder.hidden_size, delay);
    // Has to come before make_scale_tensor, which overwrites the store's handles and would
    // otherwise leak the old context and buffer.
    forget_scales(ada);
    if (auto s = make_scale_tensor(ada, model); s) {
        forget_scales(ada);
        return s;
    }
    std::vector<float> rows;
    if (auto s = compute_ada(session, model, embedding, rows); s) {
        forget_scales(ada);
        return s;
    }
    rescale_norms(model, rows);
    ggml_backend_tensor_set(ada.scale_all, rows.data(), 0, ggml_nbytes(ada.scale_all));
    ada.delay = delay;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::voxtral_realtime
