// Granite speech at the geometry of the public models: an encoder of 16
// blocks of width 1024 (8 heads of 128, feed-forward 4096, convolution inner
// width 2048 and kernel 15, attention blocks of 200 frames) over 80 mel bands
// stacked by two (rows of 160); a projector of 2 Q-Former blocks of width
// 1024 (16 heads, inner 4096) over windows of 15 frames giving 3 embeddings
// each; a decoder of 40 layers of width 2048 with 16 query and 4 key/value
// heads of 128, inner 4096 and 100352 tokens. Random weights; the files are
// generated once into the cache folder: one of F16 matrices whose decoder is
// kept small (only its encoder and projector are timed), one of Q8_0
// matrices (about 2 GB) with the whole decoder and an F16 cache. F16
// convolution kernels in both.
//
// For 10 s of audio (500 stacked frames) on 2 and 8 threads it prints the
// encoder's and the projector's times beside ggml's bare matrix products of
// their shapes measured in the same run (target: 0.6 of the bare rate). For
// the Q8_0 file it prints as well, beside the bare products of the same
// shapes: the prefill of the clip's plain-transcription prompt with its 102
// audio embeddings (target: 0.6 of the bare rate; the generated vocabulary
// spells the text byte by byte, so the prompt counts 265 tokens where the
// model's own gives about 180), one step at n_kv 512 and 2048 (target: at
// most 1.3 times its products, head included), and the peak resident memory
// from the load on against the file size (target: under the file size plus
// 25%). Then, at n_kv 1024, one batched step of 1, 4 and 8 sequences beside
// the products at B times the columns (targets: the B = 8 step at most 1.3
// times its products, the B = 4 step at most twice the B = 1 step) and one
// batched prefill of four prompts (target: 0.6 of the bare rate; its ratio
// to four single prefills is printed without a target).
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/granite_speech_fixture.h"
#include "arch/granite_speech/granite_speech_decoder.h"
#include "arch/granite_speech/granite_speech_encode.h"
#include "arch/granite_speech/granite_speech_graph_alloc.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_prompt.h"
#include "auralis.h"
#include "bench_common.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_clip_steps.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/compute_pass.h"

namespace {

namespace gs = auralis::granite;

constexpr double kClipSeconds = 10.0;
constexpr double kRateTarget = 0.6;
constexpr double kStepTarget = 1.3;
constexpr double kBatchStepTarget = 2.0;
constexpr int32_t kStepKvs[] = {512, 2048};
constexpr int32_t kBatchKv = 1024;
constexpr int32_t kBatchSizes[] = {1, 4, 8};
constexpr int32_t kBatchPrompts = 4;
constexpr size_t kPrefillContextBytes = size_t(64) << 20;
constexpr size_t kStepContextBytes = size_t(32) << 20;
constexpr const char* kOp = "granite bench";

granite_speech_fixture::Options public_geometry(ggml_type matrix_type, bool whole_decoder) {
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
    g.dec_inner = whole_decoder ? 4096 : 64;
    g.dec_layers = whole_decoder ? 40 : 1;
    g.vocab = whole_decoder ? 100352 : 0;
    g.positions = 4096;
    g.n_fft = 512;
    g.win = 400;
    o.matrix_type = matrix_type;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

std::string model_path(ggml_type matrix_type, bool whole_decoder) {
    const std::string name =
        std::string(whole_decoder ? "granite-speech-geometry-" : "granite-speech-1b-encoder-geometry-") +
        ggml_type_name(matrix_type) + ".gguf";
    return bench::cached_file(name, [&](const std::string& path) {
        std::printf("generating %s (once)...\n", name.c_str());
        std::fflush(stdout);
        granite_speech_fixture::make_file(public_geometry(matrix_type, whole_decoder)).write(path);
    });
}

bench::LmShape decoder_shape(const gs::GraniteModel& m) {
    const gs::DecoderHparams& d = m.hparams.decoder;
    return {d.hidden_size, d.n_layers,          d.n_heads,    d.n_kv_heads,
            d.head_dim,    d.intermediate_size, d.vocab_size, m.weights.decoder_blocks.front().attn_q_weight->type};
}

struct Figures {
    double encoder = 0.0, projector = 0.0;
    std::vector<float> embeddings;  // the clip's audio embeddings, the batches' input
    int32_t audio = 0, prompt = 0;
    double prefill = 0.0;
    std::vector<double> steps;  // at each of kStepKvs
};

struct BatchFigures {
    std::vector<double> steps;  // for each of kBatchSizes
    double prefill = 0.0;       // of kBatchPrompts prompts
};

// The fastest of three passes of each graph after a warm-up; the session
// keeps the last pass's audio embeddings.
void time_audio_graphs(gs::GraniteSession& session, const gs::GraniteModel& m, int32_t frames, Figures& f) {
    const std::vector<float> features =
        bench::random_values(size_t(frames) * size_t(m.hparams.encoder.input_dim), 5, 1.0f);
    std::vector<float> encoded;
    f.encoder = f.projector = 1e30;
    for (int pass = 0; pass < 4; ++pass) {
        int64_t encoder_us = 0, projector_us = 0;
        gs::run_encoder(session, m, features, frames, kOp, encoded, encoder_us);
        gs::run_projector(session, m, encoded, frames, kOp, session.audio_embeddings, session.n_audio, projector_us);
        if (pass == 0) continue;
        f.encoder = std::min(f.encoder, double(encoder_us) / 1e6);
        f.projector = std::min(f.projector, double(projector_us) / 1e6);
    }
}

void compute(gs::GraniteSession& session, ggml_cgraph* graph) {
    auralis::compute_graph(&session, graph, kOp, "compute", nullptr);
}

// The plain-transcription prompt with the audio slots in place.
std::vector<int32_t> prompt_ids(const gs::GraniteModel& m, int32_t n_audio, int32_t& prefix) {
    gs::GranitePrompt prompt;
    gs::granite_build_prompt(m, nullptr, 0, prompt);
    prefix = int32_t(prompt.prefix.size());
    std::vector<int32_t> ids = prompt.prefix;
    ids.insert(ids.end(), size_t(n_audio), 0);
    ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    return ids;
}

double time_prefill(gs::GraniteSession& session, const gs::GraniteModel& m, Figures& f) {
    int32_t prefix = 0;
    const std::vector<int32_t> ids = prompt_ids(m, session.n_audio, prefix);
    const int32_t T = int32_t(ids.size());
    f.prompt = T;
    return bench::best_of(2, [&] {
        auralis::new_compute_ctx(&session, kPrefillContextBytes);
        const auralis::LmPrefillGraph pg =
            gs::granite_decoder_graph(session.compute_ctx, m.weights, m.hparams, session.kv, T, session.n_audio, prefix,
                                      T - prefix - session.n_audio, session.flash_dec);
        gs::allocate_graph_on_session(session, m, pg.graph, kOp, "prefill");
        auralis::upload_lm_prefill(pg, ids, session.audio_embeddings);
        compute(session, pg.graph);
    });
}

double time_step(gs::GraniteSession& session, const gs::GraniteModel& m, int32_t n_kv) {
    auralis::new_compute_ctx(&session, kStepContextBytes);
    const auralis::LmSingleStepGraph sg =
        gs::granite_step_graph(session.compute_ctx, m.weights, m.hparams, session.kv, n_kv, session.flash_dec);
    gs::allocate_graph_on_session(session, m, sg.graph, kOp, "step");
    return bench::time_steps({sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax}, 1, n_kv,
                             [&] { compute(session, sg.graph); });
}

void time_decoder(gs::GraniteSession& session, const gs::GraniteModel& m, Figures& f) {
    const gs::DecoderHparams& d = m.hparams.decoder;
    auralis::lm_run_kv_prepare(session.kv, m.devices.primary, kStepKvs[1], {d.n_kv_heads, d.head_dim, d.n_layers},
                               session.kv_type, kOp);
    f.prefill = time_prefill(session, m, f);
    for (int32_t n_kv : kStepKvs) f.steps.push_back(time_step(session, m, n_kv));
}

Figures measure(auralis_model* model, int32_t threads, int32_t frames, bool whole_decoder) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<gs::GraniteSession*>(base);
    const auto& m = *static_cast<const gs::GraniteModel*>(model);
    time_audio_graphs(session, m, frames, f);
    f.embeddings = session.audio_embeddings;
    f.audio = session.n_audio;
    if (whole_decoder) time_decoder(session, m, f);
    auralis_session_free(base);
    std::printf("%dt measured: encoder %.0f ms, projector %.0f ms", threads, f.encoder * 1e3, f.projector * 1e3);
    if (whole_decoder)
        std::printf(", prefill %.0f ms, steps %.1f and %.1f ms", f.prefill * 1e3, f.steps[0] * 1e3, f.steps[1] * 1e3);
    std::printf("\n");
    std::fflush(stdout);
    return f;
}

// B copies of one clip's prompt and audio embeddings in the session's
// batched cache of kBatchKv positions.
class BatchBench {
public:
    BatchBench(gs::GraniteSession& session, const gs::GraniteModel& model, int32_t B)
        : session_(session), model_(model) {
        int32_t prefix = 0;
        ids_ = prompt_ids(model, session.n_audio, prefix);
        clips_.assign(size_t(B), {true, &ids_, prefix, &session.audio_embeddings});
        const gs::DecoderHparams& d = model.hparams.decoder;
        auralis::ensure_lm_kv_batched(session.kv_batched, model.devices.primary, kBatchKv, B, d.n_kv_heads, d.head_dim,
                                      d.n_layers, auralis::lm_kv_element_type(session.kv_type), kOp);
    }
    ~BatchBench() {
        auralis::kv_cache_free(session_.kv_batched.cache);
        session_.kv_batched = {};
    }
    BatchBench(const BatchBench&) = delete;
    BatchBench& operator=(const BatchBench&) = delete;

    double time_prefill() {
        const auralis::BatchedPrompts p = auralis::batched_prompts(clips_, model_.hparams.decoder.hidden_size);
        return bench::best_of(2, [&] {
            auralis::new_compute_ctx(&session_, kPrefillContextBytes);
            const auralis::LmBatchedPrefillGraph pg =
                gs::granite_prefill_batched_graph(session_.compute_ctx, model_.weights, model_.hparams,
                                                  session_.kv_batched.cache, p.T, session_.n_audio, p.B, true);
            gs::allocate_graph_on_session(session_, model_, pg.graph, kOp, "batched prefill");
            auralis::upload_lm_batched_prompts(pg, p);
            compute(session_, pg.graph);
        });
    }

    double time_step() {
        const int32_t B = int32_t(clips_.size());
        auralis::new_compute_ctx(&session_, kStepContextBytes);
        const auralis::LmBatchedStepGraph sg = gs::granite_step_batched_graph(
            session_.compute_ctx, model_.weights, model_.hparams, session_.kv_batched.cache, kBatchKv, B, true);
        gs::allocate_graph_on_session(session_, model_, sg.graph, kOp, "batched step");
        return bench::time_steps({sg.ids, sg.positions, sg.kv_rows, sg.mask, sg.argmax}, B, kBatchKv,
                                 [&] { compute(session_, sg.graph); });
    }

private:
    gs::GraniteSession& session_;
    const gs::GraniteModel& model_;
    std::vector<int32_t> ids_;
    std::vector<auralis::BatchedPromptClip> clips_;
};

BatchFigures measure_batches(auralis_model* model, int32_t threads, const Figures& single) {
    BatchFigures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<gs::GraniteSession*>(base);
    const auto& m = *static_cast<const gs::GraniteModel*>(model);
    session.audio_embeddings = single.embeddings;
    session.n_audio = single.audio;
    for (int32_t B : kBatchSizes) {
        BatchBench batch(session, m, B);
        if (B == kBatchPrompts) f.prefill = batch.time_prefill();
        f.steps.push_back(batch.time_step());
    }
    auralis_session_free(base);
    std::printf("%dt batches measured: prefill of %d %.0f ms, steps %.1f, %.1f and %.1f ms\n", threads, kBatchPrompts,
                f.prefill * 1e3, f.steps[0] * 1e3, f.steps[1] * 1e3, f.steps[2] * 1e3);
    std::fflush(stdout);
    return f;
}

void add_encoder_products(bench::EncoderProducts& p, const gs::GraniteModel& m, int64_t frames) {
    const gs::EncoderHparams& e = m.hparams.encoder;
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

void add_projector_products(bench::EncoderProducts& p, const gs::GraniteModel& m, int64_t frames) {
    const int64_t window = m.hparams.window_size, windows = (frames + window - 1) / window, queries = 3 * windows;
    for (const auralis::DecoderBlockWeights& b : m.weights.qformer_blocks) {
        const auralis::AttentionProjections &self = b.self_attention, &cross = b.cross_attention;
        for (ggml_tensor* matrix :
             {self.q_w, self.k_w, self.v_w, self.out_w, cross.q_w, cross.out_w, b.ff_in_weight, b.ff_out_weight}) {
            p.matrix(matrix, queries);
        }
        for (ggml_tensor* matrix : {cross.k_w, cross.v_w}) p.matrix(matrix, windows * window);
    }
    p.matrix(m.weights.proj_linear_weight, queries);
}

void report_audio_graphs(ggml_backend_t backend, const gs::GraniteModel& m, int32_t threads, int32_t frames,
                         const Figures& f, const std::string& tag) {
    ggml_backend_cpu_set_n_threads(backend, threads);
    double encoder_flops = 0.0, projector_flops = 0.0;
    const double encoder_bare = bench::time_encoder_products(
        backend, [&](bench::EncoderProducts& p) { add_encoder_products(p, m, frames); }, encoder_flops);
    const double projector_bare = bench::time_encoder_products(
        backend, [&](bench::EncoderProducts& p) { add_projector_products(p, m, frames); }, projector_flops);
    bench::report_against_products(tag + " encoder", f.encoder, encoder_flops / f.encoder / 1e9,
                                   encoder_flops / encoder_bare / 1e9, kRateTarget);
    bench::report_against_products(tag + " projector", f.projector, projector_flops / f.projector / 1e9,
                                   projector_flops / projector_bare / 1e9, kRateTarget);
}

void report_rate(const std::string& label, double seconds, const std::vector<bench::Product>& products,
                 int32_t threads) {
    const double flops = bench::total_flops(products);
    bench::report_against_products(label, seconds, flops / seconds / 1e9,
                                   flops / bench::products_seconds(products, threads) / 1e9, kRateTarget);
}

// A step's time beside its products' and, when `target` > 0, their ratio
// against it.
void report_step(const std::string& label, double seconds, const std::vector<bench::Product>& products, int32_t threads,
                 double target) {
    const double bare = bench::products_seconds(products, threads);
    bench::report(label, seconds * 1e3, "ms", bare * 1e3);
    if (target > 0.0) bench::report_target(label + " vs its products", seconds / bare, target, true);
}

void report_decoder(const bench::LmShape& s, int32_t threads, const Figures& f, const std::string& tag) {
    std::printf("%s: %d audio embeddings, a prompt of %d\n", tag.c_str(), f.audio, f.prompt);
    report_rate(tag + " prefill", f.prefill, bench::lm_decoder_products(s, f.prompt, f.prompt), threads);
    for (size_t i = 0; i < f.steps.size(); ++i) {
        const int32_t n_kv = kStepKvs[i];
        report_step(tag + " step at n_kv " + std::to_string(n_kv), f.steps[i], bench::lm_decoder_products(s, 1, n_kv),
                    threads, kStepTarget);
    }
}

void report_batches(const bench::LmShape& s, int32_t threads, const Figures& single, const BatchFigures& f,
                    const std::string& tag) {
    for (size_t i = 0; i < f.steps.size(); ++i) {
        const int32_t B = kBatchSizes[i];
        report_step(tag + " B=" + std::to_string(B) + " batched step at n_kv " + std::to_string(kBatchKv), f.steps[i],
                    bench::lm_decoder_products(s, 1, kBatchKv, B), threads, B == 8 ? kStepTarget : 0.0);
        if (B == 4)
            bench::report_target(tag + " B=4 batched step vs one step", f.steps[i] / f.steps[0], kBatchStepTarget,
                                 true);
    }
    const std::string prefill = tag + " B=" + std::to_string(kBatchPrompts) + " batched prefill";
    report_rate(prefill, f.prefill, bench::lm_decoder_products(s, single.prompt, single.prompt, kBatchPrompts),
                threads);
    bench::report(prefill + " vs four single prefills", f.prefill / (kBatchPrompts * single.prefill), "x");
}

constexpr int32_t kThreads[] = {2, 8};

bool report_type(ggml_backend_t backend, ggml_type type, bool whole_decoder) {
    const std::string path = model_path(type, whole_decoder);
    const double file_mb = double(std::filesystem::file_size(path)) / 1048576.0;
    std::printf("model: %s (%.0f MB)\n", path.c_str(), file_mb);
    bench::reset_peak_memory();
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "granite_bench: the model does not load\n");
        return false;
    }
    const auto& m = *static_cast<const gs::GraniteModel*>(model);
    const int32_t frames = int32_t(kClipSeconds * m.hparams.frontend.sample_rate / m.hparams.frontend.hop_length / 2);
    std::vector<Figures> figures;
    for (int32_t threads : kThreads) figures.push_back(measure(model, threads, frames, whole_decoder));
    // The engine's peak, before the batched caches and the products' own weights.
    const double peak = bench::peak_resident_mb();
    std::vector<BatchFigures> batches;
    if (whole_decoder) {
        for (size_t i = 0; i < figures.size(); ++i) batches.push_back(measure_batches(model, kThreads[i], figures[i]));
    }
    for (size_t i = 0; i < figures.size(); ++i) {
        const int32_t threads = kThreads[i];
        const std::string tag = std::string("granite ") + ggml_type_name(type) + " threads=" + std::to_string(threads);
        report_audio_graphs(backend, m, threads, frames, figures[i], tag);
        if (!whole_decoder) continue;
        report_decoder(decoder_shape(m), threads, figures[i], tag);
        report_batches(decoder_shape(m), threads, figures[i], batches[i], tag);
    }
    if (whole_decoder) {
        bench::report("peak resident memory", peak, "MB", file_mb);
        bench::report_target("peak resident over file", peak / file_mb, 1.25, true);
    }
    auralis_model_free(model);
    return true;
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    bool loaded = report_type(backend, GGML_TYPE_F16, false);
    loaded = report_type(backend, GGML_TYPE_Q8_0, true) && loaded;
    ggml_backend_free(backend);
    return loaded ? 0 : 1;
}
