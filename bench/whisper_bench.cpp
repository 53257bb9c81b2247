// Whisper at the geometry of the public base model: encoder and decoder of
// 6 layers, width 512 with 8 heads, feed-forward 2048, 80 mels, 1500 encoder
// and 448 decoder positions, 51865 tokens; F16 matrices and kernels, and a
// Q8_0 variant (random weights; each file is generated once into the cache
// folder, as a GGUF file and as a legacy file).
//
// On 2 and 8 threads it prints, beside ggml's bare matrix products of the
// same shapes and types measured in the same run: the encoder over one 30 s
// window (its im2col convolution products, projections, feed-forward and
// per-head attention products), the cross pass, a 4-token prompt pass, and
// one decode step at n_past 64 in both step modes (graph build and
// allocation included; the step's weight and attention products with the
// 512 x 51865 head); a 30 s window encoded and decoded greedily to 40
// tokens with the token rules (its real-time factor, and the host's share
// of a step: suppression, timestamp rules and the choice against the whole
// step); then the load time of each file kind and the peak resident memory.
// Targets: the encoder at 0.6 of its products' rate, a step within 1.3
// times its products, the host share of a step under 20%, the peak resident
// memory under 400 MB.
#include <ggml.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../engine/tests/whisper_fixture.h"
#include "arch/whisper/whisper_attempt.h"
#include "arch/whisper/whisper_decoder_passes.h"
#include "arch/whisper/whisper_encoder.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_prompts.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

namespace aw = auralis::whisper;

constexpr int64_t kWidth = 512, kHeads = 8, kHeadDim = 64, kInner = 2048, kLayers = 6, kMels = 80;
constexpr int64_t kFrames = 3000, kEncFrames = 1500, kVocab = 51865;
constexpr int32_t kStepPast = 64;
constexpr int64_t kPromptTokens = 4;
constexpr int32_t kWindowTokens = 40;
constexpr double kWindowSeconds = 30.0;

whisper_fixture::Options base_geometry(ggml_type matrices) {
    whisper_fixture::Options o;
    o.enc_layers = kLayers;
    o.dec_layers = kLayers;
    o.d_model = kWidth;
    o.heads = kHeads;
    o.mels = kMels;
    o.vocab = kVocab;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = matrices;
    return whisper_fixture::twin_options(o);
}

// The GGUF file and the legacy file of one matrix type.
struct Files {
    std::string gguf, legacy;
};

Files model_files(ggml_type matrices) {
    const std::string stem = std::string("whisper-base-geometry-") + ggml_type_name(matrices);
    const auto describe = [matrices] { return whisper_fixture::describe_twin(base_geometry(matrices)); };
    Files f;
    f.gguf = bench::cached_file(stem + ".gguf",
                                [&](const std::string& p) { whisper_fixture::gguf_spec(describe()).write(p); });
    f.legacy = bench::cached_file(stem + ".bin",
                                  [&](const std::string& p) { whisper_fixture::legacy_file(describe()).write(p); });
    return f;
}

// The encoder's products: both convolutions as im2col products, per layer
// four projections and the feed-forward, and per head the scores and the
// weighted sums over the window.
std::vector<bench::Product> encoder_products(ggml_type type) {
    return {
        {GGML_TYPE_F16, 3 * kMels, kWidth, kFrames, 1},
        {GGML_TYPE_F16, 3 * kWidth, kWidth, kEncFrames, 1},
        {type, kWidth, kWidth, kEncFrames, 4 * kLayers},
        {type, kWidth, kInner, kEncFrames, kLayers},
        {type, kInner, kWidth, kEncFrames, kLayers},
        {GGML_TYPE_F32, kHeadDim, kEncFrames, kEncFrames, 2 * kHeads * kLayers},
    };
}

// The cross keys and values of every decoder layer.
std::vector<bench::Product> cross_products(ggml_type type) { return {{type, kWidth, kWidth, kEncFrames, 2 * kLayers}}; }

// A pass over `tokens` tokens that attend over `past` earlier ones: per
// layer four self and two cross projections, the feed-forward, the
// attention products over the self rows and the cross rows, and the head.
std::vector<bench::Product> decoder_products(ggml_type type, int64_t tokens, int64_t past) {
    return {
        {type, kWidth, kWidth, tokens, 6 * kLayers},
        {type, kWidth, kInner, tokens, kLayers},
        {type, kInner, kWidth, tokens, kLayers},
        {GGML_TYPE_F32, kHeadDim, past + tokens, tokens, 2 * kHeads * kLayers},
        {GGML_TYPE_F32, kHeadDim, kEncFrames, tokens, 2 * kHeads * kLayers},
        {type, kWidth, kVocab, tokens, 1},
    };
}

struct Figures {
    double encoder = 0.0, cross = 0.0, prompt = 0.0, step_rebuilt = 0.0, step_fixed = 0.0;
    double window = 0.0, host_share = 0.0;
    int32_t window_tokens = 0;
};

std::vector<int32_t> prompt_of(int64_t n) {
    std::vector<int32_t> p{50258, 50259, 50359};
    while (int64_t(p.size()) < n) p.push_back(int32_t(300 + p.size()));
    p.resize(size_t(n));
    return p;
}

// One decode step at n_past 64 in the session's step mode, the prompt rows
// already in the cache.
double step_seconds(aw::WhisperSession& s, const aw::WhisperModel& m, int32_t T_enc) {
    aw::WhisperSteps steps;
    if (aw::whisper_steps_begin(s, m, kStepPast, T_enc, &steps) != AURALIS_STATUS_OK) return -1.0;
    std::vector<float> logits;
    return bench::best_of(5, [&] {
        s.kv.n_past = s.kv.n_used = kStepPast;
        aw::whisper_step(s, m, steps, 440, logits);
    });
}

// A window encoded and decoded greedily to 40 tokens, timestamps ruled; the
// share of the host's token work in the steps' time.
void measure_window(aw::WhisperSession& s, const aw::WhisperModel& m, const std::vector<float>& mel, Figures& f) {
    const std::vector<int32_t> prompt = prompt_of(3);
    aw::AttemptSetup setup;
    setup.prompt = &prompt;
    setup.want_ts = true;
    setup.max_steps = kWindowTokens - 1;
    setup.ids = {m.hparams.no_timestamps_token_id, m.hparams.no_timestamps_token_id + 1, m.hparams.dec_vocab_size,
                 aw::whisper_eot(m)};
    std::mt19937 generator(1);
    aw::Attempt attempt;
    f.window = bench::best_of(2, [&] {
        s.perf.reset();
        aw::whisper_encode(s, m, mel.data(), int32_t(kMels), int32_t(kFrames), false, &setup.T_enc);
        aw::whisper_prepare_kv(s, m, setup.T_enc);
        aw::whisper_cross_pass(s, m, setup.T_enc);
        aw::run_attempt(s, m, setup, generator, attempt, nullptr);
    });
    f.window_tokens = attempt.count;  // the chosen tokens, the last one included
    int64_t step_us = 0;
    for (const aw::WhisperStage stage :
         {aw::WhisperStage::step_build, aw::WhisperStage::step_alloc, aw::WhisperStage::step_compute,
          aw::WhisperStage::step_tget, aw::WhisperStage::step_cpu}) {
        step_us += s.perf[stage].us;
    }
    f.host_share = step_us > 0 ? double(s.perf[aw::WhisperStage::step_cpu].us) / double(step_us) : 0.0;
}

Figures measure(auralis_model* model, int32_t threads) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& s = *static_cast<aw::WhisperSession*>(base);
    const auto& m = *static_cast<const aw::WhisperModel*>(model);
    const std::vector<float> mel = bench::random_values(size_t(kFrames * kMels), 3, 1.0f);
    int32_t T_enc = 0;
    f.encoder = bench::best_of(
        2, [&] { aw::whisper_encode(s, m, mel.data(), int32_t(kMels), int32_t(kFrames), false, &T_enc); });
    if (aw::whisper_prepare_kv(s, m, T_enc) != AURALIS_STATUS_OK) return f;
    f.cross = bench::best_of(3, [&] { aw::whisper_cross_pass(s, m, T_enc); });
    aw::DecoderGraph g;
    f.prompt = bench::best_of(3, [&] { aw::whisper_prompt_pass(s, m, prompt_of(kPromptTokens), T_enc, 1, &g); });
    aw::whisper_prompt_pass(s, m, prompt_of(kStepPast), T_enc, 1, &g);
    s.fixed_steps_on_cpu = false;
    f.step_rebuilt = step_seconds(s, m, T_enc);
    s.fixed_steps_on_cpu = true;
    f.step_fixed = step_seconds(s, m, T_enc);
    s.fixed_steps_on_cpu = false;
    measure_window(s, m, mel, f);
    auralis_session_free(base);
    return f;
}

void report_block(const std::string& tag, const char* what, double seconds, const std::vector<bench::Product>& products,
                  int32_t threads) {
    const double bare = bench::products_seconds(products, threads);
    bench::report(tag + " " + what, seconds * 1e3, "ms", bare * 1e3);
}

double load_seconds(const std::string& path) {
    const double start = bench::now_seconds();
    auralis_model* model = bench::load_on_cpu(path);
    const double seconds = bench::now_seconds() - start;
    auralis_model_free(model);
    return model != nullptr ? seconds : -1.0;
}

}  // namespace

int main() {
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const Files files = model_files(type);
        std::printf("\nmodel: %s\n", files.gguf.c_str());
        bench::reset_peak_memory();  // the files' generation is not the run's memory
        bench::report(std::string(ggml_type_name(type)) + " load (GGUF)", load_seconds(files.gguf) * 1e3, "ms");
        bench::report(std::string(ggml_type_name(type)) + " load (legacy)", load_seconds(files.legacy) * 1e3, "ms");
        auralis_model* model = bench::load_on_cpu(files.gguf);
        if (model == nullptr) {
            std::fprintf(stderr, "whisper_bench: the model does not load\n");
            return 1;
        }
        for (const int32_t threads : {2, 8}) {
            const Figures f = measure(model, threads);
            const std::string tag = std::string(ggml_type_name(type)) + " " + std::to_string(threads) + "t";
            const auto enc = encoder_products(type);
            const double enc_bare = bench::products_seconds(enc, threads);
            bench::report_against_products(tag + " encoder (30 s window)", f.encoder,
                                           bench::total_flops(enc) / f.encoder / 1e9,
                                           bench::total_flops(enc) / enc_bare / 1e9, 0.6);
            report_block(tag, "cross pass", f.cross, cross_products(type), threads);
            report_block(tag, "4-token prompt pass", f.prompt, decoder_products(type, kPromptTokens, 0), threads);
            const double step_bare = bench::products_seconds(decoder_products(type, 1, kStepPast), threads);
            bench::report(tag + " step at n_past 64, rebuilt", f.step_rebuilt * 1e3, "ms", step_bare * 1e3);
            bench::report_target(tag + " rebuilt step vs its products", f.step_rebuilt / step_bare, 1.3, true);
            bench::report(tag + " step at n_past 64, fixed graph", f.step_fixed * 1e3, "ms", step_bare * 1e3);
            bench::report_target(tag + " fixed step vs its products", f.step_fixed / step_bare, 1.3, true);
            bench::report(tag + " 30 s window to " + std::to_string(f.window_tokens) + " tokens", f.window * 1e3, "ms");
            bench::report(tag + " real-time factor", f.window / kWindowSeconds, "x");
            bench::report_target(tag + " host share of a step (%)", 100.0 * f.host_share, 20.0, true);
        }
        const double peak = bench::peak_resident_mb();
        bench::report("peak resident memory", peak, "MB");
        bench::report_target("peak resident memory (MB)", peak, 400.0, true);
        auralis_model_free(model);
    }
    return 0;
}
