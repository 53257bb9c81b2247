// The Granite speech encoder and projector at the geometry of the public 1B
// speech model: encoder 16 blocks of width 1024 (8 heads of 128,
// feed-forward 4096, convolution inner width 2048 and kernel 15, attention
// blocks of 200 frames) over 80 mel bands stacked by two (rows of 160);
// projector 2 Q-Former blocks of width 1024 (16 heads, inner 4096) over
// windows of 15 frames giving 3 embeddings each, projected to a decoder
// width of 2048. The decoder itself is kept small: it is not timed here.
// F16 and Q8_0 matrices, F16 convolution kernels; the random files are
// generated once into the cache folder.
//
// For 10 s of audio (500 stacked frames) on 2 and 8 threads it prints the
// encoder's and the projector's times beside ggml's bare matrix products of
// their shapes measured in the same run (target: 0.6 of the bare rate).
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/granite_speech_fixture.h"
#include "arch/granite_speech/granite_speech_encode.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"
#include "bench_common.h"
#include "runtime/loader.h"

namespace {

constexpr double kClipSeconds = 10.0;
constexpr double kTarget = 0.6;

using auralis::granite::GraniteModel;
using auralis::granite::GraniteSession;

granite_speech_fixture::Options public_geometry(ggml_type matrix_type) {
    granite_speech_fixture::Options o;
    granite_speech_fixture::Geometry& g = o.g;
    g.mels = 80;
    g.hidden = 1024;
    g.heads = 8;
    g.head_dim = 128;
    g.ff_mult = 4;
    g.kernel = 15;
    g.context = 200;
    g.max_pos = 512;
    g.n_layers = 16;
    g.classes = 348;
    g.cat = {};
    g.proj_hidden = 1024;
    g.proj_heads = 16;
    g.proj_inner = 4096;
    g.window = 15;
    g.downsample = 5;
    g.dec_hidden = 2048;
    g.dec_heads = 16;
    g.dec_kv_heads = 4;
    g.dec_head_dim = 128;
    g.dec_inner = 64;
    g.dec_layers = 1;
    g.n_fft = 512;
    g.win = 400;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

std::string model_path(ggml_type matrix_type) {
    const std::string name = std::string("granite-speech-1b-encoder-geometry-") + ggml_type_name(matrix_type) + ".gguf";
    return bench::cached_file(name, [&](const std::string& path) {
        std::printf("generating %s (once)...\n", name.c_str());
        std::fflush(stdout);
        granite_speech_fixture::make_file(public_geometry(matrix_type)).write(path);
    });
}

// The load hook directly: the public load wants a run hook as well.
auralis_model* load_model(const std::string& path) {
    auralis::engine_init_once();
    auralis::ModelFile file;
    if (auralis::open_model_gguf(&file, path.c_str()) != AURALIS_STATUS_OK) return nullptr;
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    return auralis::granite_load(&file, &params, &model) == AURALIS_STATUS_OK ? model : nullptr;
}

struct GraphTimes {
    double encoder = 0.0, projector = 0.0;
};

// The fastest of three passes of each graph after a warm-up.
GraphTimes time_graphs(auralis_model* model, int32_t threads, const std::vector<float>& features, int32_t frames) {
    GraphTimes best{1e30, 1e30};
    auralis_session_params params;
    auralis_session_params_init(&params);
    params.n_threads = threads;
    auralis_session* made = nullptr;
    if (auralis::granite_init_context(model, &params, &made) != AURALIS_STATUS_OK) return {};
    auto& session = *static_cast<GraniteSession*>(made);
    const auto& m = *static_cast<const GraniteModel*>(model);
    std::vector<float> encoded, embedded;
    int32_t n_audio = 0;
    for (int pass = 0; pass < 4; ++pass) {
        int64_t encoder_us = 0, projector_us = 0;
        auralis::granite::run_encoder(session, m, features, frames, "granite bench", encoded, encoder_us);
        auralis::granite::run_projector(session, m, encoded, frames, "granite bench", embedded, n_audio, projector_us);
        if (pass == 0) continue;
        best.encoder = std::min(best.encoder, double(encoder_us) / 1e6);
        best.projector = std::min(best.projector, double(projector_us) / 1e6);
    }
    auralis_session_free(made);
    return best;
}

void add_encoder_products(bench::EncoderProducts& p, const GraniteModel& m, int64_t frames) {
    const auralis::granite::EncoderHparams& e = m.hparams.encoder;
    const int64_t c = e.context_size, blocks = (frames + c - 1) / c;
    p.matrix(m.weights.input_linear_weight, frames);
    for (const auralis::GraniteBlockWeights& w : m.weights.encoder_blocks) {
        for (ggml_tensor* matrix : {w.ff1_up_weight, w.ff1_down_weight, w.conv_pointwise1_weight,
                                    w.conv_pointwise2_weight, w.ff2_up_weight, w.ff2_down_weight}) {
            p.matrix(matrix, frames);
        }
        for (ggml_tensor* matrix : {w.attn_q_weight, w.attn_kv_weight, w.attn_out_weight}) p.matrix(matrix, blocks * c);
        for (int64_t b = 0; b < blocks; ++b) p.attention(e.n_heads, e.head_dim, c);
    }
    p.matrix(m.weights.ctc_proj_weight, frames);
    p.matrix(m.weights.ctc_bypass_weight, frames);
}

void add_projector_products(bench::EncoderProducts& p, const GraniteModel& m, int64_t frames) {
    const int64_t window = m.hparams.window_size, windows = (frames + window - 1) / window, queries = 3 * windows;
    for (const auralis::DecoderBlockWeights& b : m.weights.qformer_blocks) {
        for (ggml_tensor* matrix : {b.self_q_weight, b.self_k_weight, b.self_v_weight, b.self_out_weight,
                                    b.cross_q_weight, b.cross_out_weight, b.ff_in_weight, b.ff_out_weight}) {
            p.matrix(matrix, queries);
        }
        for (ggml_tensor* matrix : {b.cross_k_weight, b.cross_v_weight}) p.matrix(matrix, windows * window);
    }
    p.matrix(m.weights.proj_linear_weight, queries);
}

bool report_type(ggml_backend_t backend, ggml_type type) {
    const std::string path = model_path(type);
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1048576.0);
    auralis_model* model = load_model(path);
    if (model == nullptr) {
        std::fprintf(stderr, "granite_bench: the model does not load\n");
        return false;
    }
    const auto& m = *static_cast<const GraniteModel*>(model);
    const int32_t frames = int32_t(kClipSeconds * m.hparams.frontend.sample_rate / m.hparams.frontend.hop_length / 2);
    const std::vector<float> features =
        bench::random_values(size_t(frames) * size_t(m.hparams.encoder.input_dim), 5, 1.0f);
    for (int32_t threads : {2, 8}) {
        const GraphTimes t = time_graphs(model, threads, features, frames);
        ggml_backend_cpu_set_n_threads(backend, threads);
        double encoder_flops = 0.0, projector_flops = 0.0;
        const double encoder_bare = bench::time_encoder_products(
            backend, [&](bench::EncoderProducts& p) { add_encoder_products(p, m, frames); }, encoder_flops);
        const double projector_bare = bench::time_encoder_products(
            backend, [&](bench::EncoderProducts& p) { add_projector_products(p, m, frames); }, projector_flops);
        const std::string label =
            std::string("granite ") + ggml_type_name(type) + " threads=" + std::to_string(threads);
        bench::report_against_products(label + " encoder", t.encoder, encoder_flops / t.encoder / 1e9,
                                       encoder_flops / encoder_bare / 1e9, kTarget);
        bench::report_against_products(label + " projector", t.projector, projector_flops / t.projector / 1e9,
                                       projector_flops / projector_bare / 1e9, kTarget);
    }
    auralis_model_free(model);
    return true;
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    bool loaded = true;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) loaded = report_type(backend, type) && loaded;
    ggml_backend_free(backend);
    return loaded ? 0 : 1;
}
