// A random-weight Qwen3-ASR model loaded for the graph tests, with the
// session's compute context, scheduler and an F32 one-sequence cache, and
// the single-clip prefill and step the batched graphs are held against.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "graph_runner.h"
#include "qwen3_asr_fixture.h"
#include "runtime/compute_pass.h"

namespace qwen3_asr_graph {

namespace qf = qwen3_asr_fixture;
namespace q = auralis::qwen3_asr;

// Errors relative to the reference's size (root mean square).
constexpr double kTolerance = 1e-4;

// The session caches keys and values in F32, so that the comparison sees
// the graphs' arithmetic and not the F16 rounding.
struct Harness {
    Harness() {
        const q::DecoderHparams& d = model.hparams.decoder;
        auralis::kv_cache_free(session.kv);
        EXPECT_TRUE(auralis::kv_init(session.kv, model.devices.primary, 2048, d.n_kv_heads, d.head_dim, d.n_layers,
                                     GGML_TYPE_F32));
    }
    qf::Loaded loaded{qf::model_description()};
    q::QwenAsrSession& session = *static_cast<q::QwenAsrSession*>(loaded.session());
    const q::QwenAsrModel& model = *static_cast<const q::QwenAsrModel*>(loaded.model());

    void fresh() {
        ASSERT_EQ(auralis::fresh_compute_context(&session, "test", size_t{16} << 20), AURALIS_STATUS_OK);
        ASSERT_EQ(auralis::session_scheduler(&session, model.devices.backends, 16384, "test"), AURALIS_STATUS_OK);
    }

    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session, model.devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session, graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // The prefill's last logits for ids with the audio rows from `prefix` on.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t prefix,
                               bool flash, bool last_only) {
        fresh();
        const int32_t T = int32_t(ids.size()), T_enc = int32_t(audio.size()) / model.hparams.encoder.output_dim;
        const q::DecoderGraph g = q::decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv, T,
                                                   T_enc, prefix, T - prefix - T_enc, flash, last_only, 0, 1);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] { upload_prompt(g.input_ids, g.audio, g.positions, g.attn_mask, ids, audio); });
        return GraphRunner::values_of(g.logits);
    }

    struct Step {
        std::vector<float> logits;
        int32_t argmax = -1;
    };

    // One step of `token` at `position` after a prefill.
    Step step(int32_t token, int32_t position, int32_t n_kv, bool flash) {
        fresh();
        const q::StepGraph g =
            q::step_graph(session.compute_ctx, model.weights, model.hparams, session.kv, n_kv, flash);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] {
            std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
            for (int32_t p = 0; p <= position; ++p) mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
            const int64_t row = position;
            ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        });
        Step out{GraphRunner::values_of(g.logits)};
        ggml_backend_tensor_get(g.argmax, &out.argmax, 0, sizeof out.argmax);
        return out;
    }
};

inline std::vector<int32_t> prompt_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 140.0f));
    return ids;
}

}  // namespace qwen3_asr_graph
