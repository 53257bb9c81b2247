/*
 * Times ggml graphs and whole engine runs, and prints the figures beside baselines and targets.
 * Most bare-product baselines are builders handed to time_graph, which creates a context without
 * tensor memory, lets the builder describe the nodes, allocates them, fills the inputs and then
 * computes. Weights that must exist before such a graph come from a TensorStore, whose tensors
 * have no data until allocate runs, so the order is add, allocate, build. Repeated timing goes
 * through best_of, except in time_runs, which must keep the stage times of its fastest run. A
 * graph that could not be built is reported as -1 seconds, so callers need to tell that from a
 * real time.
 */
#include "bench_common.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "cache_folder.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "runtime/compute_pass.h"
#include "runtime/session.h"

namespace bench {

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The first call is not timed, so work runs repeats + 1 times. The minimum is kept because other
// load on the machine can only lengthen a run. With repeats at 0 the result is infinity.
double best_of(int repeats, const std::function<void()>& work) {
    work();
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        const double start = now_seconds();
        work();
        best = std::min(best, now_seconds() - start);
    }
    return best;
}

Selection parse_selection(int argc, char** argv) {
    Selection s;
    // Arguments are read as flag and value pairs: an unknown flag is skipped together with its
    // value, and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--only") s.only = value;
        // The given number replaces the whole default list. atoi gives 0 for text that is not a
        // number, which the lower bound turns into one thread.
        if (flag == "--threads") s.threads = {std::max(1, std::atoi(value.c_str()))};
        if (flag == "--batch") s.batches = {std::max(1, std::atoi(value.c_str()))};
    }
    return s;
}

void report(const std::string& name, double value, const std::string& unit, double baseline) {
    if (baseline > 0.0) {
        std::printf("%-48s %12.4f %-8s ratio %.3f\n", name.c_str(), value, unit.c_str(), value / baseline);
    } else {
        std::printf("%-48s %12.4f %s\n", name.c_str(), value, unit.c_str());
    }
    // Output to a pipe or a file is block buffered, so without the flush a benchmark stopped early
    // would lose lines it had already measured.
    std::fflush(stdout);
}

void report_target(const std::string& name, double value, double limit, bool at_most) {
    const bool met = at_most ? value <= limit : value >= limit;
    std::printf("target %-41s %12.4f %s %.4f: %s\n", name.c_str(), value, at_most ? "<=" : ">=", limit,
                met ? "met" : "NOT met");
    std::fflush(stdout);
}

void report_against_products(const std::string& label, double seconds, double achieved, double baseline,
                             double target) {
    report(label + " time", seconds * 1e3, "ms");
    report(label + " matmul", baseline, "GFLOP/s");
    // The baseline goes in as the fourth argument here, so this line carries the ratio: 40
    // achieved against 50 prints 0.800, which meets a target of 0.75 below.
    report(label, achieved, "GFLOP/s", baseline);
    report_target(label + " vs matmul", achieved / baseline, target, false);
}

std::string cached_file(const std::string& name, const std::function<void(const std::string&)>& write) {
    const std::string path = cache_folder() + "/" + name;
    // An existing file is returned whatever it holds, so a change in what write produces needs a
    // new name or the old file removed.
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(cache_folder());
    const pid_t child = fork();
    if (child == 0) {
        write(path + ".part");
        // The final name appears only after write has returned, so a run cut short leaves a .part
        // file that the check above does not take for a finished one.
        std::filesystem::rename(path + ".part", path);
        // _exit skips the exit handlers and the stdio flush, so text the parent had buffered
        // before the fork is not printed a second time by the child.
        _exit(0);
    }
    int status = 0;
    // The parent blocks until the child ends, since its caller opens the file straight after.
    if (child > 0) waitpid(child, &status, 0);
    return path;
}

double peak_resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The offset 6 steps over "VmHWM:"; strtod then skips the blanks and stops at the unit.
        // The kernel gives kilobytes, so 2048 becomes 2 MB.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    // Reached only when the status file has no such line. Linux gives ru_maxrss in kilobytes too,
    // hence the same division.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Writing 5 makes Linux lower the VmHWM mark to the present resident size. The temporary stream
// closes at the end of the statement, which is what delivers the write.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

auralis_model* load_on_cpu(const std::string& path) {
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    if (auralis_model_load_file(path.c_str(), &params, &model) != AURALIS_STATUS_OK) return nullptr;
    return model;
}

auralis_session* open_session(auralis_model* model, int32_t threads) {
    auralis_session_params params;
    auralis_session_params_init(&params);
    params.n_threads = threads;
    auralis_session* session = nullptr;
    if (auralis_session_init(model, &params, &session) != AURALIS_STATUS_OK) return nullptr;
    return session;
}

RunTimes time_runs(auralis_session* session, const std::vector<float>& pcm, int repeats) {
    auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr);  // warm-up
    RunTimes best;
    best.seconds = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        const double start = now_seconds();
        auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr);
        const double seconds = now_seconds() - start;
        // Stage times are taken from the fastest run as a whole, not as separate minima, so that
        // their shares of the run stay consistent: after runs of 2.0 s and 1.8 s all three figures
        // are the second run's.
        if (seconds >= best.seconds) continue;
        best = {seconds, double(session->frontend_us) / 1e6, double(session->encode_us) / 1e6};
    }
    return best;
}

void report_run(const std::string& label, const RunTimes& times, double flops, double products_seconds,
                double encoder_target, double frontend_share) {
    report(label + " run", times.seconds, "s");
    report(label + " front end", times.frontend_seconds * 1e3, "ms");
    // Both rates share the same operation count, so their ratio is products_seconds over
    // encode_seconds: 4e9 operations in 0.1 s against 0.08 s give 40 and 50 GFLOP/s, a ratio of
    // 0.8.
    report_against_products(label + " encoder", times.encode_seconds, flops / times.encode_seconds / 1e9,
                            flops / products_seconds / 1e9, encoder_target);
    report_target(label + " front-end share of the run", times.frontend_seconds / times.seconds, frontend_share, true);
}

std::string cache_folder() {
    // The fixture qualifier matters: without it the call would resolve to this very function and
    // recurse.
    const std::filesystem::path folder = fixture::cache_folder() / "bench";
    std::filesystem::create_directories(folder);
    return folder.string();
}

std::vector<float> random_values(size_t count, uint32_t seed, float scale, float offset) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(count);
    for (float& v : out) v = dist(rng) + offset;
    return out;
}

// The tensor must already have backend memory, and values must hold at least as many floats as it
// has elements, because neither is checked here.
void upload(ggml_tensor* t, const std::vector<float>& values) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_quantize_init(t->type);
    // Conversion works on rows of ne[0] values with all higher extents folded into the row count:
    // a [64, 32, 2] tensor is 64 rows of 64.
    ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nelements(t) / t->ne[0], t->ne[0], nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

TensorStore::TensorStore(size_t max_tensors) {
    // The last field turns off data allocation, so the context holds tensor headers only and has
    // room for max_tensors of them. Adding more would exhaust it.
    ctx_ = ggml_init({ggml_tensor_overhead() * max_tensors, nullptr, true});
}

TensorStore::~TensorStore() {
    // The buffer is still null when allocate never ran.
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
}

// Takes at most four extents, the size of ne. The tensor returned can be used to describe a graph
// but has no data yet.
ggml_tensor* TensorStore::add(ggml_type type, std::initializer_list<int64_t> extents, float scale, float offset) {
    int64_t ne[4] = {1, 1, 1, 1};
    int dims = 0;
    for (int64_t e : extents) ne[dims++] = e;
    ggml_tensor* t = ggml_new_tensor(ctx_, type, dims, ne);
    pending_.push_back({t, scale, offset});
    return t;
}

void TensorStore::allocate(ggml_backend_t backend) {
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
    uint32_t seed = 1;
    for (const Pending& p : pending_) {
        // The seed rises per tensor, starting at 2, so tensors of equal shape differ, and the same
        // order of add calls gives the same weights in each program run.
        upload(p.tensor, random_values(size_t(ggml_nelements(p.tensor)), ++seed, p.scale, p.offset));
    }
}

double time_graph(ggml_backend_t backend, const GraphBuild& build, size_t nodes) {
    // The budget covers nodes tensor headers and a graph of that capacity. Views and inputs use up
    // headers as well, so a builder has to count them.
    ggml_context* ctx =
        ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    std::vector<ggml_tensor*> inputs;
    ggml_tensor* out = build(ctx, inputs);
    double seconds = -1.0;
    if (out != nullptr) {
        ggml_build_forward_expand(graph, out);
        ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        // Gives memory to the inputs and results; tensors that already have data, such as stored
        // weights, keep it. An input that out does not depend on is left without memory, and the
        // upload below would fail on it.
        ggml_gallocr_alloc_graph(allocator, graph);
        uint32_t seed = 100;
        for (ggml_tensor* in : inputs) upload(in, random_values(size_t(ggml_nelements(in)), ++seed, 1.0f));
        seconds = best_of(3, [&] { ggml_backend_graph_compute(backend, graph); });
        ggml_gallocr_free(allocator);
    }
    ggml_free(ctx);
    return seconds;
}

ggml_tensor* depend_on_all(ggml_context* ctx, const std::vector<ggml_tensor*>& products) {
    ggml_tensor* sum = nullptr;
    for (ggml_tensor* y : products) {
        // A one-element view makes the sum independent of the products' shapes and its cost
        // negligible, while still forcing each product to be computed. An empty list leaves sum
        // null, which time_graph answers with -1.
        ggml_tensor* first = ggml_view_1d(ctx, y, 1, 0);
        sum = sum == nullptr ? first : ggml_add(ctx, sum, first);
    }
    return sum;
}

ggml_tensor* new_input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    // The flag makes the allocator place inputs at the start in memory that does not overlap, so
    // filling one cannot overwrite another.
    ggml_set_input(t);
    inputs.push_back(t);
    return t;
}

void EncoderProducts::matrix(ggml_tensor* weight, int64_t columns) {
    // A kernel [3, 80, 512] gives out = 512 and in = 122880 / 512 = 240. ggml_n_dims ignores
    // trailing extents of 1, so a weight with a single output would be split at an earlier extent.
    const int64_t out = weight->ne[ggml_n_dims(weight) - 1], in = ggml_nelements(weight) / out;
    ggml_tensor* product =
        ggml_mul_mat(ctx_, ggml_reshape_2d(ctx_, weight, in, out), new_input(ctx_, inputs_, in, columns));
    ggml_prec_set_acc(product, GGML_PREC_F32);
    products_.push_back(product);
    flops_ += 2.0 * double(columns) * double(in) * double(out);
}

// Heads sit in the third extent, over which ggml_mul_mat repeats the matrix product.
ggml_tensor* EncoderProducts::head_input(int64_t heads, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, ne0, ne1, heads);
    ggml_set_input(t);
    inputs_.push_back(t);
    return t;
}

void EncoderProducts::attention(int64_t heads, int64_t head_dim, int64_t frames) {
    products_.push_back(ggml_mul_mat(ctx_, head_input(heads, head_dim, frames), head_input(heads, head_dim, frames)));
    // The weights are a fresh random input, not the scores above, so the two products stay
    // independent and no softmax enters the timing.
    products_.push_back(ggml_mul_mat(ctx_, head_input(heads, frames, head_dim), head_input(heads, frames, frames)));
    // Each product costs 2 × frames² × heads × head_dim: 100 frames with 8 heads of 64 make
    // 20,480,000 operations for both.
    flops_ += 2.0 * 2.0 * double(frames) * double(frames) * double(heads * head_dim);
}

double time_encoder_products(ggml_backend_t backend, const std::function<void(EncoderProducts&)>& add, double& flops) {
    return time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        EncoderProducts products(ctx, inputs);
        add(products);
        // Set while the graph is being built, so the caller may read flops once
        // time_encoder_products has returned.
        flops = products.flops();
        return products.all();
    });
}

double time_products(ggml_backend_t backend, const std::vector<ggml_tensor*>& weights,
                     const std::vector<int64_t>& columns) {
    return time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        std::vector<ggml_tensor*> out;
        // columns needs an entry for each weight, and the weights must have been allocated
        // beforehand.
        for (size_t i = 0; i < weights.size(); ++i) {
            ggml_tensor* product = ggml_mul_mat(ctx, weights[i], new_input(ctx, inputs, weights[i]->ne[0], columns[i]));
            ggml_prec_set_acc(product, GGML_PREC_F32);
            out.push_back(product);
        }
        return depend_on_all(ctx, out);
    });
}

double matmul_seconds(ggml_type type, int64_t in, int64_t out, int64_t columns, int32_t threads) {
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, in, out);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, columns);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, w, x));
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // Zeros give both operands defined contents without generating or quantising any values.
    ggml_backend_buffer_clear(buffer, 0);
    const double seconds = best_of(5, [&] { ggml_backend_graph_compute(backend, graph); });
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
    return seconds;
}

double total_flops(const std::vector<Product>& products) {
    double flops = 0.0;
    for (const Product& p : products) flops += p.flops();
    return flops;
}

double products_seconds(const std::vector<Product>& products, int32_t threads) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    size_t tensors = 0;
    for (const Product& p : products) tensors += size_t(p.count);
    TensorStore weights(tensors + 1);
    std::vector<ggml_tensor*> w;
    for (const Product& p : products) {
        // Each repetition has its own weights, so later ones cannot profit from a matrix the
        // earlier ones left in the processor's cache.
        for (int64_t i = 0; i < p.count; ++i) w.push_back(weights.add(p.type, {p.in, p.out}, 0.05f, 0.0f));
    }
    weights.allocate(backend);
    // A product, its view and its sum in the dependency chain take three
    // nodes, the inputs one each.
    const size_t nodes = std::max<size_t>(8192, 3 * tensors + products.size() + 64);
    const double seconds = time_graph(
        backend,
        [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
            std::vector<ggml_tensor*> outs;
            // k runs through w across all products, so these loops must visit them in the same
            // order as the loops that filled it.
            size_t k = 0;
            for (const Product& p : products) {
                ggml_tensor* x = new_input(ctx, inputs, p.in, p.columns);
                for (int64_t i = 0; i < p.count; ++i) outs.push_back(ggml_mul_mat(ctx, w[k++], x));
            }
            return depend_on_all(ctx, outs);
        },
        nodes);
    ggml_backend_free(backend);
    return seconds;
}

std::vector<Product> lm_decoder_products(const LmShape& s, int64_t T, int64_t n_kv, int64_t B) {
    const int64_t h = s.hidden, q_width = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
    const ggml_type m = s.matrix_type;
    // Projections of equal shape are merged by doubling the count. The weighted sum swaps the in
    // and out of the scores, which leaves the operation count unchanged, so it is entered as a
    // second copy of them. With 16 heads and 24 layers that row counts 768 products.
    return {
        {m, h, q_width, T * B, 2 * s.layers},
        {m, h, kv, T * B, 2 * s.layers},
        {m, h, 2 * s.ffn, T * B, s.layers},
        {m, s.ffn, h, T * B, s.layers},
        {GGML_TYPE_F16, s.head_dim, n_kv, T * B, 2 * s.heads * s.layers},
        {m, h, s.vocab, B, 1},
    };
}

double time_steps(const StepTensors& t, int32_t B, int32_t n_kv, const std::function<void()>& compute) {
    // Each sequence writes the last row: with n_kv = 512, position and row are both 511. Repeats
    // overwrite that same row, so each does equal work.
    const std::vector<int32_t> ids(size_t(B), 7), positions(size_t(B), n_kv - 1);
    const std::vector<int64_t> rows(size_t(B), n_kv - 1);
    // The mask is added to the attention scores, so zero hides nothing.
    const std::vector<ggml_fp16_t> mask(size_t(B) * size_t(n_kv), ggml_fp32_to_fp16(0.0f));
    std::vector<int32_t> next(static_cast<size_t>(B));
    return best_of(5, [&] {
        // The uploads and the read of argmax are inside the timed work, so a step includes its
        // transfers. Sizes come from the tensors, which therefore must match B and n_kv.
        ggml_backend_tensor_set(t.ids, ids.data(), 0, ggml_nbytes(t.ids));
        ggml_backend_tensor_set(t.positions, positions.data(), 0, ggml_nbytes(t.positions));
        ggml_backend_tensor_set(t.rows, rows.data(), 0, ggml_nbytes(t.rows));
        ggml_backend_tensor_set(t.mask, mask.data(), 0, ggml_nbytes(t.mask));
        compute();
        ggml_backend_tensor_get(t.argmax, next.data(), 0, ggml_nbytes(t.argmax));
    });
}

namespace {

// Sizes in bytes of the compute contexts: 64 << 20 is 67,108,864, twice what a step gets.
constexpr size_t kBatchedPrefillContextBytes = size_t{64} << 20;
constexpr size_t kBatchedStepContextBytes = size_t{32} << 20;
constexpr int32_t kBatchedGraphNodes = 16384;

// A null graph is turned down before it can reach the allocator.
bool allocate_on_session(const LmBatchRig& rig, ggml_cgraph* graph) {
    return graph != nullptr && auralis::allocate_graph(&rig.session, rig.backends, kBatchedGraphNodes, graph, "bench",
                                                       "bench") == AURALIS_STATUS_OK;
}

}  // namespace

double time_batched_prefill(const LmBatchRig& rig, const auralis::LmKvCache& kv, const auralis::BatchedPrompts& prompts,
                            int32_t T_audio) {
    bool built = true;
    const double seconds = best_of(2, [&] {
        // Context, graph, allocation and upload are all redone in each repeat, so the time covers
        // them along with the computation.
        auralis::new_compute_ctx(&rig.session, kBatchedPrefillContextBytes);
        const auralis::LmBatchedPrefillGraph g =
            rig.build.prefill(rig.session.compute_ctx, kv, prompts.T, T_audio, prompts.B);
        // Once false, built stays false, so later repeats stop here and their meaninglessly short
        // times are replaced by -1.
        built = built && allocate_on_session(rig, g.graph);
        if (!built) return;
        auralis::upload_lm_batched_prompts(g, prompts);
        auralis::compute_graph(&rig.session, g.graph, "bench", "batched prefill", nullptr);
    });
    return built ? seconds : -1.0;
}

double time_batched_step(const LmBatchRig& rig, const auralis::LmKvCache& kv, int32_t n_kv, int32_t S) {
    auralis::new_compute_ctx(&rig.session, kBatchedStepContextBytes);
    // Unlike the prefill, the graph is built and allocated once, outside the timing; repeats only
    // upload, compute and read back.
    const auralis::LmBatchedStepGraph g = rig.build.step(rig.session.compute_ctx, kv, n_kv, S);
    if (!allocate_on_session(rig, g.graph)) return -1.0;
    return time_steps({g.ids, g.positions, g.kv_rows, g.mask, g.argmax}, S, n_kv,
                      [&] { auralis::compute_graph(&rig.session, g.graph, "bench", "batched step", nullptr); });
}

std::vector<float> speech_like_clip(double seconds) {
    // The product is truncated to whole samples: 1.5 s gives 24000.
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The second factor moves between 0.2 and 1.0, so the peak level swings between 0.02 and
        // 0.1.
        pcm[i] = float(0.1 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return pcm;
}

}  // namespace bench
