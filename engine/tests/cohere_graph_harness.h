// Graphs of a loaded encoder-decoder model built and computed through the
// family's builders on the CPU, with F32 caches, for the graph tests of its
// architectures.
#pragma once

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "blocks/conformer/encoder_inputs.h"
#include "family/encdec/encdec_graphs.h"
#include "family/encdec/encdec_run.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "runtime/compute_pass.h"

namespace encdec_graphs {

inline constexpr double kTolerance = 1e-4;

inline std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

inline std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

inline int32_t read_i32(const ggml_tensor* t) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, 0, sizeof(v));
    return v;
}

// A model loaded from a description and one session on it, with the graph steps the
// tests share.
class LoadedModel {
public:
    LoadedModel() = default;
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    ~LoadedModel() { release(); }

    // Frees the session, the model and the model's folder, so that another
    // description can be loaded.
    void release() {
        auralis_session_free(session_);
        session_ = nullptr;
        auralis_model_free(model_);
        model_ = nullptr;
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        folder_.clear();
    }

    void load(const fixture::ModelSpec& description) {
        folder_ = fixture::temp_folder("encdec_graph");
        const std::string path = folder_ + "/model.gguf";
        description.write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 1;
        sp.kv_type = AURALIS_KV_F32;
        ASSERT_EQ(auralis_session_init(model_, &sp, &session_), AURALIS_STATUS_OK);
    }
    auralis::EncDecSession& s() { return *static_cast<auralis::EncDecSession*>(session_); }
    const auralis::EncDecModel& m() { return *static_cast<const auralis::EncDecModel*>(model_); }
    void run(ggml_cgraph* graph) {
        ASSERT_EQ(
            auralis::allocate_graph(&s(), m().devices.backends, auralis::kEncDecGraphNodes, graph, "test", "test"),
            AURALIS_STATUS_OK);
    }
    void compute(ggml_cgraph* graph) {
        ASSERT_EQ(auralis::compute_graph(&s(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }
    // The encoder over random mel frames; its graph stays in the context.
    auralis::EncDecEncoderGraph encode(const std::vector<float>& mel, int32_t frames) {
        EXPECT_TRUE(auralis::new_compute_ctx(&s(), 8388608));
        auralis::EncDecEncoderGraph g =
            auralis::build_encdec_encoder(s().compute_ctx, m(), frames, auralis::kKvTypeF32);
        EXPECT_TRUE(g.usable());
        if (!g.usable()) return g;
        run(g.encoder.graph);
        ggml_backend_tensor_set(g.encoder.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        const int64_t t = g.output->ne[1];
        std::vector<float> table, inv_freq;
        auralis::upload_attention_inputs(g.encoder, m().hp.encoder, t, std::span(&t, 1), false, table, inv_freq);
        compute(g.encoder.graph);
        return g;
    }
    // The cross keys and values of `enc` [H, T] in a fresh cache.
    void fill_cross(const std::vector<float>& enc, int32_t t) {
        ASSERT_EQ(auralis::prepare_cache(s(), m(), t, 128, "test"), AURALIS_STATUS_OK);
        ASSERT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
        const auralis::CrossKvGraph g = auralis::build_cross_kv_graph(s().compute_ctx, m(), s().cache, t, 1);
        ASSERT_NE(g.graph, nullptr);
        run(g.graph);
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, ggml_nbytes(g.encoder_out));
        compute(g.graph);
    }

protected:
    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

// The graph tests' fixture: the parameter chooses fused attention in the
// decoder.
class Harness : public ::testing::TestWithParam<bool>, public LoadedModel {
protected:
    // The decoder pass over `tokens` at n_past; its graph stays in the context.
    auralis::DecoderPassGraph pass(const std::vector<int32_t>& tokens, int32_t n_past, int32_t t, bool argmax) {
        EXPECT_TRUE(auralis::new_compute_ctx(&s(), 4194304));
        const int32_t n = int32_t(tokens.size());
        auralis::DecoderPassGraph g =
            auralis::build_decoder_graph_kv(s().compute_ctx, m(), s().cache, n, n_past, t, argmax, GetParam());
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return g;
        run(g.graph);
        std::vector<int32_t> positions(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) positions[size_t(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, ggml_nbytes(g.token_ids));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
        if (g.causal_mask != nullptr) {
            const size_t width = size_t(n_past + n);
            std::vector<float> mask(width * size_t(n), 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                for (size_t j = size_t(n_past + i + 1); j < width; ++j) mask[size_t(i) * width + j] = -1e9f;
            }
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
        }
        compute(g.graph);
        return g;
    }
};

inline std::string fused_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Flash" : "Softmax"; }

}  // namespace encdec_graphs
