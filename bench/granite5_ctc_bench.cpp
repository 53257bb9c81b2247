// Granite 5 CTC offline transcription at the geometry of the public 470M
// model: 16 blocks of width 1024 (8 heads of 128, feed-forward 4096,
// convolution inner width 2048 and kernel 15, attention blocks of 200
// frames), 80 mel bands with deltas stacked by two (rows of 320), blocks 4
// and 8 halving the frames, self-conditioning after block 8, 4096 classes.
// The classes past the fixture's small vocabulary decode to nothing, which
// costs the decoder no more than real text. F16 and Q8_0 matrices, F16
// convolution kernels; the random files are generated once into the cache
// folder.
//
// For a 10 s clip on 2 and 8 threads it prints the front-end and encoder
// times, the encoder beside ggml's bare matrix products of the encoder's
// shapes measured in the same run, and a ragged batch of four clips (10, 7,
// 5 and 3 s) beside the four clips run one by one.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/granite5_ctc_fixture.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/registry.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr double kBatchSeconds[4] = {10.0, 7.0, 5.0, 3.0};

granite5_fixture::Options public_geometry(ggml_type matrix_type) {
    granite5_fixture::Options o;
    granite5_fixture::Geometry& g = o.g;
    g.mels = 80;
    g.hidden = 1024;
    g.heads = 8;
    g.head_dim = 128;
    g.intermediate = 4096;
    g.kernel = 15;
    g.context = 200;
    g.max_pos = 512;
    g.n_layers = 16;
    g.self_cond = 8;
    g.subsample = {4, 8};
    g.classes = 4096;
    g.n_fft = 512;
    g.win = 400;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

std::string model_path(ggml_type matrix_type) {
    const std::string name = std::string("granite5-ctc-470m-geometry-") + ggml_type_name(matrix_type) + ".gguf";
    return bench::cached_file(name, [&](const std::string& path) {
        std::printf("generating %s (once)...\n", name.c_str());
        std::fflush(stdout);
        granite5_fixture::make_file(public_geometry(matrix_type)).write(path);
    });
}

struct RunFigures {
    double seconds = 0.0, frontend_seconds = 0.0, encode_seconds = 0.0;
    double batch_seconds = 0.0, singles_seconds = 0.0;
};

double run_seconds(auralis_session* session, const std::vector<float>& pcm) {
    return bench::best_of(2, [&] { auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr); });
}

RunFigures run_clips(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    RunFigures f;
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) return f;
    f.seconds = run_seconds(session, pcm);
    f.frontend_seconds = double(session->frontend_us) / 1e6;
    f.encode_seconds = double(session->encode_us) / 1e6;
    std::vector<std::vector<float>> clips;
    std::vector<const float*> pointers;
    std::vector<int32_t> counts;
    for (double seconds : kBatchSeconds) {
        clips.push_back(bench::speech_like_clip(seconds));
        f.singles_seconds += run_seconds(session, clips.back());
    }
    for (const auto& clip : clips) {
        pointers.push_back(clip.data());
        counts.push_back(int32_t(clip.size()));
    }
    const auralis::arch_ops* ops = auralis::find_builtin_arch("granite_speech5_ctc");
    f.batch_seconds = bench::best_of(
        1, [&] { ops->run_batch(session, pointers.data(), counts.data(), int32_t(pointers.size()), nullptr); });
    auralis_session_free(session);
    return f;
}

// The encoder's products as bare ggml matrix products over the model's own
// weights, one graph: every block's feed-forward, attention and pointwise
// matrices at the frames they see (a halving block's second pointwise and
// second feed-forward at half), its per-head key, position and value
// products over the attention blocks, the self-conditioning and the CTC
// head. Returns the seconds; `flops` receives their floating-point
// operations.
double products_seconds(ggml_backend_t backend, const auralis::granite5_ctc::Granite5CtcModel& m, int64_t rows,
                        double& flops) {
    const auralis::granite5_ctc::Granite5CtcHparams& hp = m.hparams;
    const int64_t heads = hp.n_heads, hd = hp.head_dim, c = hp.context_size;
    flops = 0.0;
    return bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        std::vector<ggml_tensor*> products;
        auto product = [&](ggml_tensor* w, int64_t t) {
            flops += 2.0 * double(t) * double(w->ne[0]) * double(w->ne[1]);
            products.push_back(ggml_mul_mat(ctx, w, bench::new_input(ctx, inputs, w->ne[0], t)));
        };
        auto head_input = [&](int64_t ne0, int64_t ne1, int64_t items) {
            ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, heads * items);
            ggml_set_input(in);
            inputs.push_back(in);
            return in;
        };
        auto attention = [&](int64_t t) {
            const int64_t items = (t + c - 1) / c;
            products.push_back(ggml_mul_mat(ctx, head_input(hd, c, items), head_input(hd, c, items)));
            products.push_back(ggml_mul_mat(ctx, head_input(hd, 2 * c - 1, items), head_input(hd, c, items)));
            products.push_back(ggml_mul_mat(ctx, head_input(c, hd, items), head_input(c, c, items)));
            flops += 2.0 * double(items * heads) * double(c) * double(hd) * double(c + (2 * c - 1) + c);
        };
        product(m.weights.input_linear_weight, rows);
        int64_t t = rows;
        for (int32_t i = 0; i < hp.n_layers; ++i) {
            const auralis::GraniteBlockWeights& w = m.weights.blocks[size_t(i)];
            const bool halves = std::count(hp.subsample_layers.begin(), hp.subsample_layers.end(), i) > 0;
            const int64_t after = halves ? t / 2 : t, padded = (t + c - 1) / c * c;
            for (ggml_tensor* matrix : {w.ff1_up_weight, w.ff1_down_weight, w.conv_pointwise1_weight}) {
                product(matrix, t);
            }
            for (ggml_tensor* matrix : {w.attn_q_weight, w.attn_kv_weight, w.attn_out_weight}) product(matrix, padded);
            attention(t);
            for (ggml_tensor* matrix : {w.conv_pointwise2_weight, w.ff2_up_weight, w.ff2_down_weight}) {
                product(matrix, after);
            }
            t = after;
            if (i + 1 == hp.self_cond_layer) {
                product(m.weights.ctc_proj_weight, t);
                product(m.weights.ctc_bypass_weight, t);
            }
        }
        product(m.weights.ctc_proj_weight, t);
        return bench::depend_on_all(ctx, products);
    });
}

bool report_type(ggml_backend_t backend, ggml_type type, const std::vector<float>& pcm) {
    const std::string path = model_path(type);
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1048576.0);
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "granite5_ctc_bench: the model does not load\n");
        return false;
    }
    const auto& m = *static_cast<const auralis::granite5_ctc::Granite5CtcModel*>(model);
    const int64_t rows = int64_t(pcm.size()) / m.hparams.hop_length / 2;
    for (int32_t threads : {2, 8}) {
        const RunFigures f = run_clips(model, threads, pcm);
        ggml_backend_cpu_set_n_threads(backend, threads);
        double flops = 0.0;
        const double bare = products_seconds(backend, m, rows, flops);
        const std::string label =
            std::string("granite5_ctc ") + ggml_type_name(type) + " threads=" + std::to_string(threads);
        bench::report(label + " run", f.seconds, "s");
        bench::report(label + " front end", f.frontend_seconds * 1e3, "ms");
        bench::report_against_products(label + " encoder", f.encode_seconds, flops / f.encode_seconds / 1e9,
                                       flops / bare / 1e9, 0.6);
        bench::report_target(label + " front-end share of the run", f.frontend_seconds / f.seconds, 0.05, true);
        bench::report(label + " ragged batch of four", f.batch_seconds, "s", f.singles_seconds);
        bench::report_target(label + " ragged batch vs four runs", f.batch_seconds / f.singles_seconds, 1.1, true);
    }
    auralis_model_free(model);
    return true;
}

}  // namespace

int main() {
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);
    ggml_backend_t backend = ggml_backend_cpu_init();
    bool loaded = true;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) loaded = report_type(backend, type, pcm) && loaded;
    ggml_backend_free(backend);
    return loaded ? 0 : 1;
}
