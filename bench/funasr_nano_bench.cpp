// FunASR-Nano at the geometry of the public model: a SAN-M encoder of width
// 512 (4 heads, feed-forward 2048, memory kernel 11) with 50 blocks and 20
// tp blocks over 80 mel bands stacked 7 at a stride of 6; an adaptor to 1024
// with 2 blocks of 8 heads; a decoder of 28 layers of width 1024 with 16
// query and 8 key/value heads of 128, feed-forwards 3072 and 151936 tokens;
// Q8_0 matrices, F16 memory kernels and an F16 cache (random weights; the
// file is generated once into the cache folder).
//
// For a 10 s clip on 2 and 8 threads it prints the whole run with its front
// end's share, the encoder with the adaptor, the prefill of the prompt and
// one step at n_kv 1024, each beside the time ggml needs for the bare
// matrix products of the same shapes, measured in the same run, and the
// peak resident memory from the load on against the file size. Targets: the
// encoder with the adaptor and the prefill reach 0.6 of the products' rate,
// a step takes at most 1.3 times its products (head included), the front
// end stays under 5% of the run, and the peak under the file size plus 25%.
#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arch/funasr_nano/funasr_nano_decoder.h"
#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_prompt.h"
#include "audio_llm_models.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "runtime/compute_pass.h"

namespace {

namespace ff = funasr_nano_fixture;
namespace fn = auralis::funasr_nano;

constexpr double kClipSeconds = 10.0;
constexpr int32_t kStepKv = 1024;

// The encoder's and the adaptor's products over T filterbank rows: per
// SAN-M block the joint projection, the output projection, the
// feed-forward and the attention (the first block's 560 inputs in F16),
// then the adaptor's two linear layers and its blocks.
std::vector<bench::Product> encoder_products(const ff::Geometry& g, int64_t T) {
    const int64_t d = g.encoder.d_model, hd = d / g.encoder.heads, D = g.llm_dim();
    const int64_t blocks = g.encoder.n_blocks + g.encoder.tp_blocks;
    const ggml_type m = g.types.matrix;
    return {
        {GGML_TYPE_F16, g.encoder.d_input(), 3 * d, T, 1},
        {m, d, 3 * d, T, blocks - 1},
        {m, d, d, T, blocks},
        {m, d, g.encoder.d_ff, T, blocks},
        {m, g.encoder.d_ff, d, T, blocks},
        {GGML_TYPE_F32, hd, T, T, 2 * g.encoder.heads * blocks},
        {m, d, g.pre_ffn, T, 1},
        {m, g.pre_ffn, D, T, 1},
        {m, D, D, T, 4 * g.adaptor_blocks},
        {m, D, g.block_ffn, T, g.adaptor_blocks},
        {m, g.block_ffn, D, T, g.adaptor_blocks},
        {GGML_TYPE_F32, g.adaptor_d_head, T, T, 2 * g.adaptor_heads * g.adaptor_blocks},
    };
}

struct Figures {
    bench::RunTimes run;
    double prefill_s = 0.0;
    double step_s = 0.0;
    int32_t rows = 0;
    int32_t prompt = 0;
};

double time_prefill(fn::FunAsrNanoSession& session, const fn::FunAsrNanoModel& model, int32_t rows, int32_t& T) {
    const int32_t T_audio = fn::funasr_nano_audio_tokens(rows, model.hparams.adaptor.use_low_frame_rate);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    fn::funasr_nano_build_prompt(model.vocabulary, model.chat, "", nullptr, false, T_audio, ids, prefix);
    T = int32_t(ids.size());
    auralis::new_compute_ctx(&session, size_t{16} << 20);
    const auralis::LmPrefillGraph g =
        fn::funasr_nano_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T, T_audio, prefix,
                                      T - prefix - T_audio, session.flash, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) positions[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    auralis::build_prefill_mask(mask.data(), T, T, 0);
    return bench::best_of(2, [&] {
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio, session.adaptor_out.data(), 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        auralis::compute_graph(&session, g.graph, "bench", "prefill", nullptr);
    });
}

double time_step(fn::FunAsrNanoSession& session, const fn::FunAsrNanoModel& model) {
    auralis::new_compute_ctx(&session, size_t{8} << 20);
    const auralis::LmSingleStepGraph g = fn::funasr_nano_step_graph(session.compute_ctx, model.weights, model.hparams,
                                                                    session.kv, kStepKv, session.flash);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    std::vector<ggml_fp16_t> mask(kStepKv, ggml_fp32_to_fp16(0.0f));
    return bench::best_of(5, [&] {
        const int32_t token = 7, position = kStepKv - 1;
        const int64_t row = position;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        auralis::compute_graph(&session, g.graph, "bench", "step", nullptr);
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    });
}

Figures measure(auralis_model* model, int32_t threads, const std::vector<float>& clip) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<fn::FunAsrNanoSession*>(base);
    const auto& m = *static_cast<const fn::FunAsrNanoModel*>(model);
    f.run = bench::time_runs(base, clip, 1);
    f.rows = int32_t(session.encoder_out.size() / size_t(m.hparams.encoder.d_model));
    f.prefill_s = time_prefill(session, m, f.rows, f.prompt);
    f.step_s = time_step(session, m);
    auralis_session_free(base);
    std::printf(
        "%dt measured: run %.2f s (front end %.0f ms, encoder with adaptor %.0f ms), prefill %.0f ms, step "
        "%.1f ms\n",
        threads, f.run.seconds, f.run.frontend_seconds * 1e3, f.run.encode_seconds * 1e3, f.prefill_s * 1e3,
        f.step_s * 1e3);
    std::fflush(stdout);
    return f;
}

// One thread count's figures beside the bare products at their shapes.
void report(const ff::Geometry& g, int32_t threads, const Figures& f) {
    const auto enc = encoder_products(g, f.rows);
    const auto prefill = bench::lm_decoder_products(bench::funasr_nano_lm_shape(g), f.prompt, f.prompt);
    const auto step = bench::lm_decoder_products(bench::funasr_nano_lm_shape(g), 1, kStepKv);
    const double enc_bare = bench::products_seconds(enc, threads);
    const double prefill_bare = bench::products_seconds(prefill, threads);
    const double step_bare = bench::products_seconds(step, threads);
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: %d filterbank rows, a prompt of %d\n", tag.c_str(), f.rows, f.prompt);
    bench::report_run(tag, f.run, bench::total_flops(enc), enc_bare, 0.6, 0.05);
    bench::report_against_products(tag + " prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
                                   bench::total_flops(prefill) / prefill_bare / 1e9, 0.6);
    bench::report(tag + " step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
}

}  // namespace

int main() {
    const ff::Geometry g = bench::funasr_nano_public_geometry();
    const std::string path = bench::funasr_nano_model_file(g, false);
    const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    bench::reset_peak_memory();
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "funasr_nano_bench: the model does not load\n");
        return 1;
    }
    const std::vector<float> clip = bench::speech_like_clip(kClipSeconds);
    std::vector<std::pair<int32_t, Figures>> figures;
    for (int32_t threads : {2, 8}) figures.emplace_back(threads, measure(model, threads, clip));
    // The engine's peak, before the products make their own weights.
    const double peak = bench::peak_resident_mb();
    for (const auto& [threads, f] : figures) report(g, threads, f);
    bench::report("peak resident memory", peak, "MB", file_mb);
    bench::report_target("peak resident over file", peak / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
