// Parakeet offline transcription at the geometry of the public 0.6B TDT v3
// model: 24 conformer layers of width 1024 (8 heads, feed-forward 4096,
// kernel 9), 8x subsampling with 256 channels, 128 mel bins, predictor and
// joint width 640, 8192 tokens plus blank, durations 0 to 4. The random
// encoder is stored in a quantisation mix of about 485 MB (Q4_K matrices,
// F16 convolution kernels); the decoder emits 30 tokens on a 10 s clip
// (3 a second). The file is generated once into the cache folder.
//
// Prints the real-time factor on 2 and 8 threads, the load time with the
// file in the page cache, the peak resident memory and the encoder's share
// of a run, against a baseline measured in the same run: the time ggml
// needs for the encoder's matrix products alone.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/parakeet_fixture.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr int64_t kFrames = 126;  // encoder frames of a 10 s clip

parakeet_fixture::Options v3_geometry() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kTdt;
    o.layers = 24;
    o.d_model = 1024;
    o.heads = 8;
    o.d_ff = 4096;
    o.kernel = 9;
    o.mels = 128;
    o.channels = 256;
    o.pred_hidden = 640;
    o.pred_layers = 2;
    o.joint_hidden = 640;
    o.use_bias = true;
    o.matrix_type = GGML_TYPE_Q4_K;
    o.kernel_type = GGML_TYPE_F16;
    o.extra_pieces = 8193 - parakeet_fixture::vocabulary_size();
    std::string text;
    for (int i = 0; i < 15; ++i) text += "hello world ";
    o.forced_text = text;
    o.forced_durations.assign(30, 4);
    return o;
}

std::string model_path() {
    const std::string path = bench::cache_folder() + "/parakeet-v3-geometry-q4k.gguf";
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        parakeet_fixture::write_parakeet_fixture(partial, v3_geometry());
        std::filesystem::rename(partial, path);
    }
    return path;
}

struct RunFigures {
    double seconds = 0.0;
    double encoder_share = 0.0;
    int32_t tokens = 0;
};

RunFigures run_clip(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    RunFigures f;
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) return f;
    auto once = [&] { auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr); };
    f.seconds = bench::best_of(3, once);
    auralis_timings timings;
    auralis_timings_init(&timings);
    auralis_result_get_timings(session, &timings);
    const double total = double(timings.frontend_ms + timings.encode_ms + timings.decode_ms);
    f.encoder_share = total > 0 ? double(timings.encode_ms) / total : 0.0;
    f.tokens = auralis_result_n_tokens(session);
    auralis_session_free(session);
    return f;
}

// Seconds for out = W x, W [in, out] of `type`, x [in, kFrames], on `threads`.
double matmul_seconds(ggml_type type, int64_t in, int64_t out, int32_t threads) {
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, in, out);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, kFrames);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    const double seconds = bench::best_of(5, [&] { ggml_backend_graph_compute(backend, graph); });
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return seconds;
}

// The encoder's matrix products of one clip: per layer two feed-forward
// modules, five attention projections and the two pointwise convolutions
// (F32 on the processor).
double encoder_matmul_floor(int32_t threads) {
    const double ff =
        matmul_seconds(GGML_TYPE_Q4_K, 1024, 4096, threads) + matmul_seconds(GGML_TYPE_Q4_K, 4096, 1024, threads);
    const double attention = 5 * matmul_seconds(GGML_TYPE_Q4_K, 1024, 1024, threads);
    const double pointwise =
        matmul_seconds(GGML_TYPE_F32, 1024, 2048, threads) + matmul_seconds(GGML_TYPE_F32, 1024, 1024, threads);
    return 24 * (2 * ff + attention + pointwise);
}

}  // namespace

int main() {
    const std::string path = model_path();
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1e6);
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);

    auralis_model* warm = bench::load_on_cpu(path);  // brings the file into the page cache
    if (warm == nullptr) {
        std::fprintf(stderr, "parakeet_bench: the model does not load\n");
        return 1;
    }
    auralis_model_free(warm);
    auralis_model* model = nullptr;
    const double load_seconds = bench::best_of(2, [&] {
        if (model != nullptr) auralis_model_free(model);
        model = bench::load_on_cpu(path);
    });

    const RunFigures two = run_clip(model, 2, pcm);
    const RunFigures eight = run_clip(model, 8, pcm);
    const double floor2 = encoder_matmul_floor(2), floor8 = encoder_matmul_floor(8);

    std::printf("clip: %.0f s, decoded tokens: %d\n", kClipSeconds, eight.tokens);
    bench::report("encoder matrix products, 2 threads (baseline)", floor2, "s");
    bench::report("run, 2 threads", two.seconds, "s", floor2);
    bench::report("encoder share, 2 threads", two.encoder_share * 100.0, "%");
    bench::report("encoder matrix products, 8 threads (baseline)", floor8, "s");
    bench::report("run, 8 threads", eight.seconds, "s", floor8);
    bench::report("encoder share, 8 threads", eight.encoder_share * 100.0, "%");
    bench::report("load (file in page cache)", load_seconds, "s");
    bench::report("peak resident memory", bench::peak_rss_mb(), "MB");
    bench::report_target("real-time factor, 2 threads", two.seconds / kClipSeconds, 0.25, true);
    bench::report_target("real-time factor, 8 threads", eight.seconds / kClipSeconds, 0.07, true);
    bench::report_target("load seconds", load_seconds, 1.5, true);
    bench::report_target("peak resident memory MB", bench::peak_rss_mb(), 1200.0, true);
    auralis_model_free(model);
    return 0;
}
