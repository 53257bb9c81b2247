// Qwen3-ASR at the geometry of the public 1.7B model: an encoder of 24
// layers of width 1024 with 16 heads, feed-forwards 4096, subsampling
// convolutions of 480 channels over 128 mel bands; a decoder of 28 layers of
// width 2048 with 16 query and 8 key/value heads of 128, feed-forwards 6144
// and 151936 tokens; Q8_0 matrices (random weights; the file, about 2.2 GB,
// is generated once into the cache folder).
//
// For a 10 s clip on 2 and 8 threads it prints the encoder (and apart its
// subsample pass and its transformer graph), the prefill of its 145-token
// prompt and one step at n_kv 1024 beside the time ggml needs for the bare
// matrix products of the same shapes, measured in the same run, and the peak
// resident memory from the load on against the file size. Targets: the
// encoder and the prefill reach 0.6 of the products' rate, a step takes at
// most 1.3 times its products (head included), and the peak stays under the
// file size plus 25%.
//
// For batches of 1, 4 and 8 ten-second clips on the same thread counts it
// prints the batched encoder pass, the batched prefill and one batched step
// at n_kv 1024 beside the bare products at B times the columns, and the
// B = 8 step beside eight single steps. Targets: the batched encoder and
// prefill reach 0.6 of the products' rate, the B = 8 step takes at most 1.3
// times its products (its ratio to eight single steps is printed without a
// target: on 2 threads the batched step is bound by its arithmetic).
#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../engine/tests/qwen3_asr_fixture.h"
#include "arch/qwen3_asr/qwen3_asr_batch_phases.h"
#include "arch/qwen3_asr/qwen3_asr_clip_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/compute_pass.h"

namespace {

namespace qf = qwen3_asr_fixture;
namespace q = auralis::qwen3_asr;

constexpr int32_t kFrames = 1000;  // 10 s
constexpr int32_t kStepKv = 1024;

qf::Geometry public_geometry() {
    qf::Geometry g;
    g.enc_width = 1024;
    g.enc_heads = 16;
    g.enc_ffn = 4096;
    g.channels = 480;
    g.mels = 128;
    g.enc_layers = 24;
    g.hidden = 2048;
    g.dec_layers = 28;
    g.heads = 16;
    g.kv_heads = 8;
    g.head_dim = 128;
    g.ffn = 6144;
    g.positions = 65536;
    g.mrope = {24, 20, 20};
    g.vocab = 151936;
    g.matrix_type = GGML_TYPE_Q8_0;
    g.kernel_type = GGML_TYPE_F16;
    return g;
}

constexpr std::ptrdiff_t kConvProducts = 4;  // the encoder's products up to the projection

// The encoder's products for a clip of `chunks` chunks of 13 tokens: the
// convolutions as im2col products (F16 kernels), the projection, per layer
// four projections, the feed-forward and the attention over all T tokens,
// then the two output projections.
std::vector<bench::Product> encoder_products(const qf::Geometry& g, int64_t chunks, int64_t T) {
    const int64_t c = g.channels, d = g.enc_width, hd = d / g.enc_heads;
    const ggml_type m = g.matrix_type;
    return {
        {GGML_TYPE_F16, 9, c, 50 * 64 * chunks, 1},
        {GGML_TYPE_F16, 9 * c, c, 25 * 32 * chunks, 1},
        {GGML_TYPE_F16, 9 * c, c, 13 * 16 * chunks, 1},
        {m, c * 16, d, T, 1},
        {m, d, d, T, 4 * g.enc_layers},
        {m, d, g.enc_ffn, T, g.enc_layers},
        {m, g.enc_ffn, d, T, g.enc_layers},
        {GGML_TYPE_F32, hd, T, T, 2 * g.enc_heads * g.enc_layers},
        {m, d, d, T, 1},
        {m, d, g.hidden, T, 1},
    };
}

std::vector<bench::Product> decoder_products(const qf::Geometry& g, int64_t T, int64_t n_kv, int64_t B = 1) {
    const bench::LmShape s{g.hidden,   g.dec_layers, g.heads,           g.kv_heads,
                           g.head_dim, g.ffn,        qf::vocab_size(g), g.matrix_type};
    return bench::lm_decoder_products(s, T, n_kv, B);
}

// The encoder's products for B clips of `chunks` chunks and T tokens each:
// every product, the attention's too, has B times the columns.
std::vector<bench::Product> batched_encoder_products(const qf::Geometry& g, int64_t chunks, int64_t T, int64_t B) {
    std::vector<bench::Product> products = encoder_products(g, chunks, T);
    for (bench::Product& p : products) p.columns *= B;
    return products;
}

struct Figures {
    double encoder_s = 0.0;
    double subsample_s = 0.0;  // the subsample pass of the fastest encoder run
    double graph_s = 0.0;      // and its transformer graph's computation
    double prefill_s = 0.0;
    double step_s = 0.0;
    int32_t tokens = 0;
    int32_t prompt = 0;
};

double time_step(q::QwenAsrSession& session, const q::QwenAsrModel& model) {
    auralis::new_compute_ctx(&session, size_t{8} << 20);
    const q::StepGraph g =
        q::step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, kStepKv, session.flash_dec);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    return bench::time_steps({g.input_id, g.position, g.kv_idx, g.mask, g.argmax}, 1, kStepKv,
                             [&] { auralis::compute_graph(&session, g.graph, "bench", "step", nullptr); });
}

Figures measure(auralis_model* model, int32_t threads) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<q::QwenAsrSession*>(base);
    const auto& m = *static_cast<const q::QwenAsrModel*>(model);
    session.mel = bench::random_values(size_t(m.hparams.encoder.num_mel_bins) * kFrames, 5, 1.0f);
    const q::ChunkLayout layout = q::chunk_layout(kFrames, m.hparams);
    f.encoder_s = bench::best_of(2, [&] {
        q::RunTimings t;
        q::encode_clip(session, m, layout, t);
        if (f.subsample_s == 0.0 || double(t.subsample + t.enc_compute) * 1e-6 < f.subsample_s + f.graph_s) {
            f.subsample_s = double(t.subsample) * 1e-6;
            f.graph_s = double(t.enc_compute) * 1e-6;
        }
    });
    f.tokens = layout.valid_tokens;
    const q::Prompt prompt = q::build_prompt(m.hparams, m.chat, f.tokens, {}, nullptr);
    f.prompt = int32_t(prompt.ids.size());
    f.prefill_s = bench::best_of(2, [&] {
        q::RunTimings t;
        int32_t first = 0;
        q::prefill_clip(session, m, prompt, f.tokens, first, t);
    });
    f.step_s = time_step(session, m);
    auralis_session_free(base);
    std::printf("%dt measured: encoder %.0f ms (subsample pass %.0f, graph %.0f), prefill %.0f ms, step %.1f ms\n",
                threads, f.encoder_s * 1e3, f.subsample_s * 1e3, f.graph_s * 1e3, f.prefill_s * 1e3, f.step_s * 1e3);
    std::fflush(stdout);
    return f;
}

// One thread count's figures beside the bare products at their shapes.
void report(const qf::Geometry& g, int32_t threads, const Figures& f) {
    const auto enc = encoder_products(g, (kFrames + 99) / 100, f.tokens);
    const auto prefill = decoder_products(g, f.prompt, f.prompt);
    const auto step = decoder_products(g, 1, kStepKv);
    const double enc_bare = bench::products_seconds(enc, threads);
    const double prefill_bare = bench::products_seconds(prefill, threads);
    const double step_bare = bench::products_seconds(step, threads);
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: %d audio tokens, a prompt of %d\n", tag.c_str(), f.tokens, f.prompt);
    bench::report_against_products(tag + " encoder", f.encoder_s, bench::total_flops(enc) / f.encoder_s / 1e9,
                                   bench::total_flops(enc) / enc_bare / 1e9, 0.6);
    const auto convs = std::vector<bench::Product>(enc.begin(), enc.begin() + kConvProducts);
    const auto layers = std::vector<bench::Product>(enc.begin() + kConvProducts, enc.end());
    bench::report(tag + " encoder subsample pass", f.subsample_s * 1e3, "ms",
                  bench::products_seconds(convs, threads) * 1e3);
    bench::report(tag + " encoder graph", f.graph_s * 1e3, "ms", bench::products_seconds(layers, threads) * 1e3);
    bench::report_against_products(tag + " prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
                                   bench::total_flops(prefill) / prefill_bare / 1e9, 0.6);
    bench::report(tag + " step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
}

struct BatchFigures {
    int32_t B = 0;
    double encoder_s = 0.0;
    double prefill_s = 0.0;
    double step_s = 0.0;
    int32_t tokens = 0;
    int32_t prompt = 0;
};

// B copies of one ten-second clip through the batched phases.
class BatchBench {
public:
    BatchBench(q::QwenAsrSession& session, const q::QwenAsrModel& model, int32_t B)
        : session_(session), model_(model), clip_(bench::speech_like_clip(10.0)), clips_(B) {
        samples_.assign(size_t(B), clip_.data());
        counts_.assign(size_t(B), int32_t(clip_.size()));
    }

    BatchFigures measure() {
        BatchFigures f;
        f.B = clips_.size();
        f.encoder_s = bench::best_of(2, [&] {
            q::BatchTimings t;
            q::encode_batch(session_, model_, samples_.data(), counts_.data(), clips_, t);
        });
        f.tokens = clips_.n_audio[0];
        const q::Prompt prompt = q::build_prompt(model_.hparams, model_.chat, f.tokens, {}, nullptr);
        f.prompt = int32_t(prompt.ids.size());
        std::vector<auralis::BatchedPromptClip> prompts;
        for (size_t c = 0; c < size_t(f.B); ++c)
            prompts.push_back({true, &prompt.ids, prompt.prefix, &clips_.audio[c]});
        const q::DecoderHparams& d = model_.hparams.decoder;
        auralis::ensure_lm_kv_batched(session_.kv_batched, model_.devices.primary, kStepKv, f.B, d.n_kv_heads,
                                      d.head_dim, d.n_layers, 1, "bench");
        const bench::LmBatchRig rig{session_, model_.devices.backends,
                                    auralis::lm_batched_builders(model_.weights, model_.hparams, true,
                                                                 q::prefill_graph_batched, q::step_graph_batched)};
        const auralis::LmKvCache& kv = session_.kv_batched.cache;
        f.prefill_s = bench::time_batched_prefill(rig, kv, auralis::batched_prompts(prompts, d.hidden_size), f.tokens);
        f.step_s = bench::time_batched_step(rig, kv, kStepKv, f.B);
        auralis::kv_cache_free(session_.kv_batched.cache);
        session_.kv_batched = {};
        return f;
    }

private:
    q::QwenAsrSession& session_;
    const q::QwenAsrModel& model_;
    std::vector<float> clip_;
    std::vector<const float*> samples_;
    std::vector<int32_t> counts_;
    auralis::LmBatchedClips clips_;
};

std::vector<BatchFigures> measure_batches(auralis_model* model, int32_t threads) {
    std::vector<BatchFigures> figures;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return figures;
    auto& session = *static_cast<q::QwenAsrSession*>(base);
    const auto& m = *static_cast<const q::QwenAsrModel*>(model);
    for (int32_t B : {1, 4, 8}) {
        figures.push_back(BatchBench(session, m, B).measure());
        const BatchFigures& f = figures.back();
        std::printf("%dt batch of %d measured: encoder %.0f ms, prefill %.0f ms, step %.1f ms\n", threads, B,
                    f.encoder_s * 1e3, f.prefill_s * 1e3, f.step_s * 1e3);
        std::fflush(stdout);
    }
    auralis_session_free(base);
    return figures;
}

void report_batches(const qf::Geometry& g, int32_t threads, const std::vector<BatchFigures>& batches,
                    const Figures& single) {
    for (const BatchFigures& f : batches) {
        const auto enc = batched_encoder_products(g, (kFrames + 99) / 100, f.tokens, f.B);
        const auto prefill = decoder_products(g, f.prompt, f.prompt, f.B);
        const auto step = decoder_products(g, 1, kStepKv, f.B);
        const double step_bare = bench::products_seconds(step, threads);
        const std::string tag = std::to_string(threads) + "t B=" + std::to_string(f.B);
        bench::report_against_products(tag + " batched encoder", f.encoder_s,
                                       bench::total_flops(enc) / f.encoder_s / 1e9,
                                       bench::total_flops(enc) / bench::products_seconds(enc, threads) / 1e9, 0.6);
        bench::report_against_products(
            tag + " batched prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
            bench::total_flops(prefill) / bench::products_seconds(prefill, threads) / 1e9, 0.6);
        bench::report(tag + " batched step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
        if (f.B != 8) continue;
        bench::report_target(tag + " batched step vs its products", f.step_s / step_bare, 1.3, true);
        bench::report(tag + " batched step vs eight single steps", f.step_s / (8.0 * single.step_s), "x");
    }
}

}  // namespace

int main() {
    const qf::Geometry g = public_geometry();
    const std::string path = bench::cached_file("qwen3-asr-1.7b-geometry-q8_0.gguf",
                                                [&g](const std::string& out) { qf::model_description(g).write(out); });
    const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    bench::reset_peak_memory();
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "qwen3_asr_bench: the model does not load\n");
        return 1;
    }
    std::vector<std::pair<int32_t, Figures>> figures;
    for (int32_t threads : {2, 8}) figures.emplace_back(threads, measure(model, threads));
    // The engine's peak, before the products make their own weights.
    const double peak = bench::peak_resident_mb();
    std::vector<std::vector<BatchFigures>> batches;
    for (const auto& [threads, f] : figures) batches.push_back(measure_batches(model, threads));
    for (size_t i = 0; i < figures.size(); ++i) {
        const auto& [threads, f] = figures[i];
        report(g, threads, f);
        report_batches(g, threads, batches[i], f);
    }
    bench::report("peak resident memory", peak, "MB", file_mb);
    bench::report_target("peak resident over file", peak / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
