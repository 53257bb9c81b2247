// One batched decode step of the Cohere model at the public geometry
// (cohere_geometry.h) on the CPU backend, through the step builder directly
// (the run batches only on a graphics device): B = 1, 4 and 8 sequences at
// n_kv 128 over 126 encoder frames each, beside ggml's bare matrix products
// of the step at N = B, and the B = 8 step beside eight single-sequence steps,
// all measured in the same run.
#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "arch/cohere/cohere_model.h"
#include "auralis.h"
#include "bench_common.h"
#include "cohere_geometry.h"
#include "family/encdec/encdec_cache.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/encdec_run.h"
#include "runtime/compute_pass.h"

namespace {

constexpr int32_t kThreads = 4;
constexpr int32_t kKv = 128;
constexpr int32_t kFrames = 126;
constexpr size_t kStepContextBytes = 16777216;

// Every row of every sequence visible: the step attends over all kKv rows.
std::vector<ggml_fp16_t> open_mask(int64_t cells) {
    return std::vector<ggml_fp16_t>(size_t(cells), ggml_fp32_to_fp16(0.0f));
}

// The best compute time of one batched step over B sequences.
double batched_step(auralis::EncDecSession& s, const auralis::CohereModel& m, int32_t B) {
    auralis::EncDecKvCache cache;
    if (!auralis::encdec_kv_cache(cache, m.devices.primary, kKv, kFrames, m.hp.dec_hidden, m.hp.dec_n_layers, B,
                                  GGML_TYPE_F16, "bench")) {
        return -1.0;
    }
    double seconds = -1.0;
    auralis::new_compute_ctx(&s, kStepContextBytes);
    const auralis::BatchedStepGraph g =
        auralis::build_step_graph_batched(s.compute_ctx, m, cache, kKv, kFrames, B, true);
    if (g.graph != nullptr &&
        auralis::allocate_graph(&s, m.devices.backends, auralis::kEncDecGraphNodes, g.graph, "bench", "bench") == 0) {
        const std::vector<int32_t> tokens(size_t(B), 300), positions(size_t(B), kKv - 1);
        const std::vector<int64_t> rows(size_t(B), kKv - 1);
        const std::vector<ggml_fp16_t> self_mask = open_mask(int64_t(kKv) * B),
                                       cross_mask = open_mask(int64_t(kFrames) * B);
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
        // The step inputs are written before every computation, as the decode loop does.
        seconds = bench::best_of(5, [&] {
            ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, ggml_nbytes(g.token_ids));
            ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
            ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
            ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, ggml_nbytes(g.self_mask));
            auralis::compute_graph(&s, g.graph, "bench", "step", nullptr);
        });
    }
    auralis::enc_dec_kv_free(cache);
    return seconds;
}

// The best compute time of the single-sequence step graph a run reuses.
double single_step(auralis::EncDecSession& s, const auralis::CohereModel& m) {
    auralis::EncDecKvCache cache;
    if (!auralis::encdec_kv_cache(cache, m.devices.primary, kKv, kFrames, m.hp.dec_hidden, m.hp.dec_n_layers, 1,
                                  GGML_TYPE_F16, "bench")) {
        return -1.0;
    }
    double seconds = -1.0;
    auralis::new_compute_ctx(&s, kStepContextBytes);
    const auralis::StepGraph g = auralis::build_step_graph(s.compute_ctx, m, cache, kKv, kFrames, true);
    if (g.graph != nullptr &&
        auralis::allocate_graph(&s, m.devices.backends, auralis::kEncDecGraphNodes, g.graph, "bench", "bench") == 0) {
        const int32_t token = 300, position = kKv - 1;
        const int64_t row = kKv - 1;
        const std::vector<ggml_fp16_t> mask = open_mask(kKv);
        seconds = bench::best_of(5, [&] {
            ggml_backend_tensor_set(g.token_id, &token, 0, sizeof(token));
            ggml_backend_tensor_set(g.pos_id, &position, 0, sizeof(position));
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
            auralis::compute_graph(&s, g.graph, "bench", "step", nullptr);
        });
    }
    auralis::enc_dec_kv_free(cache);
    return seconds;
}

}  // namespace

int main() {
    const std::string path = cohere_geometry::model_path();
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "encdec_batch_bench: the model does not load\n");
        return 1;
    }
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = kThreads;
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "encdec_batch_bench: no session\n");
        auralis_model_free(model);
        return 1;
    }
    auto& s = *static_cast<auralis::EncDecSession*>(session);
    const auto& m = *static_cast<const auralis::CohereModel*>(model);
    std::printf("model: %s; %d threads, n_kv %d, T_enc %d\n", path.c_str(), kThreads, kKv, kFrames);
    const double single = single_step(s, m);
    bench::report("single-sequence step", single * 1e3, "ms");
    double eight = 0.0;
    for (const int32_t B : {1, 4, 8}) {
        const double products = encdec_bench::step_products(cohere_geometry::kBenchGeometry, kThreads, B);
        const double step = batched_step(s, m, B);
        std::printf("-- B = %d\n", B);
        bench::report("step matrix products at N = B (baseline)", products * 1e3, "ms");
        bench::report("batched step", step * 1e3, "ms", products * 1e3);
        if (B == 8) eight = step;
    }
    const double products8 = encdec_bench::step_products(cohere_geometry::kBenchGeometry, kThreads, 8);
    bench::report_target("B = 8 step / its matrix products", products8 > 0 ? eight / products8 : 0.0, 1.3, true);
    bench::report_target("B = 8 step / eight single steps", single > 0 ? eight / (8 * single) : 0.0, 0.3, true);
    auralis::end_run(&s);
    auralis_session_free(session);
    auralis_model_free(model);
    return 0;
}
