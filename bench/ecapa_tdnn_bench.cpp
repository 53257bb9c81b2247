// ECAPA-TDNN language identification at the public 107-language geometry
// (60 mels, channels 1024 and 3072, SE 128, attention 128, embedding 256,
// classifier 512, Q8_0 matrices): the load time and the Q8_0 widening's
// share of it, identify times for 10 s and 30 s clips on 2 and 8 threads,
// the graph's rate against ggml's bare matrix products of its shapes
// measured in the same run, and the peak resident memory. Targets: the
// graph at least 0.6 of the bare rate; the load under 0.5 s with the file in
// the page cache; the peak under 500 MB.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/ecapa_tdnn_fixture.h"
#include "arch/ecapa_tdnn/q8_widening.h"
#include "bench_common.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace {

// A hop of 160 samples makes 100 frames per second of the 16 kHz input, so clip lengths turn into
// frame counts through kHop.
constexpr int64_t kC = 1024, kM = 3072, kW = 128, kA = 128, kMels = 60, kHop = 160;

ecapa_fixture::Geometry public_geometry() {
    ecapa_fixture::Geometry g;
    g.mels = kMels;
    g.n_fft = 400;
    g.win = 400;
    g.hop = kHop;
    g.channels = kC;
    g.se = 128;
    g.attention = kA;
    g.embedding = 256;
    g.hidden = 512;
    // The fixture's own lists are dropped first, so the model ends up with exactly 107 codes and
    // names, and with no aliases.
    g.codes.clear();
    g.names.clear();
    g.aliases.clear();
    for (int i = 0; i < 107; ++i) {
        g.codes.push_back("l" + std::to_string(i));
        g.names.push_back("language " + std::to_string(i));
    }
    return g;
}

// A file already in the cache folder is reused on its path alone. After a change to the geometry
// or the options, delete it or change its name, or the old model is measured.
std::string write_model() {
    const std::string path = bench::cache_folder() + "/ecapa_tdnn_107.gguf";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(bench::cache_folder());
    ecapa_fixture::Options o;
    o.any_matrix = GGML_TYPE_Q8_0;
    ecapa_fixture::make_model(o, public_geometry()).file.write(path);
    return path;
}

struct Product {
    int64_t in, out, columns_per_frame;
};

// The graph's products for T frames: first layer, per block the two TDNN
// layers and 7 x 3 Res2 taps, the aggregation, the pooling's attention.
std::vector<Product> products() {
    // The first layer's kernel spans 5 frames of 60 mels, 300 inputs, rounded up to whole Q8_0
    // blocks of 32: (300 + 31) / 32 * 32 = 320.
    std::vector<Product> p = {{(kMels * 5 + 31) / 32 * 32, kC, 1}};
    for (int b = 0; b < 3; ++b) {
        p.push_back({kC, kC, 1});
        p.push_back({kC, kC, 1});
        for (int j = 0; j < 21; ++j) p.push_back({kW, kW, 1});
        // The aggregation reads the three blocks' outputs, 3 x 1024 channels, so it is counted as
        // one 1024 x 3072 product per block, the same work as a single 3072 x 3072 product.
        p.push_back({kC, kM, 1});
    }
    p.push_back({kM, kA, 1});
    p.push_back({kA, kM, 1});
    return p;
}

// Each weight costs one multiplication and one addition per frame: a 128 x 128 tap over 1001
// frames counts 2 * 16384 * 1001 = 32,800,768.
double flops(int64_t frames) {
    double total = 0;
    for (const Product& p : products()) total += 2.0 * double(p.in * p.out) * double(frames);
    return total;
}

// Weights are paired with products() by index, so they must have been created in that order;
// ggml_mul_mat needs the input's row length to equal the weight's.
double bare_seconds(ggml_backend_t backend, const std::vector<ggml_tensor*>& weights, int64_t frames) {
    const std::vector<Product> ps = products();
    return bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        std::vector<ggml_tensor*> out;
        for (size_t i = 0; i < ps.size(); ++i) {
            ggml_tensor* product = ggml_mul_mat(ctx, weights[i], bench::new_input(ctx, inputs, ps[i].in, frames));
            ggml_prec_set_acc(product, GGML_PREC_F32);
            out.push_back(product);
        }
        return bench::depend_on_all(ctx, out);
    });
}

// Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process, so memory freed earlier still counts.
double peak_resident_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
    const std::string path = write_model();
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) {  // warms the page cache
        std::fprintf(stderr, "ecapa_tdnn_bench: the model did not load\n");
        return 1;
    }
    auralis_model_free(model);
    // Each round frees the model it loaded, so two copies are never held at once, and the time
    // covers both calls.
    const double load = bench::best_of(3, [&] {
        auralis_model_load_file(path.c_str(), &params, &model);
        auralis_model_free(model);
    });
    // The widening alone: the same number of Q8_0 blocks as the file holds.
    int64_t q8_values = 0;
    // Only inputs of 1024 or more count, which leaves out the first layer and the 128-wide
    // products. The sum is 3 * (2 * 1024 * 1024 + 1024 * 3072) + 3072 * 128 = 16,121,856 values,
    // or 503,808 blocks.
    for (const Product& p : products()) q8_values += p.in % 32 == 0 && p.in >= 1024 ? p.in * p.out : 0;
    const std::vector<float> values = bench::random_values(size_t(q8_values), 3, 1.0f);
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, q8_values));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q8.data(), 0, 1, q8_values, nullptr);
    std::vector<ggml_fp16_t> half(static_cast<size_t>(q8_values));
    const int64_t blocks = q8_values / 32;
    const double widen = bench::best_of(3, [&] {
        // The blocks are widened in pieces the size of one 1024 x 3072 matrix, 98,304 blocks,
        // since the worker count is chosen per call. That gives five full pieces and a last one of
        // 12,288.
        const int64_t per_tensor = kC * kM / 32;
        for (int64_t first = 0; first < blocks; first += per_tensor) {
            const int64_t n = std::min(per_tensor, blocks - first);
            // A Q8_0 block takes 34 bytes, a 2-byte scale and 32 one-byte values, and widens to 32
            // half floats, so the two offsets advance at different strides.
            auralis::ecapa_tdnn::widen_q8_0(q8.data() + first * 34, n, auralis::ecapa_tdnn::q8_0_worker_count(n),
                                            half.data() + first * 32);
        }
    });
    bench::report("load", load * 1e3, "ms");
    bench::report("Q8_0 widening (about)", widen * 1e3, "ms", load * 1e3);
    bench::report_target("load with the file cached", load, 0.5, true);

    auralis_model_load_file(path.c_str(), &params, &model);
    ggml_backend_t backend = ggml_backend_cpu_init();
    bench::TensorStore store(128);
    std::vector<ggml_tensor*> weights;
    // F16 is the type the widening writes, so the bare products run on weights of that type.
    for (const Product& p : products()) weights.push_back(store.add(GGML_TYPE_F16, {p.in, p.out}, 0.03f, 0.0f));
    store.allocate(backend);
    const auralis_langid_ops& ops = *model->ops->langid_ops;
    for (int threads : {2, 8}) {
        for (int seconds : {10, 30}) {
            const std::vector<float> pcm = bench::random_values(size_t(seconds) * 16000, 7, 0.3f);
            auralis::RoleSessionOptions options;
            options.n_threads = threads;
            auralis_langid_session* session = nullptr;
            auralis::open_role_session(model, options, &session);
            std::vector<float> scores;
            double graph = 0;
            const double total = bench::best_of(2, [&] {
                ops.identify(session, pcm.data(), int32_t(pcm.size()), &scores);
                graph = double(session->encode_us) * 1e-6;
            });
            auralis::free_role_session(session);
            // One frame per hop plus one: 10 s gives 160000 / 160 + 1 = 1001 frames, 30 s gives
            // 3001.
            const int64_t frames = int64_t(seconds) * 16000 / kHop + 1;
            // The session got its thread count through its options; this separate backend needs
            // the same count for a fair comparison.
            ggml_backend_cpu_set_n_threads(backend, threads);
            const double bare = bare_seconds(backend, weights, frames);
            const std::string label = std::to_string(seconds) + " s threads=" + std::to_string(threads);
            bench::report("identify " + label, total * 1e3, "ms");
            // Both rates share one operation count, so their ratio is bare / graph: at 0.6 the
            // graph takes about 1.67 times as long as the bare products.
            bench::report_against_products("graph " + label, graph, flops(frames) / graph / 1e9,
                                           flops(frames) / bare / 1e9, 0.6);
        }
    }
    ggml_backend_free(backend);
    auralis_model_free(model);
    bench::report("peak resident memory", peak_resident_mb(), "MB");
    bench::report_target("peak resident memory (MB)", peak_resident_mb(), 500.0, true);
    return 0;
}
