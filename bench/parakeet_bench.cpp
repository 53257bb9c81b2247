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
// needs for the encoder's matrix products alone (target: the run within
// 1.15 times of it). With "--busy K", the 8-thread
// run is repeated beside K spinning workers and its time and decode time are
// shown against the idle run's.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/parakeet_fixture.h"
#include "auralis.h"
#include "bench_common.h"
#include "busy_cores.h"
#include "parakeet_geometry.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr int64_t kFrames = 126;  // encoder frames of a 10 s clip

auralis_model* load(const std::string& path) {
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) return nullptr;
    return model;
}

struct RunFigures {
    double seconds = 0.0;
    double encoder_share = 0.0;
    double decode_seconds = 0.0;  // of the last run
    int32_t tokens = 0;
};

RunFigures run_clip(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    auralis_session* session = nullptr;
    RunFigures f;
    if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) return f;
    auto once = [&] { auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr); };
    f.seconds = bench::best_of(3, once);
    auralis_timings timings;
    auralis_timings_init(&timings);
    auralis_result_get_timings(session, &timings);
    const double total = double(timings.frontend_ms + timings.encode_ms + timings.decode_ms);
    f.encoder_share = total > 0 ? double(timings.encode_ms) / total : 0.0;
    f.decode_seconds = double(timings.decode_ms) / 1e3;
    f.tokens = auralis_result_n_tokens(session);
    auralis_session_free(session);
    return f;
}

// The encoder's matrix products of one clip, at the shapes the run computes
// them: the subsampling's first convolution (as a product over its 3 x 3
// taps), its two pointwise convolutions and output projection; per layer the
// two feed-forward modules, four attention projections at the frames and the
// position projection at the 2T - 1 distances, the attention's scores and
// weighted values, the position scores, and the convolution module's two
// pointwise products (F32 on the processor).
std::vector<bench::Product> encoder_products() {
    const int64_t T = kFrames, P = 2 * kFrames - 1, d = 1024, ff = 4096, heads = 8, hd = d / heads, layers = 24;
    const int64_t channels = 256, rows1 = 64 * 501, rows2 = 32 * 251, rows3 = 16 * 126;
    const ggml_type q = GGML_TYPE_Q4_K;
    return {
        {GGML_TYPE_F16, 9, channels, rows1, 1},
        {GGML_TYPE_F16, channels, channels, rows2, 1},
        {GGML_TYPE_F16, channels, channels, rows3, 1},
        {q, 16 * channels, d, T, 1},
        {q, d, ff, T, 2 * layers},
        {q, ff, d, T, 2 * layers},
        {q, d, d, T, 4 * layers},
        {q, d, d, P, layers},
        {GGML_TYPE_F32, hd, T, T, 2 * heads * layers},
        {GGML_TYPE_F32, hd, P, T, heads * layers},
        {GGML_TYPE_F32, d, 2 * d, T, layers},
        {GGML_TYPE_F32, d, d, T, layers},
    };
}

// The 8-thread run again beside `busy` spinning workers, against the idle one.
void report_busy(auralis_model* model, const std::vector<float>& pcm, int32_t busy, const RunFigures& idle) {
    RunFigures loaded;
    {
        const bench::BusyCores cores(busy);
        loaded = run_clip(model, 8, pcm);
    }
    const std::string beside = ", 8 threads, " + std::to_string(busy) + " busy cores";
    bench::report("decode, 8 threads (baseline)", idle.decode_seconds, "s");
    bench::report("decode" + beside, loaded.decode_seconds, "s", idle.decode_seconds);
    bench::report("run" + beside, loaded.seconds, "s", idle.seconds);
    bench::report_target("decode busy / idle", loaded.decode_seconds / idle.decode_seconds, 1.5, true);
    bench::report_target("run busy / idle", loaded.seconds / idle.seconds, 2.0, true);
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t busy = bench::busy_workers_argument(argc, argv);
    const std::string path =
        parakeet_geometry::v3_model_path(parakeet_geometry::v3_geometry(), "parakeet-v3-geometry-q4k.gguf");
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1e6);
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);

    auralis_model* warm = load(path);  // brings the file into the page cache
    if (warm == nullptr) {
        std::fprintf(stderr, "parakeet_bench: the model does not load\n");
        return 1;
    }
    auralis_model_free(warm);
    auralis_model* model = nullptr;
    const double load_seconds = bench::best_of(2, [&] {
        if (model != nullptr) auralis_model_free(model);
        model = load(path);
    });

    const RunFigures two = run_clip(model, 2, pcm);
    const RunFigures eight = run_clip(model, 8, pcm);
    const double peak_mb = bench::peak_resident_mb();  // before the products make their own weights
    const std::vector<bench::Product> products = encoder_products();
    const double floor2 = bench::products_seconds(products, 2), floor8 = bench::products_seconds(products, 8);

    std::printf("clip: %.0f s, decoded tokens: %d\n", kClipSeconds, eight.tokens);
    bench::report("encoder matrix products, 2 threads (baseline)", floor2, "s");
    bench::report("run, 2 threads", two.seconds, "s", floor2);
    bench::report("encoder share, 2 threads", two.encoder_share * 100.0, "%");
    bench::report("encoder matrix products, 8 threads (baseline)", floor8, "s");
    bench::report("run, 8 threads", eight.seconds, "s", floor8);
    bench::report("encoder share, 8 threads", eight.encoder_share * 100.0, "%");
    bench::report("load (file in page cache)", load_seconds, "s");
    bench::report("peak resident memory", peak_mb, "MB");
    if (busy > 0) report_busy(model, pcm, busy, eight);
    bench::report_target("run vs encoder products, 2 threads", two.seconds / floor2, 1.15, true);
    bench::report_target("run vs encoder products, 8 threads", eight.seconds / floor8, 1.15, true);
    bench::report_target("real-time factor, 2 threads", two.seconds / kClipSeconds, 0.25, true);
    bench::report_target("real-time factor, 8 threads", eight.seconds / kClipSeconds, 0.07, true);
    bench::report_target("load seconds", load_seconds, 1.5, true);
    bench::report_target("peak resident memory MB", peak_mb, 1200.0, true);
    auralis_model_free(model);
    return 0;
}
