// SenseVoice offline transcription at the geometry of the public small
// model: 50 SAN-M blocks and 20 tp blocks of width 512 (4 heads,
// feed-forward 2048, memory kernel 11), 80 mel bands stacked 7 at a stride
// of 6, 25055 tokens, with F16 and with Q8_0 matrices (the first block's 560
// inputs stay F16). The random files are generated once into the cache
// folder.
//
// For a 10 s clip on 2 and 8 threads it prints the front-end and encoder
// times, the encoder beside ggml's bare matrix products of the encoder's
// shapes measured in the same run, a batch of four equal clips beside four
// single runs, and the peak resident memory beside the file size.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/sensevoice_fixture.h"
#include "arch/registry.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr int64_t kVocabulary = 25055;

sensevoice_fixture::Options small_geometry(ggml_type matrix_type) {
    sensevoice_fixture::Options o;
    o.g.mels = 80;
    o.g.d_model = 512;
    o.g.heads = 4;
    o.g.d_ff = 2048;
    o.g.kernel = 11;
    o.g.n_blocks = 50;
    o.g.tp_blocks = 20;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    o.extra_pieces = kVocabulary - sensevoice_fixture::vocabulary_size();
    return o;
}

std::string model_path(ggml_type matrix_type) {
    const std::string path =
        bench::cache_folder() + "/sensevoice-small-geometry-" + ggml_type_name(matrix_type) + ".gguf";
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        sensevoice_fixture::make_file(small_geometry(matrix_type)).write(partial);
        std::filesystem::rename(partial, path);
    }
    return path;
}

struct RunFigures {
    bench::RunTimes times;
    double batch_seconds = 0.0;
    int32_t frames = 0;  // encoder frames of the clip, prefix rows included
};

RunFigures run_clip(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    RunFigures f;
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) return f;
    f.times = bench::time_runs(session, pcm, 3);
    const auto& s = *static_cast<const auralis::SenseVoiceSession*>(session);
    f.frames = int32_t(s.log_probs.size() / size_t(kVocabulary));
    const auralis::arch_ops* ops = auralis::find_builtin_arch("sensevoice");
    const float* clips[4] = {pcm.data(), pcm.data(), pcm.data(), pcm.data()};
    const int32_t counts[4] = {int32_t(pcm.size()), int32_t(pcm.size()), int32_t(pcm.size()), int32_t(pcm.size())};
    f.batch_seconds = bench::best_of(2, [&] { ops->run_batch(session, clips, counts, 4, nullptr); });
    auralis_session_free(session);
    return f;
}

// The encoder's products as bare ggml matrix products over the model's own
// weights, one graph: every block's queries-keys-values, output and
// feed-forward matrices, its per-head scores and values, and the CTC head.
// Returns the seconds; `flops` receives their floating-point operations.
double products_seconds(ggml_backend_t backend, const auralis::SenseVoiceModel& m, int64_t t, double& flops) {
    const int64_t heads = m.hparams.n_heads, head_dim = m.hparams.d_model / heads;
    return bench::time_encoder_products(
        backend,
        [&](bench::EncoderProducts& products) {
            auto block = [&](const auralis::SanmBlockWeights& w) {
                for (ggml_tensor* matrix : {w.qkv_weight, w.out_weight, w.fc1_weight, w.fc2_weight})
                    products.matrix(matrix, t);
                products.attention(heads, head_dim, t);
            };
            block(m.weights.encoder.first_block);
            for (const auto& w : m.weights.encoder.blocks) block(w);
            for (const auto& w : m.weights.encoder.tp_blocks) block(w);
            products.matrix(m.weights.ctc_weight, t);
        },
        flops);
}

}  // namespace

int main() {
    const std::vector<float> pcm = bench::speech_like_clip(kClipSeconds);
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const std::string path = model_path(type);
        const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
        std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
        auralis_model* model = bench::load_on_cpu(path);
        if (model == nullptr) {
            std::fprintf(stderr, "sensevoice_bench: the model does not load\n");
            return 1;
        }
        const auto& m = *static_cast<const auralis::SenseVoiceModel*>(model);
        for (int32_t threads : {2, 8}) {
            const RunFigures f = run_clip(model, threads, pcm);
            ggml_backend_cpu_set_n_threads(backend, threads);
            double flops = 0.0;
            const double bare = products_seconds(backend, m, f.frames, flops);
            const std::string label =
                std::string("sensevoice ") + ggml_type_name(type) + " threads=" + std::to_string(threads);
            std::printf("%s: %d encoder frames\n", label.c_str(), f.frames);
            bench::report_run(label, f.times, flops, bare, 0.6, 0.05);
            bench::report(label + " batch of four", f.batch_seconds, "s", 4.0 * f.times.seconds);
            bench::report_target(label + " batch of four vs four runs", f.batch_seconds / (4.0 * f.times.seconds), 1.1,
                                 true);
        }
        bench::report(std::string("peak resident memory ") + ggml_type_name(type), bench::peak_resident_mb(), "MB",
                      file_mb + 200.0);
        bench::report_target(std::string("peak resident memory MB under file + 200, ") + ggml_type_name(type),
                             bench::peak_resident_mb(), file_mb + 200.0, true);
        auralis_model_free(model);
    }
    ggml_backend_free(backend);
    return 0;
}
