// The Silero VAD at its shipped size on 60 s of audio fed in blocks of 256
// frames, on 1 and 2 threads: time per frame, the real-time factor, the
// encoder graph's rate against ggml's bare matrix products of the same
// shapes measured in the same run, and the host LSTM's share of the time.
// Targets: the graph at least 0.6 of the bare rate; a real-time factor of at
// most 0.005 on one thread.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/tests/silero_vad_fixture.h"
#include "bench_common.h"
#include "runtime/model.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace {

constexpr int64_t kFrame = 512, kBlock = 256, kFrames = 60 * 16000 / kFrame;

struct Shape {
    int64_t in, out;
};

// The block graph's products: the padded STFT basis over 4 windows a
// frame, the four layer matrices and the LSTM input projection.
const Shape kProducts[] = {{256, 2 * 136}, {4 * 136, 4 * 128}, {4 * 128, 2 * 64}, {2 * 64, 64}, {64, 128}, {128, 512}};
const int64_t kColumns[] = {4 * kBlock, kBlock, kBlock, kBlock, kBlock, kBlock};

double block_flops() {
    double flops = 0;
    for (size_t i = 0; i < std::size(kProducts); ++i) {
        flops += 2.0 * double(kProducts[i].in * kProducts[i].out) * double(kColumns[i]);
    }
    return flops;
}

double bare_products_seconds(ggml_backend_t backend, const std::vector<ggml_tensor*>& weights) {
    return bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        std::vector<ggml_tensor*> outputs;
        for (size_t i = 0; i < std::size(kProducts); ++i) {
            outputs.push_back(
                ggml_mul_mat(ctx, weights[i], bench::new_input(ctx, inputs, kProducts[i].in, kColumns[i])));
        }
        return bench::depend_on_all(ctx, outputs);
    });
}

std::string write_model() {
    const std::string path = bench::cache_folder() + "/silero_vad_shipped.gguf";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(bench::cache_folder());
    const silero_fixture::Geometry& shipped = silero_fixture::kShipped;
    silero_fixture::gguf_spec(shipped, silero_fixture::random_weights(shipped)).write(path);
    return path;
}

}  // namespace

int main() {
    const std::string path = write_model();
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), nullptr, &model) != AURALIS_STATUS_OK) {
        std::fprintf(stderr, "silero_vad_bench: the model did not load\n");
        return 1;
    }
    const std::vector<float> pcm = bench::random_values(size_t(kFrames * kFrame), 5, 0.3f);
    std::vector<float> probs(static_cast<size_t>(kFrames));

    ggml_backend_t backend = ggml_backend_cpu_init();
    bench::TensorStore store(16);
    std::vector<ggml_tensor*> weights;
    for (const Shape& s : kProducts) weights.push_back(store.add(GGML_TYPE_F32, {s.in, s.out}, 0.05f, 0.0f));
    store.allocate(backend);

    const auralis_vad_ops& ops = *model->ops->vad_ops;
    for (int threads : {1, 2}) {
        auralis::RoleSessionOptions options;
        options.n_threads = threads;
        auralis_vad_session* session = nullptr;
        auralis::open_role_session(model, options, &session);
        double encode = 0, decode = 0;
        const double seconds = bench::best_of(3, [&] {
            ops.reset_state(session);
            session->encode_us = session->decode_us = 0;
            for (int64_t off = 0; off < kFrames; off += kBlock) {
                const int64_t n = std::min(kBlock, kFrames - off);
                ops.process(session, pcm.data() + off * kFrame, n, probs.data() + off);
            }
            encode = double(session->encode_us) * 1e-6;
            decode = double(session->decode_us) * 1e-6;
        });
        auralis::free_role_session(session);

        ggml_backend_cpu_set_n_threads(backend, threads);
        const double bare = bare_products_seconds(backend, weights);
        const std::string label = "threads=" + std::to_string(threads);
        bench::report("per frame " + label, seconds / double(kFrames) * 1e6, "us");
        bench::report("real-time factor " + label, seconds / 60.0, "x");
        bench::report("LSTM share " + label, decode / (encode + decode), "of the time");
        const double full_blocks = double(kFrames) / double(kBlock);
        bench::report_against_products("block graph " + label, encode / full_blocks,
                                       block_flops() / (encode / full_blocks) / 1e9, block_flops() / bare / 1e9, 0.6);
        if (threads == 1) bench::report_target("real-time factor, 1 thread", seconds / 60.0, 0.005, true);
    }
    ggml_backend_free(backend);
    auralis_model_free(model);
    return 0;
}
