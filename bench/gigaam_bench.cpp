// GigaAM offline transcription at the geometry of the public RNN-T model: 16
// conformer blocks of width 768 (16 heads, feed-forward 3072, kernel 5),
// a subsampling kernel of 5, 64 mel bands (n_fft 320, window 320, hop 160),
// predictor and joint width 320, 1025 classes; F16 and Q8_0 matrices with
// F16 convolution kernels. The random files are generated once into the
// cache folder. A random encoder gives nearly the same state on every frame,
// so a random joint either never emits or emits ten tokens on every frame;
// the blank's bias makes it never emit, and the decode time is what every
// frame costs (the joint network; a token adds about four frames' worth).
//
// For a 10 s clip on 2 and 8 threads it prints the front-end, encoder and
// decode times, the encoder beside ggml's bare matrix products of the
// encoder's shapes measured in the same run, and a 60 s clip (encoded in
// windows) beside six 10 s runs.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../engine/tests/gigaam_fixture.h"
#include "arch/gigaam/gigaam_model.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

constexpr double kClipSeconds = 10.0, kLongSeconds = 60.0;
constexpr float kBlankBias = 6.0f;

gigaam_fixture::Options public_geometry(ggml_type matrix_type) {
    gigaam_fixture::Options o;
    gigaam_fixture::Geometry& g = o.g;
    g.mels = 64;
    g.n_fft = 320;
    g.win = 320;
    g.hop = 160;
    g.d_model = 768;
    g.heads = 16;
    g.d_ff = 3072;
    g.kernel = 5;
    g.subs_kernel = 5;
    g.n_layers = 16;
    g.pred_hidden = 320;
    g.joint_hidden = 320;
    g.classes = 1025;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    o.blank_bias = kBlankBias;
    return o;
}

std::string model_path(ggml_type matrix_type) {
    const std::string name = std::string("gigaam-rnnt-geometry-") + ggml_type_name(matrix_type) + ".gguf";
    return bench::cached_file(name, [matrix_type](const std::string& path) {
        gigaam_fixture::make_file(public_geometry(matrix_type)).write(path);
    });
}

struct RunFigures {
    double seconds = 0.0, frontend_seconds = 0.0, encode_seconds = 0.0, decode_seconds = 0.0;
    int32_t frames = 0, tokens = 0;  // encoder frames and decoded tokens of the clip
};

// The figures of the fastest of `runs` runs (so a slow first run drops out).
RunFigures run_clip(auralis_session* session, const std::vector<float>& pcm, int runs) {
    RunFigures best;
    for (int i = 0; i < runs; ++i) {
        const double start = bench::now_seconds();
        auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr);
        const double seconds = bench::now_seconds() - start;
        if (i > 0 && seconds >= best.seconds) continue;
        best.seconds = seconds;
        best.frontend_seconds = double(session->frontend_us) / 1e6;
        best.encode_seconds = double(session->encode_us) / 1e6;
        best.decode_seconds = double(session->decode_us) / 1e6;
    }
    const auto& s = *static_cast<const auralis::gigaam::GigaamSession*>(session);
    const auto& m = *static_cast<const auralis::gigaam::GigaamModel*>(session->model);
    best.frames = int32_t(s.states.size() / size_t(m.hparams.d_model));
    best.tokens = auralis_result_n_tokens(session);
    return best;
}

// The encoder's products as bare ggml matrix products over the model's own
// weights, one graph: the two pre-encoder convolutions at their im2col
// shapes, every block's feed-forward, attention and pointwise matrices and
// its per-head scores and values. Returns the seconds; `flops` receives
// their floating-point operations.
double products_seconds(ggml_backend_t backend, const auralis::gigaam::GigaamModel& m, int64_t t, double& flops) {
    const int64_t heads = m.hparams.n_heads, head_dim = m.hparams.d_model / heads;
    return bench::time_encoder_products(
        backend,
        [&](bench::EncoderProducts& products) {
            products.matrix(m.weights.conv0_weight, 2 * t);
            products.matrix(m.weights.conv2_weight, t);
            for (const auto& w : m.weights.blocks) {
                for (ggml_tensor* matrix :
                     {w.ff1_linear1_weight, w.ff1_linear2_weight, w.linear_q_weight, w.linear_k_weight,
                      w.linear_v_weight, w.linear_out_weight, w.ff2_linear1_weight, w.ff2_linear2_weight,
                      w.pointwise1_weight, w.pointwise2_weight}) {
                    products.matrix(matrix, t);
                }
                products.attention(heads, head_dim, t);
            }
        },
        flops);
}

void report_clip(const std::string& label, const RunFigures& f, double bare, double flops) {
    std::printf("%s: %d encoder frames, %d tokens\n", label.c_str(), f.frames, f.tokens);
    bench::report(label + " run", f.seconds, "s");
    bench::report(label + " front end", f.frontend_seconds * 1e3, "ms");
    bench::report(label + " decode", f.decode_seconds * 1e3, "ms");
    bench::report_against_products(label + " encoder", f.encode_seconds, flops / f.encode_seconds / 1e9,
                                   flops / bare / 1e9, 0.6);
    bench::report_target(label + " front end vs encoder", f.frontend_seconds / f.encode_seconds, 0.1, true);
    bench::report_target(label + " decode vs encoder", f.decode_seconds / f.encode_seconds, 0.1, true);
}

// The 10 s and the 60 s clip on `threads` threads, with the bare products.
void measure(auralis_model* model, ggml_backend_t backend, const std::string& label, int32_t threads) {
    const std::vector<float> clip = bench::speech_like_clip(kClipSeconds);
    const std::vector<float> long_clip = bench::speech_like_clip(kLongSeconds);
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) {
        std::fprintf(stderr, "gigaam_bench: no session on %d threads\n", threads);
        return;
    }
    const RunFigures f = run_clip(session, clip, 4);
    const RunFigures long_run = run_clip(session, long_clip, 1);
    auralis_session_free(session);
    ggml_backend_cpu_set_n_threads(backend, threads);
    double flops = 0.0;
    const double bare =
        products_seconds(backend, *static_cast<const auralis::gigaam::GigaamModel*>(model), f.frames, flops);
    report_clip(label, f, bare, flops);
    bench::report(label + " 60 s clip", long_run.seconds, "s", 6.0 * f.seconds);
    bench::report_target(label + " 60 s clip vs six 10 s runs", long_run.seconds / (6.0 * f.seconds), 1.3, true);
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const std::string path = model_path(type);
        std::printf("model: %s\n", path.c_str());
        auralis_model* model = bench::load_on_cpu(path);
        if (model == nullptr) {
            std::fprintf(stderr, "gigaam_bench: the model %s does not load\n", path.c_str());
            ggml_backend_free(backend);
            return 1;
        }
        for (int32_t threads : {2, 8}) {
            measure(model, backend,
                    std::string("gigaam ") + ggml_type_name(type) + " threads=" + std::to_string(threads), threads);
        }
        auralis_model_free(model);
    }
    ggml_backend_free(backend);
    return 0;
}
