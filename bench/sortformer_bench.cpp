// Sortformer streaming diarization at the public 4-speaker geometry (encoder
// 17 blocks of width 512, 8 heads, feed-forward 2048, kernel 9, subsampling
// by 8 with 256 channels, 128 mels; transformer 18 blocks of width 192, 8
// heads, feed-forward 768; F16 matrices) with the "high_latency" values, on
// a 90 s clip at 2 and 8 threads: the real-time factor, the mean chunk time,
// a steady-state step's rate against ggml's bare matrix products of its
// shapes measured in the same run, the compression's share of the run and
// the peak resident memory of the diarizations. Targets: steps at least 0.5
// of the bare rate; compression under 2%; memory under 800 MB.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/sortformer_fixture.h"
#include "arch/sortformer/sortformer_session.h"
#include "base/threads.h"
#include "bench_common.h"
#include "blocks/sortformer/sortformer_compression.h"
#include "blocks/sortformer/sortformer_step_graph.h"
#include "runtime/role_sessions.h"

namespace {

// Both the generated model's geometry and the list of bare products read these constants, so
// changing one here moves the two together and the comparison keeps matching shapes.
constexpr int64_t kE = 512, kFf = 2048, kH = 192, kTf = 768, kS = 4, kLayers = 17, kTfLayers = 18;
constexpr int kSeconds = 90;

sortformer_fixture::Geometry public_geometry() {
    sortformer_fixture::Geometry g;
    g.layers = kLayers;
    g.d_model = kE;
    g.heads = 8;
    g.d_ff = kFf;
    g.kernel = 9;
    g.channels = 256;
    g.mels = 128;
    g.tf_layers = kTfLayers;
    g.tf_d_model = kH;
    g.tf_heads = 8;
    g.tf_d_ff = kTf;
    g.speakers = kS;
    // These lengths reappear as literals further down: 188 + 124 frames in compression_seconds(),
    // and 188 + 124 + 124 + 2, 126 and the chunk rounding in main(). A change here has to be
    // carried there too.
    g.chunk_len = 124;
    g.fifo_len = 124;
    g.spkcache_len = 188;
    g.update_period = 124;
    g.matrix_type = GGML_TYPE_F16;
    return g;
}

std::string write_model() {
    return bench::cached_file("sortformer_4spk.gguf", [](const std::string& path) {
        sortformer_fixture::make_model(public_geometry()).write(path);
    });
}

// The matrix products of one step over f frames of which a are the chunk's.
struct Product {
    int64_t in, out, columns;
};

// Lists the products that have a weight matrix on one side. The order has no effect on the total
// from flops(), but each entry becomes a separate weight in bare_seconds(). It holds 1 + 17 * 11 +
// 1 + 18 * 6 + 2 = 299 entries.
std::vector<Product> products(int64_t f, int64_t a) {
    // The input width is 256 channels times the 16 bands that 128 mels leave after subsampling by
    // 8, so 4096. It has a columns rather than f because cached frames are already held as
    // embeddings of width kE.
    std::vector<Product> p{{256 * 16, kE, a}};  // the chunk's subsampling projection
    for (int64_t l = 0; l < kLayers; ++l) {
        // The product with 2 * f - 1 columns covers the relative positions, whose offsets run from
        // -(f - 1) to f - 1; f = 438 gives 875 columns.
        for (const Product& q :
             {Product{kE, kFf, f}, Product{kFf, kE, f}, Product{kE, kE, f}, Product{kE, kE, f}, Product{kE, kE, f},
              Product{kE, kE, f}, Product{kE, kE, 2 * f - 1}, Product{kE, 2 * kE, f}, Product{kE, kE, f},
              Product{kE, kFf, f}, Product{kFf, kE, f}}) {
            p.push_back(q);
        }
    }
    p.push_back({kE, kH, f});
    for (int64_t l = 0; l < kTfLayers; ++l) {
        for (const Product& q : {Product{kH, kH, f}, Product{kH, kH, f}, Product{kH, kH, f}, Product{kH, kH, f},
                                 Product{kH, kTf, f}, Product{kTf, kH, f}}) {
            p.push_back(q);
        }
    }
    p.push_back({kH, kH, f});
    p.push_back({kH, kS, f});
    return p;
}

// Counts two operations per multiply-add: the first entry, 4096 by 512 over 126 columns, adds 2 *
// 2097152 * 126, about 0.53e9.
double flops(const std::vector<Product>& ps) {
    double total = 0;
    for (const Product& p : ps) total += 2.0 * double(p.in * p.out) * double(p.columns);
    return total;
}

// Gives each product its own F16 weight, matching the model's matrix type, so repeated shapes do
// not share one matrix already in the CPU cache. Entry i of weights pairs with entry i of columns,
// and the store has to live until the timing is over.
double bare_seconds(ggml_backend_t backend, const std::vector<Product>& ps) {
    bench::TensorStore store(ps.size() + 8);
    std::vector<ggml_tensor*> weights;
    std::vector<int64_t> columns;
    for (const Product& p : ps) {
        weights.push_back(store.add(GGML_TYPE_F16, {p.in, p.out}, 0.03f, 0.0f));
        columns.push_back(p.columns);
    }
    store.allocate(backend);
    return bench::time_products(backend, weights, columns);
}

// One step over a full cache, a full FIFO and a chunk with its context.
double steady_step_seconds(const auralis::SortformerModel& model, int64_t f, int threads) {
    const auralis::SortformerNet& net = model.net;
    // The last argument is no_alloc: the 32 MB hold only tensor and graph records, while the
    // tensor data comes from the scheduler's buffers.
    ggml_context* ctx = ggml_init({size_t(32) << 20, nullptr, true});
    const auralis::SortformerStepGraph g = auralis::sortformer_build_stream_graph(
        ctx, net.hparams, net.encoder_hparams, net.encoder, net.head, model.backend_name.c_str(), f);
    // A copy, because the scheduler takes a pointer to non-const handles and the model is const
    // here.
    std::vector<ggml_backend_t> backends = model.devices.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 8192, false, true);
    // Has to come before the two uploads below, since the graph's inputs have no memory to write
    // to until the scheduler has allocated them.
    ggml_backend_sched_alloc_graph(sched, g.graph);
    auralis::default_thread_count(sched, threads);
    std::vector<float> table, inv_freq;
    // One row of width kE per relative offset, the same 2 * f - 1 count that products() uses for
    // the position projection.
    auralis::sortformer_rel_pos_table(table, inv_freq, 2 * f - 1, kE);
    bench::upload(g.concat_in, bench::random_values(size_t(kE * f), 5, 1.0f));
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    const double seconds = bench::best_of(2, [&] { ggml_backend_sched_graph_compute(sched, g.graph); });
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return seconds;
}

// One compression of a cache of 188 + 124 frames with random predictions.
double compression_seconds() {
    auralis::SortformerStreamConfig config;
    auralis::SortformerStreamState st;
    const int32_t d = 188 + 124;
    return bench::best_of(3, [&] {
        // The state is refilled on each pass because the compression works on it in place, and a
        // second pass would otherwise start from an already compressed cache. The refill is inside
        // the timed body, so the result is an upper bound on the compression's own cost.
        st.spkcache_frames = d;
        st.spkcache_embs = bench::random_values(size_t(d * kE), 3, 1.0f);
        st.spkcache_preds = bench::random_values(size_t(d * kS), 4, 0.5f, 0.5f);
        st.silence_mean.assign(size_t(kE), 0.0f);
        auralis::sortformer_compress_spkcache(&st, config, kS, kE);
    });
}

}  // namespace

int main() {
    const std::string path = write_model();
    auralis_model_params params;
    auralis_model_params_init(&params);
    // Pinned to the CPU so that the steps run on the same kind of backend as the bare products
    // they are compared with.
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "sortformer_bench: the model did not load\n");
        return 1;
    }
    const auto& sortformer = *static_cast<const auralis::SortformerModel*>(model);
    const std::vector<float> pcm = bench::random_values(size_t(kSeconds) * 16000, 7, 0.3f);
    auralis::SortformerDiarizeExt high;
    high.latency_preset = auralis::kSortformerPresetHighLatency;
    auralis::DiarizeParams diarize_params;
    // Only the address is stored, so high has to outlive both diarize calls.
    diarize_params.extension = &high;
    // Timed before the peak is reset, so its buffers do not count towards the diarizations'
    // memory.
    const double compress = compression_seconds();
    struct DiarizeRun {
        int threads;
        double total, stepping;
        int32_t compressions;
    };
    std::vector<DiarizeRun> runs;
    bench::reset_peak_memory();
    for (int threads : {2, 8}) {
        auralis::RoleSessionOptions options;
        options.n_threads = threads;
        auralis_diarize_session* session = nullptr;
        auralis::open_role_session(model, options, &session);
        auralis::DiarizeOutput out;
        const double start = bench::now_seconds();
        model->ops->diarize_ops->diarize(session, pcm.data(), int32_t(pcm.size()), &diarize_params, &out);
        const double total = bench::now_seconds() - start;
        const auto& stream = static_cast<auralis::SortformerSession*>(session)->stream;
        // Copies the figures out while the session exists: stream is a reference into it and would
        // dangle after the free below. The encode counter is in microseconds.
        runs.push_back({threads, total, double(session->encode_us) * 1e-6, stream.compress_count});
        auralis::free_role_session(session);
    }
    // Read before the comparison runs, which allocate graphs and a second set of weights. That is
    // why the loop above only collects figures and the reporting waits for a second loop.
    const double peak = bench::peak_resident_mb();

    // Both divisions round up: 1440000 samples give 9000 feature frames at a hop of 160, then 9007
    // / 8 = 1125 encoder frames, then 1248 / 124 = 10 chunks, the last one short.
    const int64_t encoder_frames = (int64_t(pcm.size()) / 160 + 7) / 8, chunks = (encoder_frames + 123) / 124;
    const int64_t steady = 188 + 124 + 124 + 2;  // cache, FIFO, chunk and its context
    ggml_backend_t backend = ggml_backend_cpu_init();
    for (const DiarizeRun& run : runs) {
        const std::string label = " threads=" + std::to_string(run.threads);
        bench::report("diarize 90 s" + label, run.total * 1e3, "ms");
        bench::report("real-time factor" + label, run.total / kSeconds, "");
        bench::report("mean chunk (subsampling and step)" + label, run.stepping / double(chunks) * 1e3, "ms");
        const double step = steady_step_seconds(sortformer, steady, run.threads);
        ggml_backend_cpu_set_n_threads(backend, run.threads);
        // The 126 columns are the chunk's 124 frames plus its 2 context frames, out of the 438 in
        // steady.
        const std::vector<Product> ps = products(steady, 126);
        const double bare = bare_seconds(backend, ps);
        // Both rates divide the same operation count, so their ratio is simply bare / step.
        bench::report_against_products("steady step" + label, step, flops(ps) / step / 1e9, flops(ps) / bare / 1e9,
                                       0.5);
        bench::report("compressions" + label, double(run.compressions), "");
        // Scales the cost of one separately timed compression by the number the run made, and
        // compares it with the stepping time, not the total.
        bench::report_target("compression share of the run" + label, compress * run.compressions / run.stepping, 0.02,
                             true);
    }
    ggml_backend_free(backend);
    // Comes after the reporting loop because sortformer refers to this model and the steady steps
    // use its weights and backends.
    auralis_model_free(model);
    bench::report("peak resident memory of the diarizations", peak, "MB");
    bench::report_target("peak resident memory (MB)", peak, 800.0, true);
    return 0;
}
