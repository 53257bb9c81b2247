// The shared load of the audio-LLMs over a stub architecture: the steps run
// in their order, a failing step (or a bad capability key) ends the load
// with its status and hands out no model, and a complete load names the
// model and places its weights on the CPU.
#include "family/audio_llm/audio_llm_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "runtime/loader.h"
#include "runtime/model_defaults.h"

namespace {

using auralis::ModelFile;

// Drives the shared loader with small step functions that write their names into one global list,
// so a test can compare the order of calls and the point where they stopped. The fixture writes a
// one-tensor file, opens it and hands it to the loader together with kSteps. A second global
// selects the step that reports an error. Both globals outlive a single test, so the list is
// cleared before each load and the selector is set by each test. The address of kStubOps also
// serves as the identity checked on the finished model.
const auralis::arch_ops kStubOps{};

// The steps the last load ran, and the one that fails.
std::vector<std::string> ran;
// Compared with each step's name; an empty string matches none, so every step succeeds.
std::string failing;

// Owns what the loader fills in: the tensor context, the chosen devices and the weight storage.
// The steps only read weight_ctx, so it must be set before bind runs.
struct StubModel : auralis_model {
    // The backends go last, so that they outlive the weights placed on them. A load that ends
    // before the context exists leaves weight_ctx null.
    ~StubModel() noexcept(false) override {
        if (weight_ctx != nullptr) ggml_free(weight_ctx);
        auralis::release_mapped_weights(&storage);
        auralis::free_device_backends(&devices);
    }
    ggml_context* weight_ctx = nullptr;
    auralis::DeviceSelection devices;
    auralis::WeightStorage storage;
    ggml_tensor* weight = nullptr;
    bool placed_when_prepared = false;
};

// The name is recorded before the outcome is decided, so a failing step is itself the last entry
// in the list.
auralis_status step(const std::string& name) {
    ran.push_back(name);
    return name == failing ? AURALIS_STATUS_GGUF_LOAD_ERROR : AURALIS_STATUS_OK;
}

void set_caps(StubModel& model) {
    auralis::model_caps_defaults(&model);
    ran.emplace_back("set_caps");
}
auralis_status load_text_side(StubModel&, const ModelFile&) { return step("text"); }
auralis_status build_frontend(StubModel&, const ModelFile&) { return step("frontend"); }
// A missing tensor returns the error without recording "bind", which sets it apart from a bind
// that was told to fail.
auralis_status bind_weights(StubModel& model) {
    model.weight = ggml_get_tensor(model.weight_ctx, "w");
    return model.weight != nullptr ? step("bind") : AURALIS_STATUS_GGUF_LOAD_ERROR;
}
// Dereferences the tensor found by bind_weights, so it must run after it. The buffer is null until
// the weights are placed, and the flag keeps what was seen at this moment for the test to check
// later.
auralis_status prepare_weights(StubModel& model) {
    model.placed_when_prepared = model.weight->buffer != nullptr;
    return step("prepare");
}

constexpr auralis::AudioLlmLoadSteps<StubModel> kSteps{
    &kStubOps, "stub-default", "stub", set_caps, load_text_side, build_frontend, bind_weights, prepare_weights};

class AudioLlmLoad : public ::testing::Test {
protected:
    AudioLlmLoad() : folder_(fixture::temp_folder("audio_llm_load")) { auralis::engine_init_once(); }
    ~AudioLlmLoad() override { std::filesystem::remove_all(folder_); }

    // Loads a file of one tensor "w" (and `extra` keys) by kSteps.
    auralis_status load(const fixture::ModelSpec& extra, auralis_model** out) {
        fixture::ModelSpec s = extra;
        s.set("general.architecture", std::string("stub"));
        s.add_tensor("w", GGML_TYPE_F32, {4, 2}, fixture::Fill::random(3, 1.0f));
        const std::string path = folder_ + "/stub.gguf";
        s.write(path);
        ModelFile file;
        if (auto status = auralis::open_model_gguf(&file, path.c_str()); status) return status;
        auralis_model_params params;
        auralis_model_params_init(&params);
        params.backend = AURALIS_BACKEND_CPU;
        ran.clear();
        return auralis::load_audio_llm(&file, &params, out, kSteps);
    }

    std::string folder_;
};

// The first case lets no step fail: the error comes from the capability key holding a string. It
// must surface after set_caps and before the text step, hence the list of one.
TEST_F(AudioLlmLoad, StopsAtTheFailingStepAndHandsOutNoModel) {
    fixture::ModelSpec bad_flag;
    bad_flag.set("stt.capability.translate", std::string("yes"));
    const struct {
        const char* failing;
        fixture::ModelSpec extra;
        std::vector<std::string> ran;
    } cases[] = {
        {"", bad_flag, {"set_caps"}},
        {"text", {}, {"set_caps", "text"}},
        {"frontend", {}, {"set_caps", "text", "frontend"}},
        {"bind", {}, {"set_caps", "text", "frontend", "bind"}},
        {"prepare", {}, {"set_caps", "text", "frontend", "bind", "prepare"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ran.back());
        failing = c.failing;
        auralis_model* model = nullptr;
        EXPECT_EQ(load(c.extra, &model), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(ran, c.ran);
    }
}

TEST_F(AudioLlmLoad, NamesTheModelAndPlacesItsWeightsBeforeTheLastStep) {
    // The selector may still name a step from an earlier test.
    failing.clear();
    auralis_model* out = nullptr;
    ASSERT_EQ(load({}, &out), AURALIS_STATUS_OK);
    // The caller owns a loaded model. The cast is valid because kSteps is instantiated for
    // StubModel.
    std::unique_ptr<StubModel> model(static_cast<StubModel*>(out));
    EXPECT_EQ(ran, (std::vector<std::string>{"set_caps", "text", "frontend", "bind", "prepare"}));
    EXPECT_EQ(model->ops, &kStubOps);
    EXPECT_EQ(model->variant, "stub-default");
    EXPECT_EQ(model->backend_name, ggml_backend_name(model->primary_backend));
    EXPECT_TRUE(model->placed_when_prepared);
    EXPECT_EQ(model->caps.sample_rate, 16000);
}

}  // namespace
