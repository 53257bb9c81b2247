// Moonshine Streaming at the geometry of the public model: frames of 80
// samples, width 512 on both sides, 8 heads of 64, 6 encoder layers with
// sliding windows (16, 4), 6 decoder layers, feed-forwards 2048, 32768
// tokens and 448 positions, Q8_0 matrices (random weights; the file is
// generated once into the cache folder).
//
// For the longest clip (448 encoder frames, 8.96 s) on 2 and 8 threads it
// prints the encoder's time and one decoder step at n_past 40 (graph build
// and allocation included) beside ggml's bare matrix products of the same
// shapes, measured in the same run. Targets: the encoder reaches 0.5 of the
// products' rate (its masks are dense per layer), a step takes at most 1.3
// times its products.
//
// Then it streams the same audio in 100 ms pieces at the default update
// interval and prints the longest feed, the stream's summed encoder time
// beside the offline encoder's and the decoder time. Targets: the stream's
// encoder time at most 1.6 times the offline one (only context frames are
// encoded again), no feed longer than 1.5 times the offline run of the
// whole clip.
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/moonshine_streaming_fixture.h"
#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"
#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_stream.h"
#include "auralis.h"
#include "bench_common.h"
#include "runtime/stream_path.h"

namespace {

namespace sf = moonshine_streaming_fixture;
using bench::Product;

constexpr int32_t kFrames = 448;
constexpr int32_t kClipSamples = kFrames * 320;  // 8.96 s
constexpr int32_t kStepPosition = 40;
constexpr int32_t kPieceSamples = 1600;  // 100 ms

sf::Geometry public_geometry() {
    sf::Geometry g;
    g.frame_len = 80;
    g.enc_width = g.dec_width = 512;
    g.enc_heads = g.dec_heads = 8;
    g.enc_head_dim = 64;
    g.enc_layers = g.dec_layers = 6;
    g.ffn = 2048;
    g.vocab = 32768;
    g.positions = 448;
    g.windows.clear();
    for (int i = 0; i < 6; ++i) g.windows.insert(g.windows.end(), {16, 4});
    g.matrix_type = GGML_TYPE_Q8_0;
    return g;
}

std::string model_path() {
    const std::string path = bench::cache_folder() + "/moonshine-streaming-public-geometry-q8_0.gguf";
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        sf::model_description(public_geometry()).write(partial);
        std::filesystem::rename(partial, path);
    }
    return path;
}

// The encoder's products: the linear layer, both convolutions as im2col
// products, per layer four projections, two feed-forward products and the
// attention's scores and weighted sums over all frames.
std::vector<Product> encoder_products(const sf::Geometry& g) {
    const int64_t e = g.enc_width, f = kClipSamples / g.frame_len, f1 = (f + 1) / 2, T = kFrames;
    return {
        {GGML_TYPE_F16, g.frame_len, e, f, 1},
        {GGML_TYPE_F32, 5 * e, 2 * e, f1, 1},
        {GGML_TYPE_F32, 10 * e, e, T, 1},
        {g.matrix_type, e, e, T, 4 * g.enc_layers},
        {g.matrix_type, e, g.ffn, T, g.enc_layers},
        {g.matrix_type, g.ffn, e, T, g.enc_layers},
        {GGML_TYPE_F32, g.enc_head_dim, T, T, 2 * g.enc_heads * g.enc_layers},
    };
}

// One decoder step's products: four self and two cross projections, the
// gated feed-forward and the head.
std::vector<Product> step_products(const sf::Geometry& g) {
    const int64_t d = g.dec_width;
    return {
        {g.matrix_type, d, d, 1, 6 * g.dec_layers},
        {g.matrix_type, d, 2 * g.ffn, 1, g.dec_layers},
        {g.matrix_type, g.ffn, d, 1, g.dec_layers},
        {g.matrix_type, d, g.vocab, 1, 1},
    };
}

struct Figures {
    double encoder_s = 0.0;
    double step_s = 0.0;
    double offline_run_s = 0.0;
    double longest_feed_s = 0.0;
    double stream_encoder_s = 0.0;
    double stream_decoder_s = 0.0;
};

auralis_session* open_session(auralis_model* model, int32_t threads) {
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    auralis_session* session = nullptr;
    return auralis_session_init(model, &sp, &session) == AURALIS_STATUS_OK ? session : nullptr;
}

void measure_offline(auralis_model* model, int32_t threads, const std::vector<float>& pcm, Figures& f) {
    auralis_session* base = open_session(model, threads);
    if (base == nullptr) return;
    auto& session = *static_cast<auralis::MoonshineStreamingSession*>(base);
    const auto& m = *static_cast<const auralis::MoonshineStreamingModel*>(model);
    std::vector<float> encoded, adapted;
    int32_t T = 0;
    f.encoder_s = bench::best_of(2, [&] {
        auralis::moonshine_streaming_encode(session, m, pcm.data(), int32_t(pcm.size()), false, encoded, T);
    });
    auralis::moonshine_streaming_adapter(session, m, encoded.data(), T, 0, false, adapted);
    auralis::moonshine_streaming_ensure_kv(session, m, T);
    auralis::moonshine_streaming_cross_fill(session, m, adapted, T);
    f.step_s = bench::best_of(5, [&] {
        auralis::MoonshineStreamingStepState state{session, m, T, false};
        auralis::moonshine_streaming_decoder_step(state, 1, kStepPosition, 7, false, nullptr);
    });
    f.offline_run_s = bench::best_of(1, [&] { auralis_run(base, pcm.data(), int32_t(pcm.size()), nullptr); });
    auralis_session_free(base);
}

void measure_stream(auralis_model* model, int32_t threads, const std::vector<float>& pcm, Figures& f) {
    auralis_session* base = open_session(model, threads);
    if (base == nullptr) return;
    auralis_run_params params;
    auralis_run_params_init(&params);
    auralis::stream_begin(base, &params, nullptr);
    for (size_t at = 0; at < pcm.size(); at += kPieceSamples) {
        const int32_t n = int32_t(std::min<size_t>(kPieceSamples, pcm.size() - at));
        const double start = bench::now_seconds();
        auralis::stream_feed(base, pcm.data() + at, n, nullptr);
        f.longest_feed_s = std::max(f.longest_feed_s, bench::now_seconds() - start);
    }
    const double start = bench::now_seconds();
    auralis::stream_finish(base, nullptr);
    f.longest_feed_s = std::max(f.longest_feed_s, bench::now_seconds() - start);
    f.stream_encoder_s = double(base->encode_us) / 1e6;
    f.stream_decoder_s = double(base->decode_us) / 1e6;
    auralis_session_free(base);
}

}  // namespace

int main() {
    const std::vector<float> pcm = bench::speech_like_clip(double(kClipSamples) / 16000.0);
    const std::string path = model_path();
    std::printf("\nmodel: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1048576.0);
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "moonshine_streaming_bench: the model does not load\n");
        return 1;
    }
    const sf::Geometry g = public_geometry();
    const auto enc = encoder_products(g), step = step_products(g);
    for (int32_t threads : {2, 8}) {
        Figures f;
        measure_offline(model, threads, pcm, f);
        measure_stream(model, threads, pcm, f);
        const double enc_bare = bench::products_seconds(enc, threads),
                     step_bare = bench::products_seconds(step, threads);
        const std::string tag = "Q8_0 " + std::to_string(threads) + "t";
        bench::report_against_products(tag + " encoder (448 frames)", f.encoder_s,
                                       bench::total_flops(enc) / f.encoder_s / 1e9,
                                       bench::total_flops(enc) / enc_bare / 1e9, 0.5);
        bench::report(tag + " step at n_past 40", f.step_s * 1e3, "ms", step_bare * 1e3);
        bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
        bench::report(tag + " offline run of the clip", f.offline_run_s * 1e3, "ms");
        bench::report(tag + " stream: longest feed", f.longest_feed_s * 1e3, "ms", f.offline_run_s * 1e3);
        bench::report_target(tag + " longest feed vs the offline run", f.longest_feed_s / f.offline_run_s, 1.5, true);
        bench::report(tag + " stream: summed encoder time", f.stream_encoder_s * 1e3, "ms", f.encoder_s * 1e3);
        bench::report_target(tag + " stream encoder vs offline encoder", f.stream_encoder_s / f.encoder_s, 1.6, true);
        bench::report(tag + " stream: decoder time", f.stream_decoder_s * 1e3, "ms");
    }
    auralis_model_free(model);
    return 0;
}
