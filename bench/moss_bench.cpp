// MOSS at the geometry of the public model: a Whisper-style encoder of 24
// blocks of width 1024 (16 heads, feed-forward 4096) over 128 mel bands with
// 1500 positions and 30 s chunks; frames merged 4 to one audio token; a
// decoder of 28 layers of width 1024 with 16 query and 8 key/value heads of
// 128, feed-forwards 3072 and 151936 tokens; Q8_0 matrices, F16 kernels and
// an F16 cache (random weights; the file is generated once into the cache
// folder).
//
// For a 30 s clip on 2 and 8 threads it prints the whole run with its front
// end's share, the encoder with the adaptor, the prefill of the prompt and
// one step at n_kv 1024, each beside the time ggml needs for the bare
// matrix products of the same shapes, measured in the same run, and the
// peak resident memory from the load on against the file size. Targets: the
// encoder with the adaptor and the prefill reach 0.6 of the products' rate,
// a step takes at most 1.3 times its products (head included), and the peak
// stays under the file size plus 25%.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "arch/moss/moss_decoder.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "audio_llm_models.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "runtime/compute_pass.h"

namespace {

namespace mf = moss_fixture;
namespace ms = auralis::moss;

constexpr double kClipSeconds = 30.0;
constexpr int32_t kStepKv = 1024;

// The encoder's products over one chunk of T frames (the stem over 2 T mel
// frames), per block the four projections, the feed-forward and the
// attention, then the adaptor's two layers over the clip's tokens.
std::vector<bench::Product> encoder_products(const mf::Geometry& g, int64_t chunks, int64_t tokens) {
    const int64_t D = g.d_model, T = g.positions, hd = D / g.heads;
    const ggml_type m = g.matrix_type;
    return {
        {GGML_TYPE_F16, 3 * g.mels, D, 2 * T, chunks},
        {GGML_TYPE_F16, 3 * D, D, T, chunks},
        {m, D, D, T, 4 * g.enc_layers * chunks},
        {m, D, g.ffn, T, g.enc_layers * chunks},
        {m, g.ffn, D, T, g.enc_layers * chunks},
        {GGML_TYPE_F32, hd, T, T, 2 * g.heads * g.enc_layers * chunks},
        {m, g.merge * D, D, tokens, 1},
        {m, D, D, tokens, 1},
    };
}

struct Figures {
    bench::RunTimes run;
    double prefill_s = 0.0;
    double step_s = 0.0;
    int32_t tokens = 0;
    int32_t prompt = 0;
};

double time_prefill(ms::MossSession& session, const ms::MossModel& model, int32_t T_enc, int32_t& T) {
    std::vector<int32_t> ids, positions_of_audio;
    ms::moss_prompt_tokens(model.hparams, T_enc, ids, positions_of_audio);
    T = int32_t(ids.size());
    const ms::MossDecoderInputs in =
        ms::moss_decoder_inputs(T, model.hparams.dec_hidden, positions_of_audio, session.audio_embeddings);
    auralis::new_compute_ctx(&session, size_t{16} << 20);
    const ms::MossPrefillGraph g = ms::moss_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                          T, session.flash_dec, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) positions[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    auralis::build_prefill_mask(mask.data(), T, T, 0);
    return bench::best_of(2, [&] {
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_dense, in.audio_dense.data(), 0, ggml_nbytes(g.audio_dense));
        ggml_backend_tensor_set(g.keep_mask, in.keep_mask.data(), 0, ggml_nbytes(g.keep_mask));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        auralis::compute_graph(&session, g.graph, "bench", "prefill", nullptr);
    });
}

double time_step(ms::MossSession& session, const ms::MossModel& model) {
    auralis::new_compute_ctx(&session, size_t{8} << 20);
    const auralis::LmSingleStepGraph g =
        ms::moss_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, kStepKv, session.flash_dec);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    return bench::time_steps({g.input_id, g.position, g.kv_idx, g.mask, g.argmax}, 1, kStepKv,
                             [&] { auralis::compute_graph(&session, g.graph, "bench", "step", nullptr); });
}

Figures measure(auralis_model* model, int32_t threads, const std::vector<float>& clip) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<ms::MossSession*>(base);
    const auto& m = *static_cast<const ms::MossModel*>(model);
    f.run = bench::time_runs(base, clip, 1);
    f.tokens = int32_t(session.audio_embeddings.size() / size_t(m.hparams.dec_hidden));
    f.prefill_s = time_prefill(session, m, f.tokens, f.prompt);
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

void report(const mf::Geometry& g, int32_t threads, const Figures& f, int64_t chunks) {
    const auto enc = encoder_products(g, chunks, f.tokens);
    const auto prefill = bench::lm_decoder_products(bench::moss_lm_shape(g), f.prompt, f.prompt);
    const auto step = bench::lm_decoder_products(bench::moss_lm_shape(g), 1, kStepKv);
    const double enc_bare = bench::products_seconds(enc, threads);
    const double prefill_bare = bench::products_seconds(prefill, threads);
    const double step_bare = bench::products_seconds(step, threads);
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: %d audio tokens, a prompt of %d\n", tag.c_str(), f.tokens, f.prompt);
    bench::report_run(tag, f.run, bench::total_flops(enc), enc_bare, 0.6, 1.0);
    bench::report_against_products(tag + " prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
                                   bench::total_flops(prefill) / prefill_bare / 1e9, 0.6);
    bench::report(tag + " step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
}

}  // namespace

int main(int argc, char** argv) {
    // "--tiny": the test fixture's geometry on a short clip, to check that
    // the program runs; its figures mean nothing.
    const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
    const mf::Geometry g = tiny ? mf::Geometry{} : bench::moss_public_geometry();
    const double seconds = tiny ? 0.5 : kClipSeconds;
    const std::string path = bench::moss_model_file(g, tiny);
    const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    bench::reset_peak_memory();
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "moss_bench: the model does not load\n");
        return 1;
    }
    const std::vector<float> clip = bench::speech_like_clip(seconds);
    const int64_t chunks = (int64_t(clip.size()) + g.n_samples - 1) / g.n_samples;
    std::vector<std::pair<int32_t, Figures>> figures;
    for (int32_t threads : {2, 8}) figures.emplace_back(threads, measure(model, threads, clip));
    const double peak = bench::peak_resident_mb();
    for (const auto& [threads, f] : figures) report(g, threads, f, chunks);
    bench::report("peak resident memory", peak, "MB", file_mb);
    bench::report_target("peak resident over file", peak / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
