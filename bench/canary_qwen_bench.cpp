// Canary-Qwen at the geometry of the public 2.5B model: a FastConformer
// encoder of 32 blocks of width 1024 (8 heads, feed-forward 4096, kernel 9,
// 256 subsampling channels over 128 mel bands), the projection to 2048, and
// a decoder of 28 layers of width 2048 with 16 query and 8 key/value heads
// of 128, intermediate 6144 and 151936 tokens; Q8_0 matrices and F16
// kernels (random weights; the file, about 2.3 GB, is generated once into
// the cache folder), an F16 cache.
//
// For a 10 s clip on 2 and 8 threads it prints the encoder with its
// projection, the prefill of the clip's prompt and one step at n_kv 1024,
// each beside the time ggml needs for the bare matrix products of the same
// shapes, measured in the same run, and the peak resident memory from the
// load on against the file size. Targets: the encoder and the prefill reach
// 0.6 of the products' rate, a step takes at most 1.3 times its products
// (head included), and the peak stays under the file size plus 25%.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary_qwen/canary_qwen_decoder.h"
#include "arch/canary_qwen/canary_qwen_encoder.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "audio_llm_models.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/conformer/conformer_records.h"
#include "runtime/compute_pass.h"

namespace {

namespace cf = canary_qwen_fixture;
namespace cq = auralis::canary_qwen;

constexpr int32_t kFrames = 1000;  // 10 s
constexpr int32_t kStepKv = 1024;
constexpr int32_t kGraphNodes = 16384;

// The encoder's products for T encoder frames: the subsampling's first and
// pointwise convolutions (F16 kernels) and its output, per block the two
// feed-forwards, five projections (the position one over the 2T - 1 table
// rows), the two pointwise convolutions (F32 copies on the processor) and
// the attention's content and position scores with the weighted sum, then
// the projection.
std::vector<bench::Product> encoder_products(const cf::Options& o, int64_t T) {
    const int64_t c = o.channels, d = o.d_model, hd = d / o.heads, n = o.enc_layers;
    const ggml_type m = o.matrix_type;
    return {
        {GGML_TYPE_F16, 9, c, 64 * 500, 1},
        {GGML_TYPE_F16, c, c, 32 * 250, 1},
        {GGML_TYPE_F16, c, c, 16 * T, 1},
        {m, c * 16, d, T, 1},
        {m, d, o.d_ff, T, 2 * n},
        {m, o.d_ff, d, T, 2 * n},
        {m, d, d, T, 4 * n},
        {m, d, d, 2 * T - 1, n},
        {GGML_TYPE_F32, d, 2 * d, T, n},
        {GGML_TYPE_F32, d, d, T, n},
        {GGML_TYPE_F32, hd, T, T, 2 * o.heads * n},
        {GGML_TYPE_F32, hd, 2 * T - 1, T, o.heads * n},
        {m, d, o.hidden, T, 1},
    };
}

struct Figures {
    double encoder_s = 0.0;
    double prefill_s = 0.0;
    double step_s = 0.0;
    int32_t frames = 0;
    int32_t prompt = 0;
};

void compute(cq::CanaryQwenSession& s, ggml_cgraph* graph) {
    auralis::compute_graph(&s, graph, "bench", "compute", nullptr);
}

double time_encoder(cq::CanaryQwenSession& s, const cq::CanaryQwenModel& m, Figures& f) {
    const std::vector<float> mel = bench::random_values(size_t(128) * kFrames, 5, 1.0f);
    return bench::best_of(2, [&] {
        auralis::new_compute_ctx(&s, size_t{32} << 20);
        const cq::EncoderPass pass = cq::canary_qwen_encoder_graph(s.compute_ctx, m.weights, m.hparams, kFrames,
                                                                   auralis::kKvTypeAutomatic, m.backend_name.c_str());
        auralis::allocate_graph(&s, m.devices.backends, kGraphNodes, pass.encoder.graph, "bench", "bench");
        ggml_backend_tensor_set(pass.encoder.mel_in, mel.data(), 0, ggml_nbytes(pass.encoder.mel_in));
        const int64_t rows = pass.encoder.pos_emb_in->ne[1];
        cq::canary_qwen_rel_pos_table(s.pos_table, s.inv_freq, m.hparams.encoder.d_model, (rows + 1) / 2);
        ggml_backend_tensor_set(pass.encoder.pos_emb_in, s.pos_table.data(), 0, ggml_nbytes(pass.encoder.pos_emb_in));
        compute(s, pass.encoder.graph);
        f.frames = int32_t(pass.projection->ne[1]);
    });
}

double time_prefill(cq::CanaryQwenSession& s, const cq::CanaryQwenModel& m, Figures& f) {
    const std::vector<int32_t> ids = cq::prompt_ids(m, f.frames);
    const int32_t T = int32_t(ids.size()), prefix = int32_t(m.prefix_ids.size());
    f.prompt = T;
    const std::vector<float> audio = bench::random_values(size_t(m.hparams.decoder.hidden) * f.frames, 9, 0.1f);
    return bench::best_of(2, [&] {
        auralis::new_compute_ctx(&s, size_t{32} << 20);
        const cq::PrefillGraph g = cq::canary_qwen_decoder_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T, f.frames,
                                                                 prefix, T - prefix - f.frames, s.flash_dec, true);
        auralis::allocate_graph(&s, m.devices.backends, kGraphNodes, g.graph, "bench", "bench");
        std::vector<int32_t> positions(static_cast<size_t>(T));
        for (int32_t i = 0; i < T; ++i) positions[size_t(i)] = i;
        std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
        auralis::build_prefill_mask(mask.data(), T, T, 0);
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        compute(s, g.graph);
    });
}

double time_step(cq::CanaryQwenSession& s, const cq::CanaryQwenModel& m) {
    auralis::new_compute_ctx(&s, size_t{16} << 20);
    const cq::StepGraph g = cq::canary_qwen_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, kStepKv, s.flash_dec);
    auralis::allocate_graph(&s, m.devices.backends, kGraphNodes, g.graph, "bench", "bench");
    return bench::time_steps({g.input_id, g.position, g.kv_idx, g.mask, g.argmax}, 1, kStepKv,
                             [&] { compute(s, g.graph); });
}

Figures measure(auralis_model* model, int32_t threads) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& s = *static_cast<cq::CanaryQwenSession*>(base);
    const auto& m = *static_cast<const cq::CanaryQwenModel*>(model);
    f.encoder_s = time_encoder(s, m, f);
    f.prefill_s = time_prefill(s, m, f);
    f.step_s = time_step(s, m);
    auralis_session_free(base);
    std::printf("%dt measured: encoder %.0f ms, prefill %.0f ms, step %.1f ms\n", threads, f.encoder_s * 1e3,
                f.prefill_s * 1e3, f.step_s * 1e3);
    std::fflush(stdout);
    return f;
}

// One thread count's figures beside the bare products at their shapes.
void report(const cf::Options& o, int32_t threads, const Figures& f) {
    const auto enc = encoder_products(o, f.frames);
    const auto prefill = bench::lm_decoder_products(bench::canary_qwen_lm_shape(o), f.prompt, f.prompt);
    const auto step = bench::lm_decoder_products(bench::canary_qwen_lm_shape(o), 1, kStepKv);
    const double enc_bare = bench::products_seconds(enc, threads);
    const double prefill_bare = bench::products_seconds(prefill, threads);
    const double step_bare = bench::products_seconds(step, threads);
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: %d encoder frames, a prompt of %d\n", tag.c_str(), f.frames, f.prompt);
    bench::report_against_products(tag + " encoder", f.encoder_s, bench::total_flops(enc) / f.encoder_s / 1e9,
                                   bench::total_flops(enc) / enc_bare / 1e9, 0.6);
    bench::report_against_products(tag + " prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
                                   bench::total_flops(prefill) / prefill_bare / 1e9, 0.6);
    bench::report(tag + " step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
}

}  // namespace

int main() {
    const cf::Options o = bench::canary_qwen_public_geometry();
    const std::string path = bench::canary_qwen_model_file(o, false);
    const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    bench::reset_peak_memory();
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "canary_qwen_bench: the model does not load\n");
        return 1;
    }
    std::vector<std::pair<int32_t, Figures>> figures;
    for (int32_t threads : {2, 8}) figures.emplace_back(threads, measure(model, threads));
    // The engine's peak, before the products make their own weights.
    const double peak = bench::peak_resident_mb();
    for (const auto& [threads, f] : figures) report(o, threads, f);
    bench::report("peak resident memory", peak, "MB", file_mb);
    bench::report_target("peak resident over file", peak / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
