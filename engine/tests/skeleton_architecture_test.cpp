// The architecture skeleton of engine/src/arch/README.md, built here as a
// tiny CTC architecture from nothing but the shared modules (front end,
// tensor binding, weight loading, compute pass, greedy decoding, result
// assembly): a model file of it loads through the public API, runs, and
// transcribes the token its head is made to force.
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/arch_table.h"
#include "auralis.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/decoding/greedy.h"
#include "blocks/frontend/mel_frontend.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "blocks/graph.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/model_defaults.h"
#include "runtime/model_file.h"
#include "runtime/model_readers.h"
#include "runtime/records.h"
#include "runtime/result_assembly.h"
#include "runtime/session.h"
#include "runtime/tensor_binding.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace skeleton {

using namespace auralis;

constexpr const char* kLogPrefix = "skeleton";
constexpr const char* kRunPrefix = "skeleton run";

extern const arch_ops skeleton_ops;

struct SkeletonModel : auralis_model {
    ~SkeletonModel() noexcept(false) override {
        release_mapped_weights(&storage);
        if (weight_ctx != nullptr) ggml_free(weight_ctx);
        free_device_backends(&devices);
    }
    const Tokenizer* tokenizer() const override { return &vocabulary; }

    Tokenizer vocabulary;
    MelFrontendConfig frontend_config;
    std::unique_ptr<MelFrontend> frontend;
    DeviceSelection devices;
    ggml_context* weight_ctx = nullptr;
    WeightStorage storage;
    ggml_tensor* head_weight = nullptr;  // [n_mels, classes]
    ggml_tensor* head_bias = nullptr;    // [classes]; the last class is blank
};

struct SkeletonSession : auralis_session {
    std::vector<float> mel;  // kept from run to run
    std::vector<float> logits;
    std::vector<DecodedToken> decoded;
};

auralis_status load_into(SkeletonModel& m, const ModelFile& file, const auralis_model_params& params) {
    if (auto s = read_capability_flags(file.gguf, &m.caps); s) return s;
    if (auto s = read_language_lists(file.gguf, &m); s) return s;
    if (auto s = m.vocabulary.load(file.gguf); s) return s;
    if (auto s = read_mel_frontend_config(file.gguf, kLogPrefix, m.frontend_config); s) return s;
    GgufTensorFile tensors;
    if (!tensors.open(file.path, &m.weight_ctx, kLogPrefix)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int64_t mels = m.frontend_config.num_mels, classes = int64_t(m.vocabulary.tokens.size());
    Binder bind(m.weight_ctx, kLogPrefix);
    if (!bind(m.head_weight, "ctc.weight", kMatrixTypes, {mels, classes}) ||
        !bind(m.head_bias, "ctc.bias", kVectorTypes, {classes})) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    m.frontend = std::make_unique<MelFrontend>(m.frontend_config);  // num_mels checked by the head
    if (auto s = select_devices(params.backend, params.device, kLogPrefix, &m.devices); s) return s;
    m.primary_backend = m.devices.primary;
    m.backend_name = ggml_backend_name(m.devices.primary);
    return load_weights(file, tensors.gguf(), m.weight_ctx, m.devices, params, kLogPrefix, &m.storage);
}

auralis_status skeleton_load(const ModelFile* file, const auralis_model_params* params, auralis_model** out) {
    if (file == nullptr || file->gguf == nullptr || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<SkeletonModel>();
    model->ops = &skeleton_ops;
    model->variant = file->variant.empty() ? "tiny" : file->variant;
    model_caps_defaults(model.get());
    model->caps.timestamps = AURALIS_TIMESTAMPS_TOKEN;
    const auralis_model_params defaults = default_model_params();
    if (auto s = load_into(*model, *file, params != nullptr ? *params : defaults); s) return s;
    model->load_us = ggml_time_us() - start;
    *out = model.release();
    return AURALIS_STATUS_OK;
}

auralis_status skeleton_init_context(auralis_model* model, const auralis_session_params* params,
                                     auralis_session** out) {
    if (model == nullptr || model->ops != &skeleton_ops || out == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<SkeletonSession>();
    session->model = model;
    session->n_threads = params != nullptr ? params->n_threads : 0;
    session->kv_type = params != nullptr ? params->kv_type : 0;
    *out = session.release();
    return AURALIS_STATUS_OK;
}

auralis_status skeleton_run(auralis_session* base, const float* pcm, int32_t n_samples,
                            const auralis_run_params* params) {
    auto& session = *static_cast<SkeletonSession*>(base);
    const auto& model = *static_cast<const SkeletonModel*>(base->model);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    int32_t mels = 0, frames = 0;
    const int64_t start = ggml_time_us();
    if (model.frontend->compute(pcm, size_t(n_samples), session.mel, mels, frames, session.n_threads, 0) != 0) {
        engine_log(kLogError, "%s: the clip is too short for one frame", kRunPrefix);
        return AURALIS_STATUS_INPUT_TOO_SHORT;
    }
    session.frontend_us = ggml_time_us() - start;

    if (auto s = fresh_compute_context(&session, kRunPrefix); s) return s;
    ggml_context* ctx = session.compute_ctx;
    ggml_tensor* mel = named_input(ctx, "mel.in", frames, mels, 1, 1);
    ggml_tensor* per_frame = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, mel, frames, mels)));
    ggml_tensor* logits = add_if_present(ctx, mul_mat_f32(ctx, model.head_weight, per_frame), model.head_bias);
    ggml_set_output(name_tensor(logits, "dec.logits"));
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, logits);
    if (auto s =
            allocate_graph(&session, model.devices.backends, GGML_DEFAULT_GRAPH_SIZE, graph, kRunPrefix, kLogPrefix);
        s) {
        return s;
    }
    ggml_backend_tensor_set(mel, session.mel.data(), 0, ggml_nbytes(mel));
    if (auto s = compute_graph(&session, graph, kRunPrefix, "compute", &session.encode_us); s) return s;
    session.logits.resize(size_t(ggml_nelements(logits)));
    ggml_backend_tensor_get(logits, session.logits.data(), 0, ggml_nbytes(logits));

    const int32_t classes = static_cast<int32_t>(logits->ne[0]);
    session.decoded.clear();
    ctc_greedy_collapse(session.logits, frames, classes, classes - 1, session.decoded);
    const double ms_per_frame = 1000.0 * model.frontend_config.hop_length / model.frontend_config.sample_rate;
    return assemble_result(session, model.vocabulary, session.decoded, ms_per_frame, *params);
}

const arch_ops skeleton_ops{
    .name = "skeleton_ctc",
    .load_model = skeleton_load,
    .init_context = skeleton_init_context,
    .run = skeleton_run,
};

}  // namespace skeleton

namespace {

const std::vector<std::string> kPieces{"<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "<blk>"};
constexpr int64_t kMels = 16;

// A file whose head ignores the features: the bias alone picks `forced` on
// every frame, so CTC collapses the clip to that one token.
void write_skeleton_file(const std::string& path, int32_t forced, int64_t weight_rows) {
    std::vector<float> bias(kPieces.size(), 0.0f);
    bias[size_t(forced)] = 5.0f;
    fixture::GgufBuilder b;
    b.set_str("general.architecture", "skeleton_ctc")
        .set_u32("stt.frontend.num_mels", uint32_t(kMels))
        .set_str("stt.frontend.pad_mode", "constant")
        .set_str("tokenizer.ggml.model", "unigram")
        .set_arr_str("tokenizer.ggml.tokens", kPieces)
        .set_arr_i32("tokenizer.ggml.token_type", {2, 1, 1, 3})
        .set_i32("tokenizer.ggml.unknown_token_id", 0)
        .add_tensor("ctc.weight", GGML_TYPE_F32, {weight_rows, int64_t(kPieces.size())},
                    fixture::Fill::random(3, 0.01f))
        .add_tensor("ctc.bias", GGML_TYPE_F32, {int64_t(kPieces.size())}, fixture::Fill::given(bias));
    b.write(path);
}

class SkeletonArchitecture : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("skeleton_arch"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write(int32_t forced, int64_t weight_rows = kMels) {
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        write_skeleton_file(path, forced, weight_rows);
        return path;
    }

    static constexpr const auralis::arch_ops* kRecords[] = {&skeleton::skeleton_ops};
    auralis::ArchTable table_{std::span<const auralis::arch_ops* const>(kRecords)};
    auralis::ScopedArchTable scope_{table_};
    std::string folder_;
    int count_ = 0;
};

TEST_F(SkeletonArchitecture, LoadsRunsAndTranscribesTheForcedToken) {
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(write(1).c_str(), nullptr, &model), AURALIS_STATUS_OK);
    EXPECT_EQ(model->roles, AURALIS_ROLE_ASR);
    EXPECT_EQ(model->features, auralis::kFeatureLoaded);
    EXPECT_EQ(model->caps.sample_rate, 16000);
    EXPECT_EQ(model->variant, "tiny");
    EXPECT_STREQ(auralis_model_backend_name(model), "CPU");
    EXPECT_EQ(model->metadata.at("general.architecture"), "skeleton_ctc");

    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
    std::vector<float> clip(16000);
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.1f * std::sin(0.05f * float(i));
    for (int run = 0; run < 2; ++run) {  // the session serves run after run
        SCOPED_TRACE(run);
        ASSERT_EQ(auralis_run(session, clip.data(), int32_t(clip.size()), nullptr), AURALIS_STATUS_OK);
        EXPECT_STREQ(auralis_result_text(session), "hello");
        ASSERT_EQ(session->tokens.size(), 1u);
        EXPECT_EQ(session->tokens[0].id, 1);
        EXPECT_EQ(session->tokens[0].start_ms, 0);
        EXPECT_EQ(session->sched, nullptr);  // released by the run path after every run
    }
    auralis_session_free(session);
    auralis_model_free(model);
}

TEST_F(SkeletonArchitecture, RefusesAHeadOfTheWrongShape) {
    log_capture::LogCapture log;
    auralis_model* model = nullptr;
    EXPECT_EQ(auralis_model_load_file(write(2, kMels + 1).c_str(), nullptr, &model), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has("skeleton: tensor \"ctc.weight\" shape mismatch: expected ne[0]=16, got 17")) << log.all();
}

}  // namespace
