// Voxtral at the geometry of the public Mini 3B model: a Whisper-style
// encoder of 32 blocks of width 1280 (20 heads, feed-forward 5120) over 128
// mel bands and 1500 positions per 30 s window, a projector joining 4
// frames, and a decoder of 30 layers of width 3072 with 32 query and 8
// key/value heads of 128, feed-forward 8192 and 131072 tokens; Q8_0
// matrices, F16 convolutions and an F16 cache (random weights; the file is
// generated once into the cache folder).
//
// On 2 and 8 threads it prints the encoder and projector of one window, the
// single-shot prefill of a one-window prompt (380 positions), one step at
// n_kv 1024 and the chunked prefill of a ten-window prompt, each beside the
// time ggml needs for the bare matrix products of the same shapes, measured
// in the same run, and the peak resident memory from the load on against
// the file size. Targets: the encoder and both prefills reach 0.6 of the
// products' rate, a step takes at most 1.3 times its products (head
// included), and the peak stays under the file size plus 25%.
//
// For batches of 1, 4 and 8 thirty-second clips it prints the batched
// encoder of every window, the batched prefill of every one-window prompt
// and one batched step at n_kv 1024, beside the products with B columns per
// sequence's one, with the same targets, and the batched step's ratio to
// B single steps.
//
// The sections take long on this geometry (the whole program well over an
// hour on two threads): "--only single" or "--only batch" runs one of them,
// "--threads N" and "--batch B" one thread count and one batch size.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../engine/tests/voxtral_fixture.h"
#include "arch/voxtral/voxtral_decoder.h"
#include "arch/voxtral/voxtral_encoder.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_prefill.h"
#include "arch/voxtral/voxtral_prompt.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/kv_cache.h"
#include "cached_model.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "runtime/compute_pass.h"

namespace {

namespace vf = voxtral_fixture;
namespace vx = auralis::voxtral;

constexpr int32_t kStepKv = 1024;
constexpr int32_t kLongWindows = 10;

vf::Geometry public_geometry() {
    vf::Geometry g;
    g.d_model = 1280;
    g.enc_heads = 20;
    g.enc_ffn = 5120;
    g.mels = 128;
    g.positions_per_window = 1500;
    g.downsample = 4;
    g.enc_blocks = 32;
    g.hidden = 3072;
    g.dec_layers = 30;
    g.heads = 32;
    g.kv_heads = 8;
    g.head_dim = 128;
    g.ffn = 8192;
    g.positions = 32768;
    g.vocab = 131072;
    g.matrix = GGML_TYPE_Q8_0;
    g.kernel = GGML_TYPE_F16;
    return g;
}

// One window's products: the two convolutions as matrix products, per block
// the four projections, the feed-forward and the attention, then the
// projector.
std::vector<bench::Product> encoder_products(const vf::Geometry& g) {
    const int64_t D = g.d_model, P = g.positions_per_window, hd = D / g.enc_heads, A = g.tokens_per_window();
    const ggml_type m = g.matrix;
    return {
        {GGML_TYPE_F16, 3 * g.mels, D, 2 * P, 1}, {GGML_TYPE_F16, 3 * D, D, P, 1},
        {m, D, D, P, 4 * g.enc_blocks},           {m, D, g.enc_ffn, P, g.enc_blocks},
        {m, g.enc_ffn, D, P, g.enc_blocks},       {GGML_TYPE_F32, hd, P, P, 2 * g.enc_heads * g.enc_blocks},
        {m, D * g.downsample, g.hidden, A, 1},    {m, g.hidden, g.hidden, A, 1},
    };
}

std::vector<bench::Product> decoder_products(const vf::Geometry& g, int64_t T, int64_t n_kv) {
    return bench::lm_decoder_products(
        {g.hidden, g.dec_layers, g.heads, g.kv_heads, g.head_dim, g.ffn, vf::vocab_size(g), g.matrix}, T, n_kv);
}

std::vector<bench::Product> batched_encoder_products(const vf::Geometry& g, int64_t B) {
    std::vector<bench::Product> products = encoder_products(g);
    for (bench::Product& p : products) (p.type == GGML_TYPE_F32 ? p.count : p.columns) *= B;
    return products;
}

std::vector<bench::Product> batched_decoder_products(const vf::Geometry& g, int64_t T, int64_t n_kv, int64_t B) {
    std::vector<bench::Product> products = decoder_products(g, T, n_kv);
    products[4].count *= B;  // the attention, per sequence
    for (size_t i = 0; i < products.size(); ++i) {
        if (i != 4) products[i].columns *= B;
    }
    return products;
}

struct BatchFigures {
    int32_t B = 0;
    double encoder_s = 0.0;
    double prefill_s = 0.0;
    double step_s = 0.0;
};

struct Figures {
    double encoder_s = 0.0;
    double prefill_s = 0.0;
    double step_s = 0.0;
    double chunked_s = 0.0;
    int32_t prompt = 0;
    int32_t long_prompt = 0;
};

std::vector<int32_t> prompt_of(const vx::VoxtralModel& model, int32_t windows) {
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    vx::encode_language(model, nullptr, windows * vx::audio_tokens_per_window(model.hparams), ids, prefix, suffix);
    return ids;
}

double time_encoder(vx::VoxtralSession& session, const vx::VoxtralModel& model) {
    const vx::Hparams& h = model.hparams;
    auralis::new_compute_ctx(&session, size_t{32} << 20);
    const int32_t frames = 2 * h.enc_max_source_positions;
    const vx::EncoderGraph g = vx::encoder_graph(session.compute_ctx, model.weights, h, frames, session.flash_enc);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    const std::vector<float> mel = bench::speech_like_clip(double(frames) * h.enc_num_mel_bins / 16000.0);
    return bench::best_of(2, [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        auralis::compute_graph(&session, g.graph, "bench", "encoder", nullptr);
    });
}

double time_prefill(vx::VoxtralSession& session, const vx::VoxtralModel& model, const std::vector<int32_t>& ids) {
    const int32_t T = int32_t(ids.size()), N = vx::audio_tokens_per_window(model.hparams);
    session.audio_embeddings.assign(size_t(N) * size_t(model.hparams.dec_hidden_size), 0.01f);
    auralis::new_compute_ctx(&session, size_t{64} << 20);
    const auralis::LmPrefillGraph g = vx::prefill_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                        T, N, 3, T - 3 - N, session.flash_dec, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    return bench::best_of(2, [&] {
        auralis::upload_lm_prefill(g, ids, session.audio_embeddings);
        auralis::compute_graph(&session, g.graph, "bench", "prefill", nullptr);
    });
}

double time_step(vx::VoxtralSession& session, const vx::VoxtralModel& model) {
    auralis::new_compute_ctx(&session, size_t{16} << 20);
    const auralis::LmSingleStepGraph g =
        vx::step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, kStepKv, session.flash_dec);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    auralis::LmStepRunner step(session, session.kv, g, "bench step");
    return bench::best_of(5, [&] {
        int32_t next = 0;
        step(7, kStepKv - 1, next);
    });
}

double time_chunked(vx::VoxtralSession& session, const vx::VoxtralModel& model, const std::vector<int32_t>& ids) {
    const int32_t N = kLongWindows * vx::audio_tokens_per_window(model.hparams);
    session.audio_embeddings.assign(size_t(N) * size_t(model.hparams.dec_hidden_size), 0.01f);
    std::vector<float> logits;
    return bench::best_of(1, [&] { vx::prefill_chunked(session, model, ids, {3, N}, 2048, logits); });
}

double time_encoder_batched(vx::VoxtralSession& session, const vx::VoxtralModel& model, int32_t B) {
    const vx::Hparams& h = model.hparams;
    auralis::new_compute_ctx(&session, size_t{64} << 20);
    const int32_t frames = 2 * h.enc_max_source_positions;
    const vx::EncoderBatchedGraph g = vx::encoder_graph_batched(session.compute_ctx, model.weights, h, frames, B, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    const std::vector<float> mel = bench::speech_like_clip(double(frames) * h.enc_num_mel_bins * B / 16000.0);
    return bench::best_of(2, [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        auralis::compute_graph(&session, g.graph, "bench", "encoder", nullptr);
    });
}

// The batched prefill of B copies of the prompt and one batched step after
// it, on a batched cache of kStepKv positions.
void time_decoder_batched(vx::VoxtralSession& session, const vx::VoxtralModel& model, const std::vector<int32_t>& ids,
                          BatchFigures& f) {
    const vx::Hparams& h = model.hparams;
    auralis::ensure_lm_kv_batched(session.kv_batched, model.devices.primary, kStepKv, f.B, h.dec_n_kv_heads,
                                  h.dec_head_dim, h.dec_n_layers, GGML_TYPE_F16, "bench");
    const int32_t N = vx::audio_tokens_per_window(h);
    const std::vector<float> audio(size_t(N) * size_t(h.dec_hidden_size), 0.01f);
    std::vector<auralis::BatchedPromptClip> clips(size_t(f.B), {true, &ids, 3, &audio});
    const auralis::BatchedPrompts p = auralis::batched_prompts(clips, h.dec_hidden_size);
    auralis::new_compute_ctx(&session, size_t{64} << 20);
    const auralis::LmBatchedPrefillGraph g =
        vx::prefill_graph_batched(session.compute_ctx, model.weights, h, session.kv_batched.cache, p.T, N, f.B, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, g.graph, "bench", "bench");
    f.prefill_s = bench::best_of(2, [&] {
        auralis::upload_lm_batched_prompts(g, p);
        auralis::compute_graph(&session, g.graph, "bench", "prefill", nullptr);
    });
    auralis::new_compute_ctx(&session, size_t{32} << 20);
    const auralis::LmBatchedStepGraph s =
        vx::step_graph_batched(session.compute_ctx, model.weights, h, session.kv_batched.cache, kStepKv, f.B, true);
    auralis::allocate_graph(&session, model.devices.backends, 16384, s.graph, "bench", "bench");
    const std::vector<int32_t> tokens(size_t(f.B), 7), positions(size_t(f.B), kStepKv - 1);
    const std::vector<int64_t> rows(size_t(f.B), kStepKv - 1);
    const std::vector<ggml_fp16_t> mask(size_t(kStepKv) * size_t(f.B), ggml_fp32_to_fp16(0.0f));
    f.step_s = bench::best_of(5, [&] {
        ggml_backend_tensor_set(s.ids, tokens.data(), 0, ggml_nbytes(s.ids));
        ggml_backend_tensor_set(s.positions, positions.data(), 0, ggml_nbytes(s.positions));
        ggml_backend_tensor_set(s.kv_rows, rows.data(), 0, ggml_nbytes(s.kv_rows));
        ggml_backend_tensor_set(s.mask, mask.data(), 0, ggml_nbytes(s.mask));
        auralis::compute_graph(&session, s.graph, "bench", "step", nullptr);
    });
}

// A session on `threads` threads with a cache for the ten-window prompt.
vx::VoxtralSession* open_bench_session(auralis_model* model, int32_t threads) {
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return nullptr;
    auto& session = *static_cast<vx::VoxtralSession*>(base);
    const auto& m = *static_cast<const vx::VoxtralModel*>(model);
    const vx::Hparams& h = m.hparams;
    auralis::kv_cache_free(session.kv);
    auralis::kv_init(session.kv, m.devices.primary, 8192, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers, 1);
    auralis::session_scheduler(&session, m.devices.backends, 16384, "bench");
    return &session;
}

Figures measure(auralis_model* model, int32_t threads) {
    Figures f;
    vx::VoxtralSession* session = open_bench_session(model, threads);
    if (session == nullptr) return f;
    const auto& m = *static_cast<const vx::VoxtralModel*>(model);
    const std::vector<int32_t> prompt = prompt_of(m, 1), long_prompt = prompt_of(m, kLongWindows);
    f.prompt = int32_t(prompt.size());
    f.long_prompt = int32_t(long_prompt.size());
    f.encoder_s = time_encoder(*session, m);
    f.prefill_s = time_prefill(*session, m, prompt);
    f.step_s = time_step(*session, m);
    f.chunked_s = time_chunked(*session, m, long_prompt);
    auralis_session_free(session);
    std::printf("%dt measured: encoder %.0f ms, prefill %.0f ms, step %.1f ms, chunked prefill %.0f ms\n", threads,
                f.encoder_s * 1e3, f.prefill_s * 1e3, f.step_s * 1e3, f.chunked_s * 1e3);
    std::fflush(stdout);
    return f;
}

BatchFigures measure_batch(auralis_model* model, int32_t threads, int32_t B) {
    BatchFigures b;
    b.B = B;
    vx::VoxtralSession* session = open_bench_session(model, threads);
    if (session == nullptr) return b;
    const auto& m = *static_cast<const vx::VoxtralModel*>(model);
    b.encoder_s = time_encoder_batched(*session, m, B);
    time_decoder_batched(*session, m, prompt_of(m, 1), b);
    auralis_session_free(session);
    return b;
}

void report_rate(const std::string& label, double seconds, const std::vector<bench::Product>& products,
                 int32_t threads) {
    const double flops = bench::total_flops(products), bare = bench::products_seconds(products, threads);
    bench::report_against_products(label, seconds, flops / seconds / 1e9, flops / bare / 1e9, 0.6);
}

// One thread count's figures beside the bare products at their shapes.
void report(const vf::Geometry& g, int32_t threads, const Figures& f) {
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: prompts of %d and %d positions\n", tag.c_str(), f.prompt, f.long_prompt);
    report_rate(tag + " encoder of one window", f.encoder_s, encoder_products(g), threads);
    report_rate(tag + " prefill", f.prefill_s, decoder_products(g, f.prompt, f.prompt), threads);
    report_rate(tag + " chunked prefill of ten windows", f.chunked_s, decoder_products(g, f.long_prompt, f.long_prompt),
                threads);
    const double step_bare = bench::products_seconds(decoder_products(g, 1, kStepKv), threads);
    bench::report(tag + " step at n_kv 1024", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
}

// One batch's figures; `single_step_s` is a single step's time on the same
// threads when the single section ran, else 0.
void report_batch(const vf::Geometry& g, int32_t threads, int32_t prompt, const BatchFigures& b, double single_step_s) {
    const std::string batch = std::to_string(threads) + "t batch of " + std::to_string(b.B);
    report_rate(batch + " encoder", b.encoder_s, batched_encoder_products(g, b.B), threads);
    report_rate(batch + " prefill", b.prefill_s, batched_decoder_products(g, prompt, prompt, b.B), threads);
    const double bare = bench::products_seconds(batched_decoder_products(g, 1, kStepKv, b.B), threads);
    bench::report(batch + " step at n_kv 1024", b.step_s * 1e3, "ms", bare * 1e3);
    bench::report_target(batch + " step vs its products", b.step_s / bare, 1.3, true);
    if (single_step_s > 0.0) bench::report(batch + " step vs single steps", b.step_s / (b.B * single_step_s), "x");
}

// The peak resident memory, read once after the first measurement and before
// the products make their own weights.
struct Peak {
    double mb = 0.0;
    void take() {
        if (mb == 0.0) mb = bench::peak_resident_mb();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Selection selection = bench::parse_selection(argc, argv);
    const vf::Geometry g = public_geometry();
    double file_mb = 0.0;
    auralis_model* model = bench::load_cached_model(
        "voxtral_bench", "voxtral-mini-3b-geometry-q8_0.gguf",
        [&g](const std::string& out) { vf::model_description(g).write(out); }, file_mb);
    if (model == nullptr) return 1;
    const int32_t prompt = int32_t(prompt_of(*static_cast<const vx::VoxtralModel*>(model), 1).size());
    Peak peak;
    for (int32_t threads : selection.threads) {
        double single_step_s = 0.0;
        if (selection.wants("single")) {
            const Figures f = measure(model, threads);
            peak.take();
            report(g, threads, f);
            single_step_s = f.step_s;
        }
        if (!selection.wants("batch")) continue;
        for (int32_t B : selection.batches) {
            const BatchFigures b = measure_batch(model, threads, B);
            peak.take();
            report_batch(g, threads, prompt, b, single_step_s);
        }
    }
    bench::report("peak resident memory", peak.mb, "MB", file_mb);
    bench::report_target("peak resident over file", peak.mb / file_mb, 1.25, true);
    auralis_model_free(model);
    return 0;
}
