// MedASR offline transcription at the geometry of the public model: 17
// conformer blocks of width 512 (8 heads, feed-forward 2048, depthwise
// kernel 32), 128 mel bands, a subsampling of two kernel-5 stride-2
// convolutions with 256 channels, 512 classes, with F16 and with Q8_0
// matrices (F16 kernels; the filterbank is a Slaney one, as real files hold).
// The random files are generated once into the cache folder.
//
// For a 10 s clip on 2 and 8 threads it prints the front-end and encoder
// times, the encoder beside ggml's bare matrix products of the encoder's
// shapes measured in the same run, and the peak resident memory of each
// session's runs (the loaded model included) beside the file size. Targets: the encoder reaches 0.6 of the
// products' rate, the front end takes under 5% of the run, and the peak
// resident memory stays under the file size plus 150 MB.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/medasr_fixture.h"
#include "arch/medasr/medasr_model.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/frontend/mel_filterbank.h"

namespace {

constexpr double kClipSeconds = 10.0;

medasr_fixture::Options public_geometry(ggml_type matrix_type) {
    medasr_fixture::Options o;
    o.g.mels = 128;
    o.g.hidden = 512;
    o.g.heads = 8;
    o.g.intermediate = 2048;
    o.g.conv_kernel = 32;
    o.g.sub_kernel = 5;
    o.g.sub_channels = 256;
    o.g.blocks = 17;
    o.g.max_pos_emb = 4096;
    o.g.eps = 1e-6f;
    o.classes = 512;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

// The file's filterbank stored as real files store it: Slaney triangles,
// the band index innermost.
void use_slaney_filterbank(fixture::ModelSpec& description, const medasr_fixture::Geometry& g) {
    std::vector<float> rows;
    auralis::mel_filterbank_build(16000, int32_t(g.n_fft), int32_t(g.mels), 125.0, 7500.0, rows);
    const size_t bins = size_t(g.n_fft / 2 + 1), mels = size_t(g.mels);
    std::vector<float> stored(rows.size());
    for (size_t band = 0; band < mels; ++band) {
        for (size_t bin = 0; bin < bins; ++bin) stored[bin * mels + band] = rows[band * bins + bin];
    }
    description.tensor("frontend.mel_filterbank")->fill = fixture::Fill::given(stored);
}

std::string model_path(ggml_type matrix_type) {
    const std::string name = std::string("medasr-public-geometry-") + ggml_type_name(matrix_type) + ".gguf";
    return bench::cached_file(name, [matrix_type](const std::string& path) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const medasr_fixture::Options o = public_geometry(matrix_type);
        fixture::ModelSpec description = medasr_fixture::make_file(o);
        use_slaney_filterbank(description, o.g);
        description.write(path);
    });
}

struct RunFigures {
    bench::RunTimes times;
    int32_t mel_frames = 0, encoder_frames = 0;
};

RunFigures run_clip(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    RunFigures f;
    auralis_session* session = bench::open_session(model, threads);
    if (session == nullptr) return f;
    f.times = bench::time_runs(session, pcm, 3);
    const auto& m = *static_cast<const auralis::medasr::MedAsrModel*>(model);
    f.mel_frames = int32_t(static_cast<const auralis::medasr::MedAsrSession*>(session)->features.size() /
                           size_t(m.hparams.num_mels));
    f.encoder_frames = auralis::medasr::medasr_encoder_frames(m.hparams, f.mel_frames);
    auralis_session_free(session);
    return f;
}

// The encoder's products as bare ggml matrix products over the model's own
// weights, one graph: the subsampling projections and convolutions (as the
// products of their im2col), every block's feed-forward, attention and
// pointwise matrices, its per-head scores and values, and the CTC head.
// Returns the seconds; `flops` receives their floating-point operations.
double products_seconds(ggml_backend_t backend, const auralis::medasr::MedAsrModel& m, const RunFigures& f,
                        double& flops) {
    const auralis::medasr::MedAsrHparams& hp = m.hparams;
    const int64_t t = f.encoder_frames, t1 = auralis::medasr::medasr_subsampled_frames(hp, f.mel_frames);
    return bench::time_encoder_products(
        backend,
        [&](bench::EncoderProducts& products) {
            const auralis::medasr::MedAsrWeights& w = m.weights;
            products.matrix(w.dense_0_weight, f.mel_frames);
            products.matrix(w.conv_0_weight, t1);
            products.matrix(w.conv_1_weight, t);
            products.matrix(w.dense_1_weight, t);
            for (const auralis::medasr::MedAsrBlockWeights& b : w.blocks) {
                for (ggml_tensor* matrix : {b.ff1_up, b.ff1_down, b.attn_q, b.attn_k, b.attn_v, b.attn_o,
                                            b.conv_pointwise1, b.conv_pointwise2, b.ff2_up, b.ff2_down}) {
                    products.matrix(matrix, t);
                }
                products.attention(hp.n_heads, hp.hidden / hp.n_heads, t);
            }
            products.matrix(w.ctc_weight, t);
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
        std::printf("\nmodel: %s (%.0f MB)\n", path.c_str(), file_mb);
        auralis_model* model = bench::load_on_cpu(path);
        if (model == nullptr) {
            std::fprintf(stderr, "medasr_bench: the model does not load\n");
            return 1;
        }
        const auto& m = *static_cast<const auralis::medasr::MedAsrModel*>(model);
        for (int32_t threads : {2, 8}) {
            bench::reset_peak_memory();  // neither the file's generation nor the last products graph count
            const RunFigures f = run_clip(model, threads, pcm);
            const double peak = bench::peak_resident_mb();
            ggml_backend_cpu_set_n_threads(backend, threads);
            double flops = 0.0;
            const double bare = products_seconds(backend, m, f, flops);
            const std::string label =
                std::string("medasr ") + ggml_type_name(type) + " threads=" + std::to_string(threads);
            std::printf("%s: %d mel frames, %d encoder frames\n", label.c_str(), f.mel_frames, f.encoder_frames);
            bench::report_run(label, f.times, flops, bare, 0.6, 0.05);
            bench::report(label + " peak resident memory", peak, "MB", file_mb);
            bench::report_target(label + " peak resident minus file (MB)", peak - file_mb, 150.0, true);
        }
        auralis_model_free(model);
    }
    ggml_backend_free(backend);
    return 0;
}
