// Voice-activity streams on the tiny Silero VAD: every frame against the
// double-precision reference, blocks of 256 frames, calls that continue one
// stream, aborts between blocks, a failed block that leaves the stream where
// it was, argument refusals and the exponential the decoder uses.
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/decoder/lstm_decoder.h"
#include "arch/silero_vad/silero_vad_session.h"
#include "log_capture.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"
#include "silero_vad_fixture.h"

namespace {

using silero_fixture::kTiny;
namespace vad = auralis::silero_vad;

constexpr double kTolerance = 1e-5;

struct Counter {
    int calls = 0;
    int stop_at = -1;  // the call (counted from 0) that answers true
};

bool count_and_stop(void* data) {
    auto* c = static_cast<Counter*>(data);
    return c->calls++ == c->stop_at;
}

class SileroVadRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fixture::temp_folder("silero_vad_run");
        const std::string path = folder_ + "/vad.gguf";
        silero_fixture::gguf_spec(kTiny, weights_).write(path);
        ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model_), AURALIS_STATUS_OK);
    }
    void TearDown() override {
        for (auralis_vad_session* s : sessions_) auralis::free_role_session(s);
        auralis_model_free(model_);
        std::filesystem::remove_all(folder_);
    }

    vad::Session* open(Counter* counter = nullptr) {
        auralis::RoleSessionOptions options{.n_threads = 2};
        if (counter != nullptr) options.abort_cb = count_and_stop, options.abort_user_data = counter;
        auralis_vad_session* session = nullptr;
        EXPECT_EQ(auralis::open_role_session(model_, options, &session), AURALIS_STATUS_OK);
        sessions_.push_back(session);
        return static_cast<vad::Session*>(session);
    }

    const auralis_vad_ops& ops() const { return *model_->ops->vad_ops; }

    auralis_status process(vad::Session* s, const std::vector<float>& pcm, size_t first, size_t n, float* probs) {
        return ops().process(s, pcm.data() + first * size_t(kTiny.frame), int64_t(n), probs);
    }

    silero_fixture::Weights weights_ = silero_fixture::random_weights(kTiny, 21);
    std::string folder_;
    auralis_model* model_ = nullptr;
    std::vector<auralis_vad_session*> sessions_;
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want, size_t first = 0) {
    for (size_t f = 0; f < want.size(); ++f) {
        ASSERT_NEAR(got[first + f], want[f], kTolerance) << "frame " << first + f;
    }
}

TEST_F(SileroVadRun, FramesMatchTheReferenceAcrossTwoBlocks) {
    const size_t frames = 300;  // a block of 256 and one of 44
    const std::vector<float> pcm = silero_fixture::test_pcm(frames * size_t(kTiny.frame));
    silero_fixture::Reference reference(kTiny, weights_);
    const std::vector<double> want = reference.frames(pcm.data(), frames);
    Counter counter;
    vad::Session* s = open(&counter);
    std::vector<float> probs(frames, -1.0f);
    ASSERT_EQ(process(s, pcm, 0, frames, probs.data()), AURALIS_STATUS_OK);
    expect_close(probs, want);
    EXPECT_EQ(counter.calls, 2);
    double spread = 0;
    for (float p : probs) spread = std::max(spread, std::fabs(double(p) - probs[0]));
    EXPECT_GT(spread, 1e-3) << "the fixture should move the probability";
}

// Calls of any size continue one stream; reset_state starts the next from
// zeros. A 1-frame call builds the graph for 4 frames and the next reuses it.
TEST_F(SileroVadRun, CallsContinueOneStream) {
    const size_t frames = 20;
    const std::vector<float> pcm = silero_fixture::test_pcm(frames * size_t(kTiny.frame), 9);
    silero_fixture::Reference reference(kTiny, weights_);
    const std::vector<double> want = reference.frames(pcm.data(), frames);
    vad::Session* s = open();
    std::vector<float> probs(frames, -1.0f);
    ASSERT_EQ(process(s, pcm, 0, 10, probs.data()), AURALIS_STATUS_OK);
    ASSERT_EQ(process(s, pcm, 10, 10, probs.data() + 10), AURALIS_STATUS_OK);
    expect_close(probs, want);

    ops().reset_state(s);
    std::vector<float> again(frames, -1.0f);
    ASSERT_EQ(process(s, pcm, 0, 1, again.data()), AURALIS_STATUS_OK);
    EXPECT_EQ(s->graph_frames, 4);
    const ggml_cgraph* graph = s->graph;
    ASSERT_EQ(process(s, pcm, 1, 1, again.data() + 1), AURALIS_STATUS_OK);
    EXPECT_EQ(s->graph, graph) << "a block of the same size reuses the graph";
    ASSERT_EQ(process(s, pcm, 2, 0, nullptr), AURALIS_STATUS_OK);
    ASSERT_EQ(process(s, pcm, 2, 18, again.data() + 2), AURALIS_STATUS_OK);
    expect_close(again, want);
}

TEST_F(SileroVadRun, AbortBetweenBlocks) {
    const size_t frames = 300;
    const std::vector<float> pcm = silero_fixture::test_pcm(frames * size_t(kTiny.frame));
    silero_fixture::Reference reference(kTiny, weights_);
    const std::vector<double> want = reference.frames(pcm.data(), 256);
    for (int stop_at : {0, 1}) {
        Counter counter{.stop_at = stop_at};
        vad::Session* s = open(&counter);
        std::vector<float> probs(frames, -1.0f);
        EXPECT_EQ(process(s, pcm, 0, frames, probs.data()), AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(s->aborted);
        if (stop_at == 0) {
            EXPECT_EQ(probs[0], -1.0f);
        } else {
            expect_close(probs, want);
            EXPECT_EQ(probs[256], -1.0f);
        }
    }
    // No frames: no abort check, nothing written.
    Counter counter{.stop_at = 0};
    vad::Session* s = open(&counter);
    EXPECT_EQ(process(s, pcm, 0, 0, nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(counter.calls, 0);
}

bool always(void*) { return true; }

// A block whose computation fails leaves the context, h and c as they were:
// the stream goes on as if the block had never been offered.
TEST_F(SileroVadRun, FailedBlockLeavesTheStreamWhereItWas) {
    const size_t frames = 12;
    const std::vector<float> pcm = silero_fixture::test_pcm(frames * size_t(kTiny.frame), 5);
    silero_fixture::Reference reference(kTiny, weights_);
    std::vector<double> want = reference.frames(pcm.data(), 6);
    const std::vector<double> rest = reference.frames(pcm.data() + 6 * size_t(kTiny.frame), 6);
    want.insert(want.end(), rest.begin(), rest.end());

    vad::Session* s = open();
    std::vector<float> probs(frames, -1.0f);
    ASSERT_EQ(process(s, pcm, 0, 6, probs.data()), AURALIS_STATUS_OK);
    // The session computes on a CPU backend of its own, made with its first
    // block.
    ASSERT_FALSE(s->compute_backends.list().empty());
    ggml_backend_t cpu = s->compute_backends.list().back();
    ggml_backend_cpu_set_abort_callback(cpu, always, nullptr);
    {
        log_capture::LogCapture log;
        std::vector<float> lost(6, -1.0f);
        EXPECT_EQ(process(s, pcm, 6, 6, lost.data()), AURALIS_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.has(auralis::kLogError, "silero_vad: graph compute failed"));
        EXPECT_EQ(lost[0], -1.0f);
    }
    ggml_backend_cpu_set_abort_callback(cpu, nullptr, nullptr);
    ASSERT_EQ(process(s, pcm, 6, 6, probs.data() + 6), AURALIS_STATUS_OK);
    expect_close(probs, want);
}

TEST_F(SileroVadRun, RefusesBadArguments) {
    const std::vector<float> pcm(size_t(kTiny.frame) * 2, 0.0f);
    std::vector<float> probs(2);
    vad::Session* s = open();
    const struct {
        const char* what;
        const float* pcm;
        int64_t n;
        float* probs;
    } cases[] = {
        {"negative count", pcm.data(), -1, probs.data()},
        {"null pcm", nullptr, 1, probs.data()},
        {"null probs", pcm.data(), 1, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ops().process(s, c.pcm, c.n, c.probs), AURALIS_STATUS_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(ops().process(nullptr, pcm.data(), 1, probs.data()), AURALIS_STATUS_INVALID_ARGUMENT);

    // Made by the table but never attached, or attached and never reset.
    std::unique_ptr<auralis_vad_session> bare(ops().create_session());
    EXPECT_EQ(ops().process(bare.get(), pcm.data(), 1, probs.data()), AURALIS_STATUS_INVALID_ARGUMENT);
    ops().reset_state(bare.get());  // without a model: nothing to size, nothing happens
    bare->model = model_;
    EXPECT_EQ(ops().process(bare.get(), pcm.data(), 1, probs.data()), AURALIS_STATUS_INVALID_ARGUMENT);
    ops().reset_state(bare.get());
    EXPECT_EQ(ops().process(bare.get(), pcm.data(), 1, probs.data()), AURALIS_STATUS_OK);
}

// The frame windows: context, the frame, the reflection about its last
// sample, then steps[0] windows hop apart; the context moves on.
TEST_F(SileroVadRun, FramesAreWindowedWithContextAndReflection) {
    vad::Session* s = open();
    const auto& h = static_cast<const vad::Model*>(model_)->hparams;
    std::vector<float> pcm(size_t(h.frame_samples));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = float(i + 1);
    s->context = {-4, -3, -2, -1};
    std::vector<float> windows(size_t(h.steps[0] * h.n_fft));
    vad::silero_vad_prepare_frames(s, &h, pcm.data(), 1, windows.data());
    std::vector<float> padded = {-4, -3, -2, -1};
    padded.insert(padded.end(), pcm.begin(), pcm.end());
    for (int j = 0; j < h.reflect_pad; ++j) padded.push_back(padded[padded.size() - 2 - 2 * size_t(j)]);
    ASSERT_EQ(padded.size(), 40u);
    EXPECT_EQ(std::vector<float>(padded.end() - 4, padded.end()), (std::vector<float>{31, 30, 29, 28}));
    for (int t = 0; t < h.steps[0]; ++t) {
        EXPECT_EQ(std::vector<float>(windows.begin() + t * h.n_fft, windows.begin() + (t + 1) * h.n_fft),
                  std::vector<float>(padded.begin() + t * h.hop_length, padded.begin() + t * h.hop_length + h.n_fft))
            << "window " << t;
    }
    EXPECT_EQ(s->context, (std::vector<float>{29, 30, 31, 32}));
}

TEST(SileroVadDecoder, FastExpMatchesExp) {
    double worst = 0;
    for (double x = -87.0; x <= 88.0; x += 0.00137) {
        const auto xf = static_cast<float>(x);
        const double want = std::exp(double(xf));
        worst = std::max(worst, std::fabs(vad::fast_expf(xf) - want) / want);
    }
    EXPECT_LT(worst, 3e-7);
    EXPECT_EQ(vad::fast_expf(-200.0f), vad::fast_expf(-87.0f));
    EXPECT_EQ(vad::fast_expf(200.0f), vad::fast_expf(88.0f));
    EXPECT_TRUE(std::isfinite(vad::fast_expf(200.0f)));
}

TEST(SileroVadDecoder, GateCountNotOfWholeTilesIsRefused) {
    std::vector<float> w_hh(4 * 4 * 4), head(4), gates_in(16);
    vad::LstmWeights weights{.hidden = 4, .w_hh_t = w_hh.data(), .head_w = head.data()};
    vad::LstmState state{std::vector<float>(4), std::vector<float>(4), std::vector<float>(16)};
    float prob = -1.0f;
    log_capture::LogCapture log;
    EXPECT_EQ(vad::lstm_decode(weights, gates_in.data(), 1, state, &prob), AURALIS_STATUS_BACKEND_ERROR);
    EXPECT_EQ(prob, -1.0f);
    EXPECT_TRUE(log.has(auralis::kLogError, "silero_vad:"));
}

}  // namespace
