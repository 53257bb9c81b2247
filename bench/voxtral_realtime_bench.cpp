// Voxtral Realtime at the geometry of the public 4B realtime model: an
// encoder of 32 layers of width 1280 with 32 heads of 64, SwiGLU 5120, a
// window of 750 over 128 mel bands, frames stacked by 4; a decoder of 26
// layers of width 3072 with 32 query and 8 key/value heads of 128,
// feed-forwards 9216, ada networks of 32 and 131072 tokens; Q8_0 matrices
// (random weights; the file, about 4.6 GB, is generated once into the cache
// folder).
//
// For a 10 s clip on 2 and 8 threads it prints the whole-clip encoder, the
// prefill of the 63-token pad prompt, one step at n_kv 200 and one
// verification pass of two positions (one draft) beside the time ggml needs
// for the bare matrix products of the same shapes, measured in the same run.
// Targets: the encoder and the prefill reach 0.6 of the products' rate, a
// step takes at most 1.3 times its products (head included), and a
// verification pass, which commits two tokens when its draft holds, takes at
// most the time of two steps (the one-draft decode is no slower than greedy).
//
// A stream of 60 s fed in 100 ms pieces with the default step interval
// prints the per-step latency (mean, 95th percentile), the stream encoder's
// summed time beside the whole-clip encoder's on the same audio (target: at
// most 1.5 times), the decoder time per token beside a step's products
// (target: at most 1.3 times) and the real-time factor. Batches of 1, 4 and
// 8 ten-second clips print the batched encoder, prefill and step beside the
// bare products at N = B (targets: 0.6 of their rate for the encoder and the
// prefill, at most 1.3 times for a step), and eight single runs beside the
// batch of eight.
//
// The three sections take long on this geometry; "--only single", "--only
// stream" or "--only batch" runs one of them, "--threads N" and "--batch B"
// one thread count and one batch size.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/voxtral_realtime_fixture.h"
#include "arch/voxtral_realtime/voxtral_realtime_batch.h"
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_passes.h"
#include "arch/voxtral_realtime/voxtral_realtime_run.h"
#include "arch/voxtral_realtime/voxtral_realtime_time.h"
#include "auralis.h"
#include "bench_common.h"
#include "runtime/compute_pass.h"
#include "runtime/stream_path.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

constexpr int32_t kClipTokens = 125;  // 10 s of 80 ms audio tokens
constexpr int32_t kStepKv = 200;

vf::Geometry public_geometry() {
    vf::Geometry g;
    g.enc_width = 1280;
    g.enc_heads = 32;
    g.enc_head_dim = 64;
    g.enc_ffn = 5120;
    g.mels = 128;
    g.enc_window = 750;
    g.enc_layers = 32;
    g.downsample = 4;
    g.hidden = 3072;
    g.dec_layers = 26;
    g.heads = 32;
    g.kv_heads = 8;
    g.head_dim = 128;
    g.ffn = 9216;
    g.ada = 32;
    g.positions = 131072;
    g.vocab = 131072;
    g.matrix_type = GGML_TYPE_Q8_0;
    g.kernel_type = GGML_TYPE_F16;
    return g;
}

// The mel frames of the padded 10 s clip: eight a token.
int32_t clip_frames() { return (vr::kLeftPadTokens + kClipTokens + vr::kOfflineDelay + vr::kRightPadExtraTokens) * 8; }

// The encoder's products: the two convolutions as im2col products, per
// layer four projections, the feed-forward and the attention over all T
// frames (the dense mask computes every pair), then the projector; for a
// batch of clips, the columns of every clip, each clip attending to its own.
std::vector<bench::Product> encoder_products(const vf::Geometry& g, int64_t N, int64_t T, int64_t n_audio,
                                             int64_t clips = 1) {
    const int64_t e = g.enc_width, a = g.enc_heads * g.enc_head_dim;
    const ggml_type m = g.matrix_type;
    return {
        {GGML_TYPE_F16, 3 * g.mels, e, N * clips, 1},
        {GGML_TYPE_F16, 3 * e, e, T * clips, 1},
        {m, e, a, T * clips, 4 * g.enc_layers},
        {m, e, g.enc_ffn, T * clips, 2 * g.enc_layers},
        {m, g.enc_ffn, e, T * clips, g.enc_layers},
        {GGML_TYPE_F32, g.enc_head_dim, T, T, 2 * g.enc_heads * g.enc_layers * clips},  // each clip attends to itself
        {m, e * g.downsample, g.hidden, n_audio * clips, 1},
        {m, g.hidden, g.hidden, n_audio * clips, 1},
    };
}

// The decoder's products for T new positions over n_kv cached ones, the head
// on `head_rows` rows.
std::vector<bench::Product> decoder_products(const vf::Geometry& g, int64_t T, int64_t n_kv, int64_t head_rows) {
    const int64_t h = g.hidden, q_width = g.heads * g.head_dim, kv = g.kv_heads * g.head_dim;
    const ggml_type m = g.matrix_type;
    return {
        {m, h, q_width, T, 2 * g.dec_layers},
        {m, h, kv, T, 2 * g.dec_layers},
        {m, h, 2 * g.ffn, T, g.dec_layers},
        {m, g.ffn, h, T, g.dec_layers},
        {GGML_TYPE_F16, g.head_dim, n_kv, T, 2 * g.heads * g.dec_layers},
        {m, h, vf::vocab_size(g), head_rows, 1},
    };
}

struct Figures {
    double encoder_s = 0.0;
    double prefill_s = 0.0;
    double step_s = 0.0;
    double verify_s = 0.0;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
    int32_t prompt = 0;
};

// One decode pass of `T` positions from position n_kv - T over n_kv rows:
// the step graph for one, the verification graph for more.
double time_pass(vr::Session& session, const vr::Model& model, int32_t T) {
    auralis::new_compute_ctx(&session, size_t{128} << 20);
    const int32_t position = kStepKv - T;
    const size_t n = static_cast<size_t>(T);
    std::vector<int32_t> ids(n, 7), positions(n);
    std::vector<int64_t> rows(n);
    for (size_t t = 0; t < n; ++t) {
        positions[t] = position + int32_t(t);
        rows[t] = positions[t];
    }
    const std::vector<float> audio(size_t(model.hparams.decoder.hidden_size) * size_t(T), 0.01f);
    std::vector<ggml_fp16_t> mask(size_t(kStepKv) * size_t(T), ggml_fp32_to_fp16(0.0f));
    ggml_tensor *ids_in, *audio_in, *pos_in, *rows_in, *mask_in, *argmax;
    ggml_cgraph* graph;
    if (T == 1) {
        const vr::StepGraph g = vr::step_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                               session.ada.scale_all, kStepKv, session.flash_dec);
        ids_in = g.input_id, audio_in = g.audio_in, pos_in = g.position, rows_in = g.kv_idx, mask_in = g.mask;
        argmax = g.argmax, graph = g.graph;
    } else {
        const vr::VerifyGraph g = vr::verify_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                                   session.ada.scale_all, T, kStepKv, session.flash_dec);
        ids_in = g.input_ids, audio_in = g.audio, pos_in = g.positions, rows_in = g.kv_idx, mask_in = g.mask;
        argmax = g.argmax, graph = g.graph;
    }
    auralis::allocate_graph(&session, model.devices.backends, 16384, graph, "bench", "bench");
    std::vector<int32_t> best(n);
    return bench::best_of(5, [&] {
        ggml_backend_tensor_set(ids_in, ids.data(), 0, ggml_nbytes(ids_in));
        ggml_backend_tensor_set(audio_in, audio.data(), 0, ggml_nbytes(audio_in));
        ggml_backend_tensor_set(pos_in, positions.data(), 0, ggml_nbytes(pos_in));
        ggml_backend_tensor_set(rows_in, rows.data(), 0, ggml_nbytes(rows_in));
        ggml_backend_tensor_set(mask_in, mask.data(), 0, ggml_nbytes(mask_in));
        auralis::compute_graph(&session, graph, "bench", "pass", nullptr);
        ggml_backend_tensor_get(argmax, best.data(), 0, ggml_nbytes(argmax));
    });
}

Figures measure(auralis_model* model, int32_t threads) {
    Figures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<vr::Session*>(base);
    const auto& m = *static_cast<const vr::Model*>(model);
    const int32_t frames = clip_frames();
    session.mel = bench::random_values(size_t(m.hparams.encoder.num_mel_bins) * size_t(frames), 5, 1.0f);
    auralis::session_scheduler(&session, m.devices.backends, 16384, "bench");
    f.encoder_s = bench::best_of(2, [&] { vr::encode_pass(session, m, frames, f.n_audio); });
    f.T_enc = vr::encoder_frames(frames);
    vr::ada_scale(session, m, vr::kOfflineDelay);
    const std::vector<int32_t> prompt = vr::pad_prompt(m, vr::kOfflineDelay);
    f.prompt = int32_t(prompt.size());
    f.prefill_s = bench::best_of(2, [&] {
        int32_t first = 0;
        vr::prefill_pass(session, m, prompt, first);
    });
    f.step_s = time_pass(session, m, 1);
    f.verify_s = time_pass(session, m, 2);
    auralis_session_free(base);
    std::printf("%dt measured: encoder %.0f ms, prefill %.0f ms, step %.1f ms, verify %.1f ms\n", threads,
                f.encoder_s * 1e3, f.prefill_s * 1e3, f.step_s * 1e3, f.verify_s * 1e3);
    std::fflush(stdout);
    return f;
}

// One thread count's figures beside the bare products at their shapes.
void report(const vf::Geometry& g, int32_t threads, const Figures& f) {
    const auto enc = encoder_products(g, clip_frames(), f.T_enc, f.n_audio);
    const auto prefill = decoder_products(g, f.prompt, f.prompt, 1);
    const auto step = decoder_products(g, 1, kStepKv, 1);
    const auto verify = decoder_products(g, 2, kStepKv, 2);
    const double enc_bare = bench::products_seconds(enc, threads);
    const double prefill_bare = bench::products_seconds(prefill, threads);
    const double step_bare = bench::products_seconds(step, threads);
    const double verify_bare = bench::products_seconds(verify, threads);
    const std::string tag = std::to_string(threads) + "t";
    std::printf("%s: %d encoder frames, %d audio tokens, a prompt of %d\n", tag.c_str(), f.T_enc, f.n_audio, f.prompt);
    bench::report_against_products(tag + " encoder", f.encoder_s, bench::total_flops(enc) / f.encoder_s / 1e9,
                                   bench::total_flops(enc) / enc_bare / 1e9, 0.6);
    bench::report_against_products(tag + " prefill", f.prefill_s, bench::total_flops(prefill) / f.prefill_s / 1e9,
                                   bench::total_flops(prefill) / prefill_bare / 1e9, 0.6);
    bench::report(tag + " step at n_kv 200", f.step_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " step vs its products", f.step_s / step_bare, 1.3, true);
    bench::report(tag + " verification of one draft at n_kv 200", f.verify_s * 1e3, "ms", verify_bare * 1e3);
    bench::report_target(tag + " verification vs two steps", f.verify_s / (2.0 * f.step_s), 1.0, true);
}

constexpr double kStreamSeconds = 60.0;
constexpr int32_t kFeedSamples = 1600;  // 100 ms

struct StreamFigures {
    double mean_step_s = 0.0;
    double p95_step_s = 0.0;
    double stream_encoder_s = 0.0;
    double offline_encoder_s = 0.0;
    double decoder_per_token_s = 0.0;
    double rtf = 0.0;
    int32_t tokens = 0;
    int32_t n_kv = 0;
};

// The whole-clip encoder on the padded clip's features.
double offline_encoder_seconds(vr::Session& session, const vr::Model& m, const std::vector<float>& pcm) {
    const std::vector<float> padded =
        vr::padded_signal(pcm.data(), int32_t(pcm.size()), vr::samples_per_token(m.hparams), vr::kOfflineDelay);
    int32_t mels = 0, frames = 0;
    m.frontend->compute(padded.data(), padded.size(), session.mel, mels, frames, session.n_threads, 0);
    auralis::session_scheduler(&session, m.devices.backends, 16384, "bench");
    int32_t n_audio = 0;
    return bench::best_of(1, [&] { vr::encode_pass(session, m, frames, n_audio); });
}

StreamFigures measure_stream(auralis_model* model, int32_t threads) {
    StreamFigures f;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    auto& session = *static_cast<vr::Session*>(base);
    const auto& m = *static_cast<const vr::Model*>(model);
    const std::vector<float> pcm = bench::speech_like_clip(kStreamSeconds);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    auralis::stream_begin(base, &rp, nullptr);
    std::vector<double> steps;
    const double start = bench::now_seconds();
    for (size_t at = 0; at < pcm.size(); at += kFeedSamples) {
        const int32_t n = int32_t(std::min<size_t>(kFeedSamples, pcm.size() - at));
        const int32_t consumed = session.stream.mel_consumed;
        const double t0 = bench::now_seconds();
        auralis::stream_feed(base, pcm.data() + at, n, nullptr);
        if (session.stream.mel_consumed != consumed) steps.push_back(bench::now_seconds() - t0);
    }
    const double t0 = bench::now_seconds();
    auralis::stream_finish(base, nullptr);
    steps.push_back(bench::now_seconds() - t0);
    f.rtf = (bench::now_seconds() - start) / kStreamSeconds;
    double sum = 0.0;
    for (double s : steps) sum += s;
    f.mean_step_s = sum / double(steps.size());
    std::sort(steps.begin(), steps.end());
    f.p95_step_s = steps[std::min(steps.size() - 1, steps.size() * 95 / 100)];
    const vr::StreamState& st = session.stream;
    f.stream_encoder_s = double(st.times.encoder_us) / 1e6;
    f.tokens = std::max(st.position - (m.left_pad_tokens + st.delay + 1), 1);
    f.decoder_per_token_s = double(st.times.decoder_us) / 1e6 / double(f.tokens);
    f.n_kv = session.kv.n_ctx;
    f.offline_encoder_s = offline_encoder_seconds(session, m, pcm);
    auralis_session_free(base);
    return f;
}

void report_stream(const vf::Geometry& g, int32_t threads, const StreamFigures& f) {
    const std::string tag = std::to_string(threads) + "t stream";
    const double step_bare = bench::products_seconds(decoder_products(g, 1, f.n_kv, 1), threads);
    bench::report(tag + " step latency, mean", f.mean_step_s * 1e3, "ms");
    bench::report(tag + " step latency, 95th percentile", f.p95_step_s * 1e3, "ms");
    bench::report(tag + " encoder, summed", f.stream_encoder_s * 1e3, "ms", f.offline_encoder_s * 1e3);
    bench::report_target(tag + " encoder vs the whole-clip encoder", f.stream_encoder_s / f.offline_encoder_s, 1.5,
                         true);
    bench::report(tag + " decoder per token", f.decoder_per_token_s * 1e3, "ms", step_bare * 1e3);
    bench::report_target(tag + " decoder step vs its products", f.decoder_per_token_s / step_bare, 1.3, true);
    bench::report(tag + " real-time factor", f.rtf, "x");
}

struct BatchFigures {
    int32_t clips = 0;
    double seconds = 0.0;
    double encoder_s = 0.0;
    double decoder_s = 0.0;
    double singles_s = 0.0;  // the same clips one run after another
};

BatchFigures measure_batch(auralis_model* model, int32_t threads, int32_t clips) {
    BatchFigures f;
    f.clips = clips;
    auralis_session* base = bench::open_session(model, threads);
    if (base == nullptr) return f;
    const std::vector<float> pcm = bench::speech_like_clip(double(kClipTokens) * 0.08);
    const std::vector<const float*> pointers(size_t(clips), pcm.data());
    const std::vector<int32_t> counts(size_t(clips), int32_t(pcm.size()));
    f.seconds = bench::best_of(1, [&] { model->ops->run_batch(base, pointers.data(), counts.data(), clips, nullptr); });
    for (const auralis_batch_result& r : base->batch_results) {
        f.encoder_s += double(r.encode_us) / 1e6;
        f.decoder_s += double(r.decode_us) / 1e6;
    }
    f.singles_s = bench::best_of(1, [&] {
        for (int32_t c = 0; c < clips; ++c) model->ops->run(base, pcm.data(), int32_t(pcm.size()), nullptr);
    });
    auralis_session_free(base);
    return f;
}

void report_batch(const vf::Geometry& g, int32_t threads, const BatchFigures& f) {
    const std::string tag = std::to_string(threads) + "t batch of " + std::to_string(f.clips);
    const int32_t T = vr::encoder_frames(clip_frames()), n_audio = T / int32_t(g.downsample);
    std::vector<bench::Product> enc = encoder_products(g, clip_frames(), T, n_audio, f.clips);
    const double enc_bare = bench::products_seconds(enc, threads);
    bench::report_against_products(tag + " encoder", f.encoder_s, bench::total_flops(enc) / f.encoder_s / 1e9,
                                   bench::total_flops(enc) / enc_bare / 1e9, 0.6);
    const int32_t prompt = vr::kLeftPadTokens + vr::kOfflineDelay + 1, steps = n_audio - prompt;
    const auto prefill = decoder_products(g, int64_t{prompt} * f.clips, prompt, f.clips);
    const auto step = decoder_products(g, f.clips, n_audio, f.clips);
    const double decode_bare =
        bench::products_seconds(prefill, threads) + steps * bench::products_seconds(step, threads);
    bench::report(tag + " prefill and steps", f.decoder_s * 1e3, "ms", decode_bare * 1e3);
    bench::report_target(tag + " decode vs its products", f.decoder_s / decode_bare, 1.3, true);
    bench::report(tag + " whole batch", f.seconds * 1e3, "ms", f.singles_s * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Selection selection = bench::parse_selection(argc, argv);
    const vf::Geometry g = public_geometry();
    const std::string path = bench::cached_file("voxtral-realtime-4b-geometry-q8_0.gguf",
                                                [&g](const std::string& out) { vf::model_description(g).write(out); });
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1048576.0);
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "voxtral_realtime_bench: the model does not load\n");
        return 1;
    }
    if (selection.wants("single")) {
        for (int32_t threads : selection.threads) report(g, threads, measure(model, threads));
    }
    if (selection.wants("stream")) {
        for (int32_t threads : selection.threads) report_stream(g, threads, measure_stream(model, threads));
    }
    if (selection.wants("batch")) {
        for (int32_t threads : selection.threads) {
            for (int32_t clips : selection.batches) report_batch(g, threads, measure_batch(model, threads, clips));
        }
    }
    auralis_model_free(model);
    return 0;
}
