// What the Cohere and Canary benchmarks measure on a model of the public
// geometry (a FastConformer encoder and a decoder, both of width 1024 with
// feed-forward 4096, Q8_0 matrices, an 8-layer decoder over `vocabulary`
// rows): on a 10 s clip, on 2 and 8 threads, the encoder beside ggml's bare
// matrix products of its shapes, and one decode step at n_past 100 (the
// per-step road of a CPU run: graph, allocation, computation) beside the
// step's matrix products, all in the same run; then the peak resident memory
// against the file size.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "bench_common.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/encdec_model.h"
#include "family/encdec/encdec_run.h"
#include "runtime/compute_pass.h"

namespace encdec_bench {

inline constexpr double kClipSeconds = 10.0;
inline constexpr int64_t kFrames = 126;  // encoder frames of a 10 s clip
inline constexpr int32_t kPast = 100;
inline constexpr int64_t kWidth = 1024, kInner = 4096;

struct Geometry {
    const char* name;  // "cohere", "canary"
    int32_t encoder_blocks;
    int64_t vocabulary;        // rows of the decoder's head
    int32_t prompt_and_first;  // the session's n_ctx: the prompt and the first token, so a run is its encoder
};

// The encoder's matrix products of one clip: per block two feed-forward
// modules, five attention projections and the two pointwise convolutions
// (F32 on the processor), then the projection to the decoder.
inline double encoder_products(const Geometry& g, int32_t threads) {
    const double ff = bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, kInner, kFrames, threads) +
                      bench::matmul_seconds(GGML_TYPE_Q8_0, kInner, kWidth, kFrames, threads);
    const double attention = 5 * bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, kWidth, kFrames, threads);
    const double pointwise = bench::matmul_seconds(GGML_TYPE_F32, kWidth, 2 * kWidth, kFrames, threads) +
                             bench::matmul_seconds(GGML_TYPE_F32, kWidth, kWidth, kFrames, threads);
    return g.encoder_blocks * (2 * ff + attention + pointwise) +
           bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, kWidth, kFrames, threads);
}

// One decode step's matrix products over `columns` tokens: per layer four
// self-attention and two cross-attention projections and the feed-forward,
// then the head.
inline double step_products(const Geometry& g, int32_t threads, int64_t columns) {
    const double layer = 6 * bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, kWidth, columns, threads) +
                         bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, kInner, columns, threads) +
                         bench::matmul_seconds(GGML_TYPE_Q8_0, kInner, kWidth, columns, threads);
    return 8 * layer + bench::matmul_seconds(GGML_TYPE_Q8_0, kWidth, g.vocabulary, columns, threads);
}

// The public models' shared geometry on a fixture's options (Cohere's and
// Canary's fixtures name their fields alike): width 1024 with 8 heads and
// feed-forward 4096 on both sides, kernel 9, 256 subsampling channels, an
// 8-layer decoder with 1024 positions, Q8_0 matrices, F16 kernels.
template <class Options>
Options public_geometry(int64_t encoder_blocks) {
    Options o;
    o.enc_layers = encoder_blocks;
    o.d_model = kWidth;
    o.heads = 8;
    o.d_ff = kInner;
    o.kernel = 9;
    o.channels = 256;
    o.pos_emb_max_len = 5000;
    o.dec_layers = 8;
    o.hidden = kWidth;
    o.dec_heads = 8;
    o.inner = kInner;
    o.positions = 1024;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

struct Figures {
    double encoder = 0.0;
    double step = 0.0;
};

// The encoder time of a run that decodes one token (best of three), then one
// decode step at n_past 100 over the clip's cross keys and values, as the CPU
// run takes it.
inline Figures measure(const Geometry& g, auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    Figures f;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = g.prompt_and_first;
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
    const auto& m = *static_cast<const auralis::EncDecModel*>(model);
    auralis::enc_dec_kv_free(s.cache);
    if (auralis::prepare_cache(s, m, int32_t(kFrames), 1024, "bench") != AURALIS_STATUS_OK) return f;
    f.step = bench::best_of(5, [&] {
        auralis::new_compute_ctx(&s, 4194304);
        const auralis::DecoderPassGraph pass =
            auralis::build_decoder_graph_kv(s.compute_ctx, m, s.cache, 1, kPast, int32_t(kFrames), true, true);
        if (pass.graph == nullptr ||
            auralis::allocate_graph(&s, m.devices.backends, auralis::kEncDecGraphNodes, pass.graph, "bench", "bench")) {
            return;
        }
        const int32_t token = 300, pos = kPast;
        ggml_backend_tensor_set(pass.token_ids, &token, 0, sizeof(token));
        ggml_backend_tensor_set(pass.pos_ids, &pos, 0, sizeof(pos));
        auralis::compute_graph(&s, pass.graph, "bench", "step", nullptr);
    });
    auralis::end_run(&s);
    auralis_session_free(session);
    return f;
}

// The whole program: loads the model file on the CPU and prints every figure
// with its target. Returns the exit status.
inline int run(const Geometry& g, const std::string& path) {
    const double file_mb = double(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    std::printf("model: %s (%.0f MiB)\n", path.c_str(), file_mb);
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "%s_bench: the model does not load\n", g.name);
        return 1;
    }
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);
    for (const int32_t threads : {2, 8}) {
        const Figures f = measure(g, model, threads, pcm);
        const double enc_floor = encoder_products(g, threads), step_floor = step_products(g, threads, 1);
        std::printf("-- %d threads, %.0f s clip\n", threads, kClipSeconds);
        bench::report("encoder matrix products (baseline)", enc_floor, "s");
        bench::report("encoder", f.encoder, "s", enc_floor);
        bench::report_target("encoder rate / bare product rate", f.encoder > 0 ? enc_floor / f.encoder : 0.0, 0.6,
                             false);
        bench::report("step matrix products at n_past 100 (baseline)", step_floor * 1e3, "ms");
        bench::report("decode step at n_past 100", f.step * 1e3, "ms", step_floor * 1e3);
        bench::report_target("step time / its matrix products", step_floor > 0 ? f.step / step_floor : 0.0, 1.3, true);
    }
    bench::report("peak resident memory", bench::peak_resident_mb(), "MiB", file_mb);
    bench::report_target("peak resident memory / file size", bench::peak_resident_mb() / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}

}  // namespace encdec_bench
