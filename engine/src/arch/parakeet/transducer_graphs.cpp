/*
 * Runs a transducer's decoding steps on small ggml graphs that are built once and computed
 * repeatedly. The constructor builds the predictor and joint graphs, projects all encoder frames
 * in one product, and then measures which thread count suits the small steps. After that,
 * predict() advances from the committed state into a candidate state, joint() scores one projected
 * frame against that candidate, and commit() makes the candidate the new starting point. A
 * prediction that is not committed therefore leaves the decoding state as it was. The steps share
 * input tensors, host buffers and one backend, so calls on an object must not overlap.
 */
#include "arch/parakeet/transducer_graphs.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/decoding/greedy.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

constexpr const char* kTransducerLogPrefix = "parakeet decoder";

// Milliseconds since `start_us`.
double graph_elapsed_ms(int64_t start_us) { return double(ggml_time_us() - start_us) / 1000.0; }

// The context holds tensor and graph records but no data (no_alloc), so `tensors` must cover every
// tensor made in it, including views and intermediate results.
ggml_context* graph_context(size_t tensors) {
    ggml_init_params params{tensors * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    return ggml_init(params);
}

void dump_vector(const std::string& name, const float* values, int64_t count, const char* stage) {
    const int64_t dims[1] = {count};
    dump_host_f32(name.c_str(), values, count, dims, 1, stage);
}

// The four gates lie one after another in a single vector of 4 * hidden floats. With hidden = 640,
// gate 2 starts at float 1280.
ggml_tensor* gate(ggml_context* ctx, ggml_tensor* gates, int32_t hidden, int index) {
    return ggml_view_1d(ctx, gates, hidden, size_t(index) * size_t(hidden) * sizeof(float));
}

}  // namespace

void reset_predictor_state(PredictorState& state, size_t layers, int32_t hidden) {
    state.h.assign(layers, std::vector<float>(size_t(hidden), 0.0f));
    state.c.assign(layers, std::vector<float>(size_t(hidden), 0.0f));
}

bool predictor_state_fits(const PredictorState& state, size_t layers, int32_t hidden) {
    if (state.h.size() != layers || state.c.size() != layers) return false;
    for (size_t l = 0; l < layers; ++l) {
        if (state.h[l].size() != size_t(hidden) || state.c[l].size() != size_t(hidden)) return false;
    }
    return true;
}

// Order matters: the timing needs the zero vector, both graphs and the projected frames. After any
// failure ready_ stays false, and the destructor still releases whatever was made.
TransducerGraphs::TransducerGraphs(const ParakeetDecoder& decoder, const float* frames, int32_t t_enc,
                                   int32_t n_threads)
    : decoder_(decoder), joint_hidden_(decoder.joint.hidden) {
    const size_t layers = decoder.predictor.layers.size();
    reset_predictor_state(committed_, layers, decoder.predictor.hidden);
    reset_predictor_state(candidate_, layers, decoder.predictor.hidden);
    // Stands in for the embedding of an out-of-range token and for the inputs while timing. The
    // joint's predictor input is filled from it too, so pred_hidden must not exceed the
    // predictor's hidden size.
    zeros_.assign(size_t(decoder.predictor.hidden), 0.0f);
    backend_ = cpu_backend_init(kTransducerLogPrefix);
    if (backend_ == nullptr || !build_predictor() || !build_joint()) {
        engine_log(kLogError, "parakeet decoder: ggml decode graph build failed");
        return;
    }
    // The projection of all frames is one large product: every thread helps.
    const int32_t threads = std::max(n_threads, 1);
    use_threads(threads);
    if (!project(frames, t_enc)) return;
    // The callback switches the backend to each count it measures, so the chosen count has to be
    // set again afterwards.
    const int32_t step_threads = decoder.step_threads.count_for(
        threads, [this](int32_t n) { return time_step(n); }, kTransducerLogPrefix);
    use_threads(step_threads);
    ready_ = true;
}

// Tensors' buffers go before the contexts that describe them, and the backend goes before the
// thread pool it still points to.
TransducerGraphs::~TransducerGraphs() {
    guarded_buffer_free(joint_buffer_);
    guarded_buffer_free(pred_buffer_);
    if (joint_ctx_ != nullptr) ggml_free(joint_ctx_);
    if (pred_ctx_ != nullptr) ggml_free(pred_ctx_);
    guarded_backend_free(backend_);
    free_threadpool();
}

void TransducerGraphs::free_threadpool() {
    if (threadpool_ != nullptr && threadpool_free_ != nullptr) threadpool_free_(threadpool_);
    threadpool_ = nullptr;
}

// Backend functions are looked up by name in the registry, and a missing one is skipped. Without
// the pool functions the thread count alone is set.
void TransducerGraphs::use_threads(int32_t n_threads) {
    // threads_ starts at 0 and the constructor asks for at least 1, so its first call gets past
    // this check.
    if (n_threads == threads_) return;
    threads_ = n_threads;
    ggml_backend_dev_t device = ggml_backend_get_device(backend_);
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (reg == nullptr) return;
    using SetThreads = void (*)(ggml_backend_t, int);
    using NewPool = ggml_threadpool* (*)(ggml_threadpool_params*);
    using SetPool = void (*)(ggml_backend_t, ggml_threadpool*);
    using FreePool = void (*)(ggml_threadpool*);
    if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))) {
        set(backend_, n_threads);
    }
    auto make_pool = reinterpret_cast<NewPool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    auto set_pool =
        reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    threadpool_free_ = reinterpret_cast<FreePool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    if (make_pool == nullptr || set_pool == nullptr || threadpool_free_ == nullptr) return;
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    ggml_threadpool* pool = make_pool(&params);
    // The new pool is attached before the old one is freed, so the backend is not left holding a
    // freed pool.
    set_pool(backend_, pool);
    free_threadpool();
    threadpool_ = pool;
}

// Takes the fastest of five rounds after one unmeasured warm-up, which leaves out rounds slowed by
// other work. Rounds of 9 (warm-up), 5, 4, 6, 4.5 and 5 ms return 0.004. The inputs written here
// do no harm later, as predict() and joint() set all of theirs before computing.
double TransducerGraphs::time_step(int32_t n_threads) {
    constexpr int kRounds = 5;
    use_threads(n_threads);
    ggml_backend_tensor_set(pred_x_, zeros_.data(), 0, ggml_nbytes(pred_x_));
    for (size_t l = 0; l < h_in_.size(); ++l) {
        ggml_backend_tensor_set(h_in_[l], zeros_.data(), 0, ggml_nbytes(h_in_[l]));
        ggml_backend_tensor_set(c_in_[l], zeros_.data(), 0, ggml_nbytes(c_in_[l]));
    }
    ggml_backend_tensor_set(joint_g_, zeros_.data(), 0, ggml_nbytes(joint_g_));
    ggml_backend_tensor_set(joint_e_, projected(0), 0, ggml_nbytes(joint_e_));
    double best = -1.0;
    for (int round = 0; round <= kRounds; ++round) {  // round 0 warms up
        const int64_t start = ggml_time_us();
        if (ggml_backend_graph_compute(backend_, pred_graph_) != GGML_STATUS_SUCCESS ||
            ggml_backend_graph_compute(backend_, joint_graph_) != GGML_STATUS_SUCCESS) {
            return -1.0;
        }
        const double seconds = double(ggml_time_us() - start) * 1e-6;
        if (round > 0 && (best < 0.0 || seconds < best)) best = seconds;
    }
    return best;
}

bool TransducerGraphs::build_predictor() {
    const PredictorWeights& p = decoder_.predictor;
    const int32_t hidden = p.hidden;
    const size_t layers = p.layers.size();
    // One layer makes 19 tensors: two state inputs, four for the gate sum, eight for the gate
    // views and their activations, and five for the new c and h. The 24 leaves some room and has
    // to grow if a layer gains more operations; the extra 1 is pred_x_.
    pred_ctx_ = graph_context(1 + layers * 24);
    if (pred_ctx_ == nullptr) return false;
    ggml_context* ctx = pred_ctx_;
    pred_x_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    ggml_set_input(pred_x_);
    pred_graph_ = ggml_new_graph(ctx);
    ggml_tensor* input = pred_x_;
    for (size_t l = 0; l < layers; ++l) {
        const PredictorLayer& layer = p.layers[l];
        ggml_tensor* h_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
        ggml_tensor* c_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
        ggml_set_input(h_in);
        ggml_set_input(c_in);
        // One LSTM step: all gates come from a single sum of the input product, the recurrent
        // product and the bias.
        ggml_tensor* gates = ggml_add(
            ctx, ggml_add(ctx, ggml_mul_mat(ctx, layer.wx, input), ggml_mul_mat(ctx, layer.wh, h_in)), layer.bias);
        // The weights must be stacked in this order: input gate, forget gate, cell candidate,
        // output gate. Another order would still have valid shapes but give wrong states.
        ggml_tensor* i = ggml_sigmoid(ctx, gate(ctx, gates, hidden, 0));
        ggml_tensor* f = ggml_sigmoid(ctx, gate(ctx, gates, hidden, 1));
        ggml_tensor* g = ggml_tanh(ctx, gate(ctx, gates, hidden, 2));
        ggml_tensor* o = ggml_sigmoid(ctx, gate(ctx, gates, hidden, 3));
        ggml_tensor* c_out = ggml_add(ctx, ggml_mul(ctx, f, c_in), ggml_mul(ctx, i, g));
        ggml_tensor* h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        ggml_build_forward_expand(pred_graph_, h_out);
        ggml_build_forward_expand(pred_graph_, c_out);
        h_in_.push_back(h_in);
        c_in_.push_back(c_in);
        h_out_.push_back(h_out);
        c_out_.push_back(c_out);
        // The next layer reads this layer's new h, not its previous one.
        input = h_out;
    }
    // Has to follow the last tensor creation, since it gives memory to the tensors the context
    // holds at that moment. The tensors keep their places, so the graph can be computed again
    // after just setting new inputs.
    pred_buffer_ = ggml_backend_alloc_ctx_tensors(ctx, backend_);
    return pred_buffer_ != nullptr;
}

// The encoder's share arrives already projected through joint_e_, so a step computes just the
// predictor projection, the sum, the activation and the output layer.
bool TransducerGraphs::build_joint() {
    const JointWeights& j = decoder_.joint;
    joint_ctx_ = graph_context(16);
    if (joint_ctx_ == nullptr) return false;
    ggml_context* ctx = joint_ctx_;
    joint_g_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j.pred_hidden);
    joint_e_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j.hidden);
    ggml_set_input(joint_g_);
    ggml_set_input(joint_e_);
    ggml_tensor* z = ggml_add(ctx, joint_e_, ggml_add(ctx, ggml_mul_mat(ctx, j.w_pred, joint_g_), j.b_pred));
    // Any name other than relu or sigmoid ends up as tanh, without a message.
    ggml_tensor* a = j.activation == "relu"      ? ggml_relu(ctx, z)
                     : j.activation == "sigmoid" ? ggml_sigmoid(ctx, z)
                                                 : ggml_tanh(ctx, z);
    joint_logits_ = ggml_add(ctx, ggml_mul_mat(ctx, j.w_out, a), j.b_out);
    ggml_set_output(joint_logits_);
    joint_graph_ = ggml_new_graph(ctx);
    ggml_build_forward_expand(joint_graph_, joint_logits_);
    joint_buffer_ = ggml_backend_alloc_ctx_tensors(ctx, backend_);
    // joint() copies the whole logits tensor into this vector, so j.outputs must equal the number
    // of rows w_out produces.
    logits_.resize(size_t(j.outputs));
    return joint_buffer_ != nullptr;
}

// Uses its own context and buffer, which are released on success and failure alike because errors
// are carried in `ok` instead of returning early.
bool TransducerGraphs::project(const float* frames, int32_t t_enc) {
    const int64_t start = ggml_time_us();
    const JointWeights& j = decoder_.joint;
    ggml_context* ctx = graph_context(8);
    bool ok = ctx != nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    if (ok) {
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, j.d_enc, t_enc);
        ggml_set_input(x);
        ggml_tensor* e = ggml_add(ctx, ggml_mul_mat(ctx, j.w_enc, x), j.b_enc);
        ggml_set_output(e);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, e);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend_);
        ok = buffer != nullptr;
        if (ok) {
            ggml_backend_tensor_set(x, frames, 0, ggml_nbytes(x));
            ok = ggml_backend_graph_compute(backend_, graph) == GGML_STATUS_SUCCESS;
        }
        if (ok) {
            // The result is laid out frame by frame, which projected() relies on: with 640 values
            // per frame, frame 3 starts at float 1920.
            projected_.resize(size_t(t_enc) * size_t(j.hidden));
            ggml_backend_tensor_get(e, projected_.data(), 0, ggml_nbytes(e));
        }
    }
    guarded_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    if (!ok) engine_log(kLogError, "parakeet decoder: enc_proj graph failed");
    projection_ms += graph_elapsed_ms(start);
    return ok;
}

// Reads committed_ and writes candidate_, so calling it again without commit() starts from the
// same state. If the compute fails, both are left untouched.
bool TransducerGraphs::predict(int32_t last_token) {
    const int64_t start = ggml_time_us();
    const PredictorWeights& p = decoder_.predictor;
    const size_t row = size_t(p.hidden);
    // An id outside 0 to vocab - 1, such as -1 before the first token, feeds zeros. Otherwise the
    // id picks its row of the embedding table: token 2 with hidden = 640 starts at float 1280.
    const float* x =
        last_token < 0 || last_token >= p.vocab ? zeros_.data() : p.embedding.data() + size_t(last_token) * row;
    ggml_backend_tensor_set(pred_x_, x, 0, row * sizeof(float));
    for (size_t l = 0; l < h_in_.size(); ++l) {
        ggml_backend_tensor_set(h_in_[l], committed_.h[l].data(), 0, row * sizeof(float));
        ggml_backend_tensor_set(c_in_[l], committed_.c[l].data(), 0, row * sizeof(float));
    }
    const ggml_status status = ggml_backend_graph_compute(backend_, pred_graph_);
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "parakeet decoder: predictor compute failed (%d)", int(status));
        return false;
    }
    for (size_t l = 0; l < h_out_.size(); ++l) {
        ggml_backend_tensor_get(h_out_[l], candidate_.h[l].data(), 0, row * sizeof(float));
        ggml_backend_tensor_get(c_out_[l], candidate_.c[l].data(), 0, row * sizeof(float));
    }
    predictor_ms += graph_elapsed_ms(start);
    // The counter goes up on every successful prediction, whether dumping is on or not, so the
    // dump covers the first step or nothing.
    if (predictions_++ == 0 && dump_enabled()) {
        dump_vector("dec.embed.0", x, p.hidden, "decoder.embed");
        for (size_t l = 0; l < h_out_.size(); ++l) {
            dump_vector("dec.lstm." + std::to_string(l) + ".h.0", candidate_.h[l].data(), p.hidden, "decoder.lstm");
            dump_vector("dec.lstm." + std::to_string(l) + ".c.0", candidate_.c[l].data(), p.hidden, "decoder.lstm");
        }
    }
    return true;
}

// Works on the candidate state of the latest predict() and can be called for several frames after
// it. `t` is not checked and must be below the projected frame count. The returned pointer refers
// to a shared buffer that the next call overwrites; null means the compute failed.
const float* TransducerGraphs::joint(int32_t t) {
    const int64_t start = ggml_time_us();
    // The top layer's h is the predictor's output, so at least one layer is required. After
    // commit() the candidate holds the older state, so predict() must run before the next joint().
    ggml_backend_tensor_set(joint_g_, candidate_.h.back().data(), 0, ggml_nbytes(joint_g_));
    ggml_backend_tensor_set(joint_e_, projected(t), 0, ggml_nbytes(joint_e_));
    const ggml_status status = ggml_backend_graph_compute(backend_, joint_graph_);
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "parakeet decoder: joint compute failed (%d)", int(status));
        return nullptr;
    }
    ggml_backend_tensor_get(joint_logits_, logits_.data(), 0, ggml_nbytes(joint_logits_));
    joint_ms += graph_elapsed_ms(start);
    // The conversion happens in place, so with dumping on the caller receives log-probabilities
    // instead of raw logits.
    if (dump_enabled()) {
        // For the dumps: arg-maxima and confidences do not change.
        log_softmax_row(logits_.data(), static_cast<int32_t>(logits_.size()));
        if (joints_++ == 0) dump_vector("dec.joint.0", logits_.data(), int64_t(logits_.size()), "decoder.joint");
    }
    return logits_.data();
}

// Swapping avoids copying; the old state left in candidate_ is fully overwritten by the next
// successful predict(). Since the two change places, a state given to set_committed() must have
// the layer count and sizes that predictor_state_fits() checks.
void TransducerGraphs::commit() { std::swap(committed_, candidate_); }

}  // namespace auralis
