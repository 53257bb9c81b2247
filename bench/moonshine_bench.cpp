// Moonshine at the geometry of the public base model: width 416, 8 encoder
// and 8 decoder layers of 8 heads, feed-forwards 1664, a stem of 416, 832
// and 416 channels with kernels 127, 7, 3 and strides 64, 3, 2, 32768 tokens
// and 448 positions, with F16 and with Q8_0 matrices (random weights; each
// file is generated once into the cache folder).
//
// For a 10 s clip on 2 and 8 threads it prints the encoder's compute time and
// one host-stepped decoder step at n_past 40 (graph build and allocation
// included) beside the time ggml needs for the bare matrix products of the
// same shapes, measured in the same run, and the peak resident memory from
// the load on against the file size. Targets: the encoder reaches 0.6 of the products'
// rate, a step takes at most 1.3 times its products, and the peak resident
// memory stays under the file size plus 150 MB.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/moonshine_fixture.h"
#include "arch/moonshine/moonshine_decoder.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"
#include "auralis.h"
#include "bench_common.h"
#include "runtime/compute_pass.h"

namespace {

namespace mf = moonshine_fixture;

constexpr int32_t kClipSamples = 160000;  // 10 s
constexpr int32_t kStepPosition = 40;

mf::Geometry base_geometry(ggml_type matrices) {
    mf::Geometry g;
    g.width = 416;
    g.heads = 8;
    g.enc_layers = 8;
    g.dec_layers = 8;
    g.enc_ffn = 1664;
    g.dec_ffn = 1664;
    g.vocab = 32768;
    g.positions = 448;
    g.kernels = {127, 7, 3};
    g.strides = {64, 3, 2};
    g.middle_channels = 832;
    g.matrix_type = matrices;
    g.kernel_type = GGML_TYPE_F16;
    return g;
}

std::string model_path(ggml_type matrices) {
    const std::string path = bench::cache_folder() + "/moonshine-base-geometry-" + ggml_type_name(matrices) + ".gguf";
    if (!std::filesystem::exists(path)) {
        std::printf("generating %s (once)...\n", path.c_str());
        std::fflush(stdout);
        const std::string partial = path + ".partial";
        mf::model_description(base_geometry(matrices)).write(partial);
        std::filesystem::rename(partial, path);
    }
    return path;
}

// The encoder's products for T frames: the stem as im2col products, per
// layer four projections, two feed-forward products and the attention's
// scores and weighted sums (F32 activations on both sides).
std::vector<bench::Product> encoder_products(const mf::Geometry& g, ggml_type type, int64_t t1, int64_t t2, int64_t T) {
    const int64_t d = g.width, hd = g.width / g.heads;
    return {
        {GGML_TYPE_F16, g.kernels[0], d, t1, 1},
        {GGML_TYPE_F16, g.kernels[1] * d, g.middle_channels, t2, 1},
        {GGML_TYPE_F16, g.kernels[2] * g.middle_channels, d, T, 1},
        {type, d, d, T, 4 * g.enc_layers},
        {type, d, g.enc_ffn, T, g.enc_layers},
        {type, g.enc_ffn, d, T, g.enc_layers},
        {GGML_TYPE_F32, hd, T, T, 2 * g.heads * g.enc_layers},
    };
}

// One decoder step's products: four self and two cross projections, the
// gated feed-forward, and the tied head.
std::vector<bench::Product> step_products(const mf::Geometry& g, ggml_type type) {
    const int64_t d = g.width;
    return {
        {type, d, d, 1, 6 * g.dec_layers},
        {type, d, 2 * g.dec_ffn, 1, g.dec_layers},
        {type, g.dec_ffn, d, 1, g.dec_layers},
        {type, d, g.vocab, 1, 1},
    };
}

struct Figures {
    double encoder_s = 0.0;
    double step_s = 0.0;
    int32_t frames = 0;
};

// The encoder over the clip and a host-stepped step at n_past 40, on one
// session with `threads` threads.
Figures measure(auralis_model* model, int32_t threads, const std::vector<float>& pcm) {
    Figures f;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = threads;
    auralis_session* base = nullptr;
    if (auralis_session_init(model, &sp, &base) != AURALIS_STATUS_OK) return f;
    auto& session = *static_cast<auralis::MoonshineSession*>(base);
    const auto& m = *static_cast<const auralis::MoonshineModel*>(model);
    f.encoder_s = bench::best_of(2, [&] {
        int64_t us = 0;
        auralis::moonshine_encode(session, m, pcm.data(), int32_t(pcm.size()), "bench", session.enc_out, session.n_enc,
                                  &us);
    });
    f.frames = session.n_enc;
    const auto& hp = m.hparams;
    auralis::moonshine_kv_cache_init(session.kv, m.devices.primary, hp.dec_max_position_embeddings, session.n_enc,
                                     hp.dec_d_model, hp.dec_n_layers, auralis::kMoonshineCacheF32, "bench");
    auralis::new_compute_ctx(&session, 4u << 20);
    const auto cross = auralis::moonshine_cross_kv_graph(session.compute_ctx, m.weights, hp, session.kv, session.n_enc);
    auralis::allocate_graph(&session, m.devices.backends, 16384, cross.graph, "bench", "bench");
    ggml_backend_tensor_set(cross.encoder_out, session.enc_out.data(), 0, ggml_nbytes(cross.encoder_out));
    auralis::compute_graph(&session, cross.graph, "bench", "cross", nullptr);
    f.step_s = bench::best_of(5, [&] {  // what the host-stepped road does for one token
        auralis::new_compute_ctx(&session, 4u << 20);
        const auto g = auralis::moonshine_decoder_kv_graph(session.compute_ctx, m.weights, hp, session.kv, 1,
                                                           kStepPosition, session.n_enc, true, session.flash_dec);
        auralis::allocate_graph(&session, m.devices.backends, 16384, g.graph, "bench", "bench");
        const int32_t token = 7, position = kStepPosition;
        ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
        ggml_backend_tensor_set(g.pos_ids, &position, 0, sizeof(position));
        auralis::compute_graph(&session, g.graph, "bench", "step", nullptr);
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
    });
    auralis_session_free(base);
    return f;
}

}  // namespace

int main() {
    const std::vector<float> pcm = mf::clip(kClipSamples);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const std::string path = model_path(type);
        const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
        std::printf("\nmodel: %s (%.0f MB)\n", path.c_str(), file_mb);
        bench::reset_peak_memory();  // the file's generation is not the run's memory
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        auralis_model* model = nullptr;
        if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
            std::fprintf(stderr, "moonshine_bench: the model does not load\n");
            return 1;
        }
        const mf::Geometry g = base_geometry(type);
        for (int32_t threads : {2, 8}) {
            const Figures f = measure(model, threads, pcm);
            const int64_t t1 = (kClipSamples - 127) / 64 + 1, t2 = (t1 - 7) / 3 + 1;
            const auto enc = encoder_products(g, type, t1, t2, f.frames);
            const auto step = step_products(g, type);
            const double enc_bare = bench::products_seconds(enc, threads),
                         step_bare = bench::products_seconds(step, threads);
            const std::string tag = std::string(ggml_type_name(type)) + " " + std::to_string(threads) + "t";
            std::printf("%s: %d encoder frames\n", tag.c_str(), f.frames);
            bench::report_against_products(tag + " encoder", f.encoder_s, bench::total_flops(enc) / f.encoder_s / 1e9,
                                           bench::total_flops(enc) / enc_bare / 1e9, 0.6);
            bench::report(tag + " step at n_past 40", f.step_s * 1e3, "ms", step_bare * 1e3);
            bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
        }
        const double peak = bench::peak_resident_mb();
        bench::report("peak resident memory", peak, "MB", file_mb);
        bench::report_target("peak resident minus file (MB)", peak - file_mb, 150.0, true);
        auralis_model_free(model);
    }
    return 0;
}
