// The Whisper graphs at the geometry of the public base model: encoder and
// decoder of 6 layers, width 512 (8 heads, feed-forward 2048), 80 mel
// bands, 1500 encoder and 448 decoder positions, 51865 tokens. Random
// weights in F16 (matrices and kernels) and a Q8_0 variant, written once
// into the cache folder as GGUF and, for F16, as a legacy file.
//
// Prints, on 2 and 8 threads, against ggml's bare matrix products of the
// same shapes and types measured in the same run: the encoder of one 30 s
// window (baseline: its im2col convolution products, projections,
// feed-forward and per-head attention products), the cross pass, a 4-token
// prompt pass, and one decode step at n_past 64 in both step modes, graph
// build and allocation included (baseline: the step's weight and attention
// products, the 512 x 51865 head included). A 30 s clip transcribed
// through auralis_run, its window decoded to 40 tokens: the real-time
// factor and the host's share of a step (token rules and choice against the
// whole step). Then the load time per format and the peak resident memory.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/whisper_decode_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_run.h"
#include "../engine/tests/whisper_fixture.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

using namespace auralis::whisper;

constexpr int64_t kD = 512, kHeads = 8, kFfn = 2048, kLayers = 6, kMels = 80, kFrames = 3000, kEnc = 1500,
                  kVocab = 51865;
constexpr int32_t kPast = 64;

whisper_fixture::Options base_geometry(ggml_type matrices) {
    whisper_fixture::Options o = whisper_fixture::twin_options();
    o.enc_layers = o.dec_layers = kLayers;
    o.d_model = kD;
    o.heads = kHeads;
    o.ffn = kFfn;
    o.matrix_type = matrices;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

std::string model_file(const std::string& name, ggml_type matrices, bool legacy) {
    const std::string path = bench::cache_folder() + "/" + name;
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const whisper_fixture::Description d = whisper_fixture::describe_twin(base_geometry(matrices));
        const std::string partial = path + ".partial";
        if (legacy) {
            whisper_fixture::legacy_file(d).write(partial);
        } else {
            whisper_fixture::gguf_spec(d).write(partial);
        }
        std::filesystem::rename(partial, path);
    }
    return path;
}

using ModelPtr = std::unique_ptr<auralis_model, void (*)(auralis_model*)>;
using SessionPtr = std::unique_ptr<auralis_session, void (*)(auralis_session*)>;

ModelPtr load(const std::string& path, double* seconds) {
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    const double start = bench::now_seconds();
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::exit(1);
    }
    *seconds = bench::now_seconds() - start;
    return ModelPtr(model, auralis_model_free);
}

// The bare products of one encoder window: both convolutions as im2col
// products, the projections, the feed-forward and the per-head scores and
// weighted sums.
ggml_tensor* encoder_products(ggml_context* ctx, std::vector<ggml_tensor*>& in, ggml_type type) {
    std::vector<ggml_tensor*> products;
    auto weight = [&](int64_t a, int64_t b) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx, type, a, b);
        in.push_back(w);
        return w;
    };
    ggml_tensor* cols0 = bench::new_input(ctx, in, 3 * kMels, kFrames);
    products.push_back(ggml_mul_mat(ctx, weight(3 * kMels, kD), cols0));
    ggml_tensor* cols1 = bench::new_input(ctx, in, 3 * kD, kEnc);
    products.push_back(ggml_mul_mat(ctx, weight(3 * kD, kD), cols1));
    ggml_tensor* x = bench::new_input(ctx, in, kD, kEnc);
    ggml_tensor* h = bench::new_input(ctx, in, kFfn, kEnc);
    ggml_tensor* q = bench::new_input(ctx, in, kD / kHeads, kEnc * kHeads);
    for (int64_t l = 0; l < kLayers; ++l) {
        for (int i = 0; i < 4; ++i) products.push_back(ggml_mul_mat(ctx, weight(kD, kD), x));
        products.push_back(ggml_mul_mat(ctx, weight(kD, kFfn), x));
        products.push_back(ggml_mul_mat(ctx, weight(kFfn, kD), h));
        ggml_tensor* q3 = ggml_reshape_3d(ctx, q, kD / kHeads, kEnc, kHeads);
        ggml_tensor* scores = ggml_mul_mat(ctx, q3, q3);  // [T, T, H]
        ggml_tensor* v3 = bench::new_input(ctx, in, kEnc, kD / kHeads * kHeads);
        products.push_back(scores);
        products.push_back(ggml_mul_mat(ctx, ggml_reshape_3d(ctx, v3, kEnc, kD / kHeads, kHeads), scores));
    }
    return bench::depend_on_all(ctx, products);
}

// The bare products of one step at n_past: the self and cross projections,
// the feed-forward, the attention over the rows, and the head.
ggml_tensor* step_products(ggml_context* ctx, std::vector<ggml_tensor*>& in, ggml_type type) {
    std::vector<ggml_tensor*> products;
    ggml_tensor* x = bench::new_input(ctx, in, kD, 1);
    ggml_tensor* h = bench::new_input(ctx, in, kFfn, 1);
    auto product = [&](int64_t a, int64_t b, ggml_tensor* v) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx, type, a, b);
        in.push_back(w);
        products.push_back(ggml_mul_mat(ctx, w, v));
    };
    for (int64_t l = 0; l < kLayers; ++l) {
        for (int i = 0; i < 6; ++i) product(kD, kD, x);  // self q k v out, cross q out
        product(kD, kFfn, x);
        product(kFfn, kD, h);
        for (int64_t rows : {int64_t(kPast + 1), kEnc}) {
            ggml_tensor* k = bench::new_input(ctx, in, kD / kHeads, rows * kHeads);
            ggml_tensor* q = bench::new_input(ctx, in, kD / kHeads, kHeads);
            ggml_tensor* scores = ggml_mul_mat(ctx, ggml_reshape_3d(ctx, k, kD / kHeads, rows, kHeads),
                                               ggml_reshape_3d(ctx, q, kD / kHeads, 1, kHeads));
            products.push_back(scores);
        }
    }
    product(kD, kVocab, x);
    return bench::depend_on_all(ctx, products);
}

struct Figures {
    double encoder = 0, cross = 0, prompt = 0, step_rebuilt = 0, step_fixed = 0;
};

Figures time_passes(const ModelPtr& model, int32_t threads) {
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    auralis_session* raw = nullptr;
    auralis_session_init(model.get(), &sp, &raw);
    SessionPtr session(raw, auralis_session_free);
    auto& s = *static_cast<WhisperSession*>(raw);
    const auto& m = *static_cast<const WhisperModel*>(model.get());
    const std::vector<float> mel = bench::random_values(size_t(kFrames * kMels), 5, 1.0f);
    Figures f;
    int32_t T_enc = 0;
    f.encoder = bench::best_of(2, [&] { whisper_encode(s, m, mel.data(), int32_t(kMels), int32_t(kFrames), false, &T_enc); });
    whisper_ensure_kv(s, m, T_enc);
    f.cross = bench::best_of(3, [&] { whisper_cross_pass(s, m, T_enc); });
    std::vector<float> logits;
    const std::vector<int32_t> prompt{50258, 50259, 50359, 50363};
    f.prompt = bench::best_of(3, [&] { whisper_prompt_pass(s, m, prompt, T_enc, false, logits); });
    std::vector<int32_t> long_prompt(size_t(kPast), 300);
    long_prompt[0] = 50258;
    for (const bool fixed : {false, true}) {
        whisper_force_step_graph_for_tests(fixed);
        whisper_prompt_pass(s, m, long_prompt, T_enc, false, logits);
        WhisperStepper stepper(s, m, T_enc, kPast);
        stepper.begin();
        // The same position every time: the cache row is rewritten.
        const double t = bench::best_of(5, [&] {
            s.kv.n_past = s.kv.n_used = kPast;
            stepper.step(300, logits);
        });
        (fixed ? f.step_fixed : f.step_rebuilt) = t;
    }
    whisper_force_step_graph_for_tests(false);
    return f;
}

constexpr int32_t kWindowTokens = 40;

// Every row: no end of text before token 40, then nothing else.
void forty_tokens(int32_t, int32_t token, float* row, int32_t n_vocab) {
    constexpr int32_t kEot = 50257;
    if (token < 0 || kEot >= n_vocab) return;
    if (token < kWindowTokens) {
        row[kEot] = -INFINITY;
        return;
    }
    for (int32_t i = 0; i < n_vocab; ++i) row[i] = -INFINITY;
    row[kEot] = 0.0f;
}

struct WindowFigures {
    double seconds = 0, host_share = 0;
};

WindowFigures time_window(const ModelPtr& model, int32_t threads) {
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    auralis_session* raw = nullptr;
    auralis_session_init(model.get(), &sp, &raw);
    SessionPtr session(raw, auralis_session_free);
    const std::vector<float> clip = bench::speech_like_clip(30.0);
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.language = "en";
    params.timestamps = AURALIS_TIMESTAMPS_NONE;
    params.extension = &ext;
    whisper_script_rows_for_tests(forty_tokens);
    WindowFigures f;
    f.seconds = bench::best_of(2, [&] { auralis_run(raw, clip.data(), int32_t(clip.size()), &params); });
    whisper_script_rows_for_tests(nullptr);
    const auto& t = static_cast<WhisperSession*>(raw)->perf.timers;
    double step_us = 0;
    for (int32_t i = kTimerStepBuild; i <= kTimerStepHost; ++i) step_us += double(t[size_t(i)].us);
    f.host_share = step_us > 0 ? double(t[kTimerStepHost].us) / step_us : 0;
    return f;
}

void measure(const char* label, const std::string& path, ggml_type type) {
    double load_s = 0;
    const ModelPtr model = load(path, &load_s);
    std::printf("\n== %s\n", label);
    bench::report("load", load_s * 1000, "ms");
    for (const int32_t threads : {2, 8}) {
        std::printf("-- %d threads\n", threads);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        const double enc_base =
            bench::time_graph(cpu, [&](ggml_context* c, std::vector<ggml_tensor*>& in) { return encoder_products(c, in, type); });
        const double step_base =
            bench::time_graph(cpu, [&](ggml_context* c, std::vector<ggml_tensor*>& in) { return step_products(c, in, type); });
        ggml_backend_free(cpu);
        const Figures f = time_passes(model, threads);
        bench::report("encoder, 30 s window", f.encoder * 1000, "ms", enc_base * 1000);
        bench::report_target("encoder: bare products / encoder (rate ratio)", enc_base / f.encoder, 0.6, false);
        bench::report("cross pass", f.cross * 1000, "ms");
        bench::report("prompt pass, 4 tokens", f.prompt * 1000, "ms");
        bench::report("step at n_past 64, rebuilt graph", f.step_rebuilt * 1000, "ms", step_base * 1000);
        bench::report_target("step (rebuilt) / its products", f.step_rebuilt / step_base, 1.3, true);
        bench::report("step at n_past 64, fixed graph", f.step_fixed * 1000, "ms", step_base * 1000);
        bench::report_target("step (fixed) / its products", f.step_fixed / step_base, 1.3, true);
        const WindowFigures w = time_window(model, threads);
        bench::report("30 s clip, one window of 40 tokens", w.seconds * 1000, "ms");
        bench::report("real-time factor", w.seconds / 30.0, "x");
        bench::report_target("host share of a step", w.host_share, 0.2, true);
    }
}

}  // namespace

int main() {
    measure("F16 GGUF", model_file("whisper-base-geometry-f16.gguf", GGML_TYPE_F16, false), GGML_TYPE_F16);
    measure("Q8_0 GGUF", model_file("whisper-base-geometry-q8_0.gguf", GGML_TYPE_Q8_0, false), GGML_TYPE_Q8_0);
    double legacy_s = 0;
    { const ModelPtr legacy = load(model_file("whisper-base-geometry-f16.bin", GGML_TYPE_F16, true), &legacy_s); }
    std::printf("\n");
    bench::report("load, legacy F16 file", legacy_s * 1000, "ms");
    bench::report_target("peak resident memory (MB)", bench::peak_rss_mb(), 400, true);
    return 0;
}
