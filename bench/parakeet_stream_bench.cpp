// Cache-aware streaming at the public cache-aware geometry: 17 conformer
// layers of width 512 (8 heads, feed-forward 2048, causal kernel 9), 8x
// subsampling with 256 channels, 80 mel bins, contexts (70, 13) with right
// contexts 13, 6, 1 and 0, an RNN-T head with predictor 640 and 1024 tokens.
// Matrices in F16; the forced decoder keeps the decode cheap. The file is
// generated once into the cache folder.
//
// A 60 s clip is fed in 100 ms pieces on 2 threads at right contexts 13 and
// 1: the latency of the feeds that ran a chunk (mean and 95th percentile),
// the chunk graphs built, the real-time factor, and the stream's time
// against the offline run of the same clip measured in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../engine/tests/parakeet_fixture.h"
#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"
#include "bench_common.h"
#include "parakeet_geometry.h"
#include "runtime/stream_path.h"

namespace {

constexpr double kClipSeconds = 60.0;
constexpr int32_t kPiece = 1600;  // 100 ms
constexpr int32_t kThreads = 2;

std::string model_path() {
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kRnnt;
    o.layers = 17;
    o.d_model = 512;
    o.heads = 8;
    o.d_ff = 2048;
    o.kernel = 9;
    o.mels = 80;
    o.channels = 256;
    o.pred_hidden = 640;
    o.joint_hidden = 640;
    o.matrix_type = GGML_TYPE_F16;
    o.kernel_type = GGML_TYPE_F16;
    o.extra_pieces = 1025 - parakeet_fixture::vocabulary_size();
    std::string text;
    for (int i = 0; i < 20; ++i) text += "hello world ";
    o.forced_text = text;
    const auto f = parakeet_fixture::with_cache_aware(parakeet_fixture::make_parakeet_file(o),
                                                      {{70, 13}, {70, 6}, {70, 1}, {70, 0}}, 0, o.kernel);
    return parakeet_geometry::cached_model(f, "parakeet-cache-aware-geometry-f16.gguf");
}

struct StreamFigures {
    double seconds = 0.0;
    double mean_latency = 0.0, p95_latency = 0.0;
    int32_t chunks = 0, graph_builds = 0;
};

StreamFigures stream_clip(auralis_session* session, const std::vector<float>& pcm, int32_t right) {
    auralis_parakeet_stream_ext ext{sizeof(ext), AURALIS_TAG_PKST, 0, right, 0};
    const auralis_stream_params sp{sizeof(sp), &ext};
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    StreamFigures f;
    if (auralis::stream_begin(session, &rp, &sp) != AURALIS_STATUS_OK) return f;
    auto& s = *static_cast<auralis::ParakeetSession*>(session);
    std::vector<double> latencies;
    const ggml_cgraph* graph = nullptr;
    const double start = bench::now_seconds();
    for (size_t at = 0; at < pcm.size(); at += kPiece) {
        const int32_t chunks = s.stream.cache_aware.chunk_counter;
        const double t0 = bench::now_seconds();
        auralis::stream_feed(session, pcm.data() + at, int32_t(std::min<size_t>(kPiece, pcm.size() - at)), nullptr);
        if (s.stream.cache_aware.chunk_counter != chunks) latencies.push_back(bench::now_seconds() - t0);
        if (s.stream.chunk_graph.graph != nullptr && s.stream.chunk_graph.graph != graph) {
            graph = s.stream.chunk_graph.graph;
            ++f.graph_builds;
        }
    }
    auralis::stream_finish(session, nullptr);
    f.seconds = bench::now_seconds() - start;
    f.chunks = s.stream.cache_aware.chunk_counter;
    if (!latencies.empty()) {
        for (double l : latencies) f.mean_latency += l / double(latencies.size());
        std::sort(latencies.begin(), latencies.end());
        f.p95_latency = latencies[std::min(latencies.size() - 1, size_t(0.95 * double(latencies.size())))];
    }
    return f;
}

}  // namespace

int main() {
    const std::string path = model_path();
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &mp, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "parakeet_stream_bench: the model does not load\n");
        return 1;
    }
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = kThreads;
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &sp, &session) != AURALIS_STATUS_OK) return 1;
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);

    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const double offline = bench::best_of(1, [&] { auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp); });
    std::printf("clip: %.0f s in %d ms pieces, %d threads\n", kClipSeconds, kPiece / 16, kThreads);
    bench::report("offline run (baseline)", offline, "s");
    for (int32_t right : {13, 1}) {
        const StreamFigures f = stream_clip(session, pcm, right);
        const double chunk_seconds = 8.0 * (right + 1) * 0.01;
        const std::string r = "R " + std::to_string(right);
        std::printf("%s: %d chunks of %.0f ms, %d chunk graphs built\n", r.c_str(), f.chunks, chunk_seconds * 1000,
                    f.graph_builds);
        bench::report(r + " stream", f.seconds, "s", offline);
        bench::report(r + " real-time factor", f.seconds / kClipSeconds, "");
        bench::report(r + " chunk latency, mean", f.mean_latency * 1000, "ms");
        bench::report(r + " chunk latency, 95th percentile", f.p95_latency * 1000, "ms");
        bench::report_target(r + " 95th-percentile latency / chunk audio", f.p95_latency / chunk_seconds, 0.3, true);
        if (right == 13) bench::report_target(r + " stream / offline", f.seconds / offline, 1.5, true);
    }
    auralis_session_free(session);
    auralis_model_free(model);
    return 0;
}
