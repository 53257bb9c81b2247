// Cohere transcription at the geometry of the public model (cohere_geometry.h).
//
// On a 10 s clip, on 2 and 8 threads: the encoder beside ggml's bare matrix
// products of its shapes, and one decode step at n_past 100 (the per-step
// road of a CPU run: graph, allocation, computation) beside the step's
// matrix products, all measured in the same run; then the peak resident
// memory against the file size.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/cohere/cohere_model.h"
#include "auralis.h"
#include "bench_common.h"
#include "cohere_geometry.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/encdec_run.h"
#include "runtime/compute_pass.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr int64_t kFrames = 126;  // encoder frames of a 10 s clip
constexpr int32_t kPast = 100;

// The encoder's matrix products of one clip: per block two feed-forward
// modules, five attention projections and the two pointwise convolutions
// (F32 on the processor), then the projection to the decoder.
double encoder_products(int32_t threads) {
    const double ff = bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 4096, kFrames, threads) +
                      bench::matmul_seconds(GGML_TYPE_Q8_0, 4096, 1024, kFrames, threads);
    const double attention = 5 * bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 1024, kFrames, threads);
    const double pointwise = bench::matmul_seconds(GGML_TYPE_F32, 1024, 2048, kFrames, threads) +
                             bench::matmul_seconds(GGML_TYPE_F32, 1024, 1024, kFrames, threads);
    return 24 * (2 * ff + attention + pointwise) + bench::matmul_seconds(GGML_TYPE_Q8_0, 1024, 1024, kFrames, threads);
}

struct Figures {
    double encoder = 0.0;
    double step = 0.0;
};

// The encoder time of a run that decodes one token (best of three), then one decode step at
// n_past 100 over the clip's cross keys and values, as the CPU run takes it.
Figures measure(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    Figures f;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = 11;  // the ten prompt tokens and the first: the run is its encoder
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) return f;
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr);
        auralis_timings timings;
        auralis_timings_init(&timings);
        auralis_result_get_timings(session, &timings);
        best = std::min(best, double(timings.encode_ms) / 1000.0);
    }
    f.encoder = best;

    auto& s = *static_cast<auralis::EncDecSession*>(session);
    const auto& m = *static_cast<const auralis::CohereModel*>(model);
    auralis::enc_dec_kv_free(s.cache);
    if (auralis::prepare_cache(s, m, int32_t(kFrames), 1024, "bench") != AURALIS_STATUS_OK) return f;
    f.step = bench::best_of(5, [&] {
        auralis::new_compute_ctx(&s, 4194304);
        const auralis::DecoderPassGraph g =
            auralis::build_decoder_graph_kv(s.compute_ctx, m, s.cache, 1, kPast, int32_t(kFrames), true, true);
        if (g.graph == nullptr ||
            auralis::allocate_graph(&s, m.devices.backends, auralis::kEncDecGraphNodes, g.graph, "bench", "bench")) {
            return;
        }
        const int32_t token = 300, pos = kPast;
        ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof(pos));
        auralis::compute_graph(&s, g.graph, "bench", "step", nullptr);
    });
    auralis::end_run(&s);
    auralis_session_free(session);
    return f;
}

}  // namespace

int main() {
    const std::string path = cohere_geometry::model_path();
    const double file_mb = double(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    std::printf("model: %s (%.0f MiB)\n", path.c_str(), file_mb);
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "cohere_bench: the model does not load\n");
        return 1;
    }
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);
    for (const int32_t threads : {2, 8}) {
        const Figures f = measure(model, threads, pcm);
        const double enc_floor = encoder_products(threads), step_floor = cohere_geometry::step_products(threads, 1);
        std::printf("-- %d threads, %.0f s clip\n", threads, kClipSeconds);
        bench::report("encoder matrix products (baseline)", enc_floor, "s");
        bench::report("encoder", f.encoder, "s", enc_floor);
        bench::report_target("encoder rate / bare product rate", f.encoder > 0 ? enc_floor / f.encoder : 0.0, 0.6,
                             false);
        bench::report("step matrix products at n_past 100 (baseline)", step_floor * 1e3, "ms");
        bench::report("decode step at n_past 100", f.step * 1e3, "ms", step_floor * 1e3);
        bench::report_target("step time / its matrix products", step_floor > 0 ? f.step / step_floor : 0.0, 1.3, true);
    }
    bench::report("peak resident memory", bench::peak_rss_mb(), "MiB", file_mb);
    bench::report_target("peak resident memory / file size", bench::peak_rss_mb() / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
