// Granite NAR at a public-like geometry with random weights: the Granite
// speech encoder (16 blocks of width 1024, 8 heads of 128, feed-forward
// 4096, convolution inner width 2048 and kernel 15, attention blocks of 200
// frames, 80 mel bands stacked by two) with a middle CTC head of 348
// classes, a BPE head of 4096 classes over windows of 4 frames and 4
// captured layers; a projector of 2 blocks of width 1024 (16 heads,
// feed-forward 4096) over windows of 15 frames giving 3 embeddings each; a
// text model of 4 blocks of width 2048 (16 query and 4 key-value heads of
// 128, inner 8192) over a vocabulary of 4096 tokens. Q8_0 matrices, F16
// convolution kernels; the random file is generated once into the cache
// folder.
//
// For 10 s of audio (500 stacked frames) and a hypothesis of 40 tokens on
// 2 and 8 threads it prints each graph's time beside ggml's bare matrix
// products of its shapes measured in the same run (target: 0.6 of the bare
// rate).
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/granite_nar_fixture.h"
#include "arch/granite_nar/granite_nar_model.h"
#include "arch/granite_nar/granite_nar_passes.h"
#include "arch/granite_nar/granite_nar_text_graph.h"
#include "auralis.h"
#include "bench_common.h"

namespace {

// Times the encoder, projector and text graphs of one randomly weighted model and sets each
// against the bare matrix products of the same shapes. main loads the generated model, fixes the
// frames, features and token slots once, and for each thread count first times the graphs in a
// session, then reports. The session carries each graph's result to the next, so a pass runs
// encode, project and refine in that order. The product lists read the model's own weights, so the
// model stays loaded until the last report.
constexpr double kClipSeconds = 10.0;
constexpr double kTarget = 0.6;
constexpr int32_t kHypothesisTokens = 40;

using auralis::granite_nar::GraniteNarModel;
using auralis::granite_nar::GraniteNarSession;

// Inner widths come in two forms here: ff_mult and proj_mlp are factors of their hidden width (4 *
// 1024 = 4096), while dec_inner is the width itself.
granite_nar_fixture::Options bench_geometry() {
    granite_nar_fixture::Options o;
    granite_nar_fixture::Geometry& g = o.g;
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
    g.bpe_classes = 4096;
    g.pool_window = 4;
    g.layer_indices = {4, 8, 12, -1};
    g.proj_hidden = 1024;
    g.proj_heads = 16;
    g.proj_mlp = 4;
    g.proj_layers = 2;
    g.block = 15;
    g.downsample = 5;
    g.dec_hidden = 2048;
    g.dec_heads = 16;
    g.dec_kv_heads = 4;
    g.dec_head_dim = 128;
    g.dec_inner = 8192;
    g.dec_layers = 4;
    g.n_fft = 512;
    g.win = 400;
    o.extra_tokens = 4096 - 279;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.kernel_type = GGML_TYPE_F16;
    return o;
}

std::string model_path() {
    // The name holds none of the geometry's numbers and the file is generated once, so a change in
    // bench_geometry takes effect only with a new name or after the cached file is deleted.
    const std::string name = "granite-nar-bench-geometry-q8_0.gguf";
    return bench::cached_file(name, [&](const std::string& path) {
        std::printf("generating %s (once)...\n", name.c_str());
        std::fflush(stdout);
        granite_nar_fixture::make_file(bench_geometry()).write(path);
    });
}

// Seconds for each graph. The huge start value lets the first counted pass win the minimum; it
// stays when no session opens or no counted pass completes, and the reported rate is then close to
// zero.
struct GraphTimes {
    double encoder = 1e30, projector = 1e30, text = 1e30;
};

// The fastest of three passes of each graph after a warm-up.
GraphTimes time_graphs(auralis_model* model, int32_t threads, const std::vector<float>& features, int32_t frames,
                       const std::vector<int32_t>& slots) {
    GraphTimes best;
    auralis_session* made = bench::open_session(model, threads);
    if (made == nullptr) return best;
    auto& session = *static_cast<GraniteNarSession*>(made);
    const auto& m = *static_cast<const GraniteNarModel*>(model);
    // The encoder writes its own hypothesis here, but it is not passed on: the text pass gets the
    // caller's slots, so its length matches the products it is compared with, whatever the random
    // weights decode to.
    std::vector<int32_t> hypothesis, tokens;
    for (int pass = 0; pass < 4; ++pass) {
        // Set again before each pass so that all passes start from the same input, whatever the
        // previous one left in the session.
        session.features = features;
        session.stacked_frames = frames;
        if (auralis::granite_nar::granite_nar_encode(session, m, hypothesis) != AURALIS_STATUS_OK) break;
        // The projector is timed by the wall clock around its call, while the encoder and text
        // times are read from the session's microsecond counters.
        const double start = bench::now_seconds();
        if (auralis::granite_nar::granite_nar_project(session, m) != AURALIS_STATUS_OK) break;
        const double projector = bench::now_seconds() - start;
        if (auralis::granite_nar::granite_nar_refine(session, m, slots, tokens) != AURALIS_STATUS_OK) break;
        if (pass == 0) continue;
        best.encoder = std::min(best.encoder, double(session.encode_us) / 1e6);
        best.projector = std::min(best.projector, projector);
        best.text = std::min(best.text, double(session.decode_us) / 1e6);
    }
    auralis_session_free(made);
    return best;
}

void add_encoder_products(bench::EncoderProducts& p, const GraniteNarModel& m, int64_t frames) {
    const auralis::granite_nar::GraniteNarHparams& hp = m.hparams;
    // Rounded up to whole attention blocks: 500 frames with a context of 200 give (500 + 199) /
    // 200 = 3 blocks.
    const int64_t c = hp.context_size, blocks = (frames + c - 1) / c;
    const int64_t windows = (frames + hp.bpe_pool_window - 1) / hp.bpe_pool_window;
    p.matrix(m.weights.input_linear_weight, frames);
    for (const auralis::GraniteBlockWeights& w : m.weights.encoder_blocks) {
        for (ggml_tensor* matrix : {w.ff1_up_weight, w.ff1_down_weight, w.conv_pointwise1_weight,
                                    w.conv_pointwise2_weight, w.ff2_up_weight, w.ff2_down_weight}) {
            p.matrix(matrix, frames);
        }
        // The attention projections run over the padded length, 3 * 200 = 600 columns, where the
        // feed-forward and convolution matrices see the 500 real frames.
        for (ggml_tensor* matrix : {w.attn_q_weight, w.attn_kv_weight, w.attn_out_weight}) p.matrix(matrix, blocks * c);
        // Frames attend only within their block, so the scores are counted as 3 products of 200 by
        // 200 per layer, not as one of 600 by 600.
        for (int64_t b = 0; b < blocks; ++b) p.attention(hp.enc_n_heads, hp.enc_head_dim, c);
    }
    p.matrix(m.weights.ctc_proj_weight, frames);
    p.matrix(m.weights.ctc_bypass_weight, frames);
    // The BPE head works on pooled windows of 4 frames, so it gets 125 columns for 500 frames.
    p.matrix(m.weights.ctc_bpe_weight, windows);
}

void add_projector_products(bench::EncoderProducts& p, const GraniteNarModel& m, int64_t frames) {
    const auralis::granite_nar::GraniteNarHparams& hp = m.hparams;
    // The last window counts as full: 500 frames in windows of 15 make 34, and with 3 queries each
    // that is 102 query columns.
    const int64_t windows = (frames + hp.prj_block_size - 1) / hp.prj_block_size;
    const int64_t queries = int64_t(hp.queries_per_window()) * windows;
    p.matrix(m.weights.layer_projector_weight, frames);
    for (const auralis::granite_nar::GraniteNarProjectorBlock& b : m.weights.projector_blocks) {
        for (ggml_tensor* matrix : {b.q_weight, b.o_weight, b.fc1_weight, b.fc2_weight}) p.matrix(matrix, queries);
        // Keys and values come from the frames, padding included (34 * 15 = 510 columns), while
        // the other matrices of the block run once per query.
        for (ggml_tensor* matrix : {b.k_weight, b.v_weight}) p.matrix(matrix, windows * hp.prj_block_size);
    }
    p.matrix(m.weights.out_linear_weight, queries);
}

// `tokens` is the whole sequence, audio embeddings plus slots, computed in one pass without a
// cache, so attention is counted as tokens by tokens.
void add_text_products(bench::EncoderProducts& p, const GraniteNarModel& m, int64_t tokens, int64_t slots) {
    const auralis::granite_nar::GraniteNarHparams& hp = m.hparams;
    for (const auralis::granite_nar::GraniteNarTextBlock& b : m.weights.text_blocks) {
        for (ggml_tensor* matrix :
             {b.q_weight, b.k_weight, b.v_weight, b.o_weight, b.gate_weight, b.up_weight, b.down_weight}) {
            p.matrix(matrix, tokens);
        }
        p.attention(hp.dec_n_heads, hp.dec_head_dim, tokens);
    }
    // The token embedding matrix serves as the output head, and only the slots need logits, not
    // the audio positions.
    p.matrix(m.weights.token_embd, slots);
}

// Both rates are in GFLOP/s over the same operation count, so their ratio is simply bare /
// seconds: the 0.6 target is met while the graph takes at most about 1.67 times its products. The
// products run on the thread count last set on `backend`.
void report(const std::string& label, double seconds, ggml_backend_t backend,
            const std::function<void(bench::EncoderProducts&)>& add) {
    double flops = 0.0;
    const double bare = bench::time_encoder_products(backend, add, flops);
    bench::report_against_products(label, seconds, flops / seconds / 1e9, flops / bare / 1e9, kTarget);
}

}  // namespace

int main() {
    const std::string path = model_path();
    std::printf("model: %s (%.0f MB)\n", path.c_str(), double(std::filesystem::file_size(path)) / 1048576.0);
    auralis_model* model = bench::load_on_cpu(path);
    if (model == nullptr) {
        std::fprintf(stderr, "granite_nar_bench: the model does not load\n");
        return 1;
    }
    const auto& m = *static_cast<const GraniteNarModel*>(model);
    const auralis::granite_nar::GraniteNarHparams& hp = m.hparams;
    // Ten seconds at 100 mel frames a second give 1000, stacked by two to 500. The leading double
    // keeps the divisions fractional until the final truncation.
    const int32_t frames = int32_t(kClipSeconds * hp.fe_sample_rate / hp.fe_hop_length / 2);
    const std::vector<float> features = bench::random_values(size_t(frames) * size_t(hp.enc_input_dim), 5, 1.0f);
    std::vector<int32_t> hypothesis, slots;
    // Spreads the ids over the vocabulary without repeats: the last is 39 * 97 = 3783, still below
    // 4096, and the modulo keeps ids valid for a smaller vocabulary.
    for (int32_t i = 0; i < kHypothesisTokens; ++i) hypothesis.push_back((i * 97) % hp.dec_vocab_size);
    auralis::granite_nar::granite_nar_draft_slots(hypothesis, hp.dec_eos_id, slots);
    // The embeddings the text model sees: the projector gives 3 * 34 = 102, but the last window is
    // partly padding, so the count is capped at 500 / 5 = 100.
    const int64_t n_audio =
        std::min<int64_t>(int64_t(hp.queries_per_window()) * ((frames + hp.prj_block_size - 1) / hp.prj_block_size),
                          frames / hp.prj_downsample_rate);
    const int64_t tokens = n_audio + int64_t(slots.size());
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (int32_t threads : {2, 8}) {
        const GraphTimes t = time_graphs(model, threads, features, frames, slots);
        // Must precede the reports, so that the bare products use as many threads as the session
        // just timed.
        ggml_backend_cpu_set_n_threads(backend, threads);
        const std::string label = "granite_nar q8_0 threads=" + std::to_string(threads);
        report(label + " encoder", t.encoder, backend,
               [&](bench::EncoderProducts& p) { add_encoder_products(p, m, frames); });
        report(label + " projector", t.projector, backend,
               [&](bench::EncoderProducts& p) { add_projector_products(p, m, frames); });
        report(label + " text pass", t.text, backend,
               [&](bench::EncoderProducts& p) { add_text_products(p, m, tokens, int64_t(slots.size())); });
    }
    ggml_backend_free(backend);
    auralis_model_free(model);
    return 0;
}
