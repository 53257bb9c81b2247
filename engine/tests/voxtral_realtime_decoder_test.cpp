// The Voxtral Realtime decoder graphs on the CPU against a plain
// double-precision reference of the same math on random weights: the
// prefill (last and all logits), the step and the verification after it,
// each with the rescaled feed-forward norms of the time conditioning and
// with the layers' own; a verification of one position against a step; the
// dump taps; and the builders' refusals.
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_time.h"
#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "causal_lm_reference.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;
namespace vr = auralis::voxtral_realtime;

// Bound on the relative RMS error between the graphs and the double-precision reference. It leaves
// room for single-precision arithmetic but not for the rounding of an F16 cache, so it relies on
// the F32 cache that Harness sets up.
constexpr double kTolerance = 1e-4;

// Has to agree with the model the fixture loads, since the reference takes its shapes from here
// and not from the tensors. Two heads of 8 make up the hidden width of 16, and both query heads
// share the single key/value head.
lmref::Geometry geometry() {
    lmref::Geometry g;
    g.hidden = 16;
    g.n_head = 2;
    g.n_head_kv = 1;
    g.head_dim = 8;
    g.n_ff = 32;
    g.eps = 1e-5;
    g.theta = 1000000.0;
    return g;
}

// The decoder of a loaded model as the reference reads it, with the
// feed-forward norms of `scales` (layer-major) when given.
class ReferenceDecoder {
public:
    // Copies every weight out of the model, so the reference shares no tensors with the graphs
    // under test. With null scales each block keeps the feed-forward norm stored in its layer.
    ReferenceDecoder(const vr::Model& m, const std::vector<float>* scales) : g_(geometry()) {
        const int64_t h = g_.hidden;
        for (size_t j = 0; j < m.weights.decoder.size(); ++j) {
            const vr::DecoderLayerWeights& w = m.weights.decoder[j];
            lmref::Block b;
            b.attn_norm = lmref::tensor_values(w.norm_attn_w);
            b.ffn_norm = lmref::tensor_values(w.norm_ffn_w);
            // Layer j owns the slice from j * 16 up to (j + 1) * 16, so layer 1 takes values 16 to
            // 31. The vector must therefore hold a full row for every decoder layer.
            if (scales != nullptr)
                b.ffn_norm.assign(scales->begin() + int64_t(j) * h, scales->begin() + int64_t(j + 1) * h);
            b.wq = lmref::tensor_values(w.attn_q_w);
            b.wk = lmref::tensor_values(w.attn_k_w);
            b.wv = lmref::tensor_values(w.attn_v_w);
            b.wo = lmref::tensor_values(w.attn_o_w);
            // One field holds both feed-forward input matrices, the gate values first and the up
            // values appended after them. Swapping the two would exchange the activated and the
            // linear branch.
            b.gate_up = lmref::tensor_values(w.ffn_gate_w);
            const ref::Values up = lmref::tensor_values(w.ffn_up_w);
            b.gate_up.insert(b.gate_up.end(), up.begin(), up.end());
            b.down = lmref::tensor_values(w.ffn_down_w);
            blocks_.push_back(b);
        }
        embedding_ = lmref::tensor_values(m.weights.token_embd_w);
        output_norm_ = lmref::tensor_values(m.weights.output_norm_w);
        // One cache per layer, empty at first. The caches live as long as the object, so
        // successive feed() calls continue one sequence and must come in position order.
        caches_.resize(blocks_.size());
    }

    // Logits [vocab] of every fed position, position-major.
    ref::Values feed(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t first_position) {
        // The vocabulary size is derived from the embedding table: 4512 values at width 16 give
        // 282 rows.
        const int64_t h = g_.hidden, vocab = int64_t(embedding_.size()) / h;
        ref::Values x;
        std::vector<int32_t> positions;
        for (size_t t = 0; t < ids.size(); ++t) {
            // The decoder input at a position is the sum of the token's embedding row and the
            // audio row of the same index, so audio must hold ids.size() * 16 values.
            for (int64_t i = 0; i < h; ++i)
                x.push_back(embedding_[size_t(ids[t] * h + i)] + audio[t * size_t(h) + size_t(i)]);
            positions.push_back(first_position + int32_t(t));
        }
        // Each block's output is the next block's input, while its own cache supplies the keys and
        // values of positions fed earlier.
        for (size_t j = 0; j < blocks_.size(); ++j) x = lmref::block(blocks_[j], g_, x, positions, caches_[j]);
        const ref::Values y = lmref::rms_norm(x, output_norm_, h, g_.eps);
        // The output head is tied: the embedding matrix serves again as the projection to logits,
        // without a bias.
        return ref::linear(embedding_, nullptr, y, h, vocab);
    }

private:
    lmref::Geometry g_;
    std::vector<lmref::Block> blocks_;
    std::vector<lmref::Cache> caches_;
    ref::Values embedding_, output_norm_;
};

// Cuts the final position out of position-major logits, for comparison with a prefill that returns
// only that row.
ref::Values last_row(const ref::Values& rows, size_t width) {
    return ref::Values(rows.end() - int64_t(width), rows.end());
}

// A random-weight model whose session caches keys and values in F32, so
// that the comparison sees the graphs' arithmetic and not the F16 rounding.
struct Harness {
    // Uses EXPECT and not ASSERT because a fatal assertion returns from the enclosing function,
    // which a constructor cannot do.
    explicit Harness(const fixture::ModelSpec& description = vf::model_description()) : loaded(description) {
        EXPECT_EQ(loaded.status, AURALIS_STATUS_OK);
        cache_rows(2048);
        // Has to run before scales() or scale_all(true), which both read the session's
        // ada.scale_all tensor.
        EXPECT_EQ(vr::ada_scale(session(), model(), 30), AURALIS_STATUS_OK);
    }
    vr::Session& session() { return loaded.session(); }
    const vr::Model& model() { return loaded.model(); }
    // Replaces the session's cache, so whatever earlier passes stored is gone. The old cache is
    // freed before the new one is set up in the same object. Tests call it again to get a cache of
    // another size.
    void cache_rows(int32_t rows) {
        const vr::DecoderHparams& d = model().hparams.decoder;
        auralis::kv_cache_free(session().kv);
        EXPECT_TRUE(auralis::kv_init(session().kv, model().devices.primary, rows, d.n_kv_heads, d.head_dim, d.n_layers,
                                     GGML_TYPE_F32));
    }
    // Reads the rescaled norms back from the session, so the reference uses the very values the
    // graphs use and a mismatch can only come from the decoder itself.
    std::vector<float> scales() { return GraphRunner::values_of(session().ada.scale_all); }
    // A null tensor makes the builders use the layers' own norms, the counterpart of passing null
    // scales to ReferenceDecoder.
    ggml_tensor* scale_all(bool rescaled) { return rescaled ? session().ada.scale_all : nullptr; }

    void fresh() { ASSERT_EQ(auralis::fresh_compute_context(&session(), "test", size_t{64} << 20), AURALIS_STATUS_OK); }
    // The upload is a callback because the graph's input tensors have no memory to write to until
    // allocation is done, and they must be filled before the compute.
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session(), model().devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // Runs a whole prompt from position 0 and returns T rows of logits with all_logits, otherwise
    // one row. On a refused graph it records a failure and returns an empty vector. The tensors
    // handed back through out belong to the session's compute context, so read them before the
    // next pass renews it.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, bool rescaled,
                               bool all_logits, vr::PrefillGraph* out = nullptr) {
        fresh();
        const int32_t T = int32_t(ids.size());
        const vr::PrefillGraph g = vr::prefill_graph(session().compute_ctx, model().weights, model().hparams,
                                                     session().kv, scale_all(rescaled), T, true, all_logits);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        compute(g.graph, [&] { upload_prompt(g.input_ids, g.audio_in, g.positions, g.attn_mask, ids, audio); });
        if (out != nullptr) *out = g;
        return GraphRunner::values_of(g.logits);
    }

    // A verification of ids.size() positions from `position` over n_kv rows
    // (a step when `step` and one id); logits and argmax.
    std::pair<std::vector<float>, std::vector<int32_t>> pass(const std::vector<int32_t>& ids,
                                                             const std::vector<float>& audio, int32_t position,
                                                             int32_t n_kv, bool rescaled, bool step) {
        fresh();
        const int32_t T = int32_t(ids.size());
        // One row of n_kv entries for each fed position, in half precision.
        std::vector<ggml_fp16_t> mask(size_t(n_kv) * size_t(T));
        for (int32_t t = 0; t < T; ++t) {
            for (int32_t k = 0; k < n_kv; ++k) {
                // A position sees itself and everything before it. With position 10, three ids and
                // n_kv 32, row 0 opens columns 0 to 10 and row 2 opens 0 to 12; columns 13 to 31
                // stay at minus infinity, which hides cache rows that hold nothing valid yet.
                mask[size_t(t * n_kv + k)] = ggml_fp32_to_fp16(k <= position + t ? 0.0f : -INFINITY);
            }
        }
        // Positions and cache rows carry the same numbers, since position p is stored in cache row
        // p; only the integer width differs. Three ids from position 10 give 10, 11, 12 in both.
        const std::vector<int32_t> positions = count_from<int32_t>(position, T);
        const std::vector<int64_t> rows = count_from<int64_t>(position, T);
        ggml_tensor *ids_in, *audio_in, *pos_in, *rows_in, *mask_in, *logits, *argmax;
        ggml_cgraph* graph;
        // The two builders return different structs, so their tensors are gathered into common
        // variables and one upload and readback serves both. A step takes exactly one id.
        if (step) {
            const vr::StepGraph g = vr::step_graph(session().compute_ctx, model().weights, model().hparams,
                                                   session().kv, scale_all(rescaled), n_kv, true);
            ids_in = g.input_id, audio_in = g.audio_in, pos_in = g.position, rows_in = g.kv_idx, mask_in = g.mask;
            logits = g.logits, argmax = g.argmax, graph = g.graph;
        } else {
            const vr::VerifyGraph g = vr::verify_graph(session().compute_ctx, model().weights, model().hparams,
                                                       session().kv, scale_all(rescaled), T, n_kv, true);
            ids_in = g.input_ids, audio_in = g.audio, pos_in = g.positions, rows_in = g.kv_idx, mask_in = g.mask;
            logits = g.logits, argmax = g.argmax, graph = g.graph;
        }
        EXPECT_NE(graph, nullptr);
        if (graph == nullptr) return {};
        // The byte counts come from the tensors, so the vectors must be at least as large as the
        // graph's inputs.
        compute(graph, [&] {
            ggml_backend_tensor_set(ids_in, ids.data(), 0, ggml_nbytes(ids_in));
            ggml_backend_tensor_set(audio_in, audio.data(), 0, ggml_nbytes(audio_in));
            ggml_backend_tensor_set(pos_in, positions.data(), 0, ggml_nbytes(pos_in));
            ggml_backend_tensor_set(rows_in, rows.data(), 0, ggml_nbytes(rows_in));
            ggml_backend_tensor_set(mask_in, mask.data(), 0, ggml_nbytes(mask_in));
        });
        // The graph yields one winning token id for each fed position.
        std::vector<int32_t> best(ids.size());
        ggml_backend_tensor_get(argmax, best.data(), 0, ggml_nbytes(argmax));
        return {GraphRunner::values_of(logits), best};
    }

    vf::Loaded loaded;
};

// Maps a value v to (v + 1) * 140, cut to an integer: 0.25 becomes 175. Values from -1 to 1 give
// ids 0 to 280, inside the vocabulary of 282.
std::vector<int32_t> random_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 140.0f));
    return ids;
}

// The 16 is the hidden width from geometry(); the two must change together.
std::vector<float> audio_rows(int32_t T, uint32_t seed) { return random_values(size_t(16 * T), seed, 0.5f); }

// Width of one logits row, used to cut single positions out of flat results.
constexpr size_t kVocab = 282;

// The reference and the session advance side by side through one sequence: the prompt at positions
// 0 to 8, a step at 9, a verification at 10 to 12. Each stage reads the cache left by the one
// before, so the order matters.
TEST(VoxtralRealtimeDecoder, PrefillStepAndVerifyMatchTheReference) {
    for (bool rescaled : {true, false}) {
        Harness h;
        const std::vector<float> scales = h.scales();
        ReferenceDecoder ref(h.model(), rescaled ? &scales : nullptr);
        const std::vector<int32_t> prompt = random_ids(9, 1);
        const std::vector<float> prompt_audio = audio_rows(9, 2);
        const ref::Values want_prefill = ref.feed(prompt, prompt_audio, 0);
        const std::vector<float> all = h.prefill(prompt, prompt_audio, rescaled, true);
        EXPECT_LT(lmref::relative_rms(all, want_prefill), kTolerance) << rescaled;
        // Prefills the same prompt again, which rewrites the same cache rows. The reference is not
        // fed a second time, as that would append the prompt to its caches twice.
        const std::vector<float> last = h.prefill(prompt, prompt_audio, rescaled, false);
        EXPECT_LT(lmref::relative_rms(last, last_row(want_prefill, kVocab)), kTolerance) << rescaled;

        const std::vector<float> step_audio = audio_rows(1, 3);
        const auto step = h.pass({17}, step_audio, 9, 32, rescaled, true);
        EXPECT_LT(lmref::relative_rms(step.first, ref.feed({17}, step_audio, 9)), kTolerance) << rescaled;

        const std::vector<int32_t> run{40, 41, 42};
        const std::vector<float> run_audio = audio_rows(3, 4);
        const auto verified = h.pass(run, run_audio, 10, 32, rescaled, false);
        const ref::Values want = ref.feed(run, run_audio, 10);
        EXPECT_LT(lmref::relative_rms(verified.first, want), kTolerance) << rescaled;
        // Checks the graph's argmax against its own logits and not the reference's, so a near tie
        // cannot fail it through rounding. Row 1, for example, spans values 282 to 563.
        for (size_t t = 0; t < 3; ++t) {
            const std::vector<float> row(verified.first.begin() + int64_t(t * kVocab),
                                         verified.first.begin() + int64_t((t + 1) * kVocab));
            EXPECT_EQ(verified.second[t], int32_t(std::max_element(row.begin(), row.end()) - row.begin())) << t;
        }
    }
}

// Both passes get the same token, audio, position and mask, so the bound is far tighter than
// kTolerance: the two sides share single-precision arithmetic.
TEST(VoxtralRealtimeDecoder, AVerificationOfOnePositionIsAStep) {
    Harness h;
    const std::vector<int32_t> prompt = random_ids(6, 5);
    const std::vector<float> audio = audio_rows(6, 6), next = audio_rows(1, 7);
    h.prefill(prompt, audio, true, false);
    const auto step = h.pass({23}, next, 6, 16, true, true);
    // Repeats the prefill so that the verification starts from the same prompt rows as the step
    // did; row 6, written by the step, is then overwritten by the verification.
    h.prefill(prompt, audio, true, false);
    const auto verified = h.pass({23}, next, 6, 16, true, false);
    EXPECT_LT(lmref::relative_rms(verified.first, step.first), 1e-6);
    EXPECT_EQ(verified.second, step.second);
}

TEST(VoxtralRealtimeDecoder, TapsOfThePrefill) {
    struct Case {
        int64_t layers;
        bool mid, last;
    };
    // The middle tap sits at layers / 2 and exists only if that is not block 0; the last tap
    // exists only if it differs from both others. One layer leaves block 0 alone, two give blocks
    // 0 and 1, three give 0, 1 and 2.
    for (const Case& c : std::vector<Case>{{1, false, false}, {2, true, false}, {3, true, true}}) {
        vf::Geometry g;
        g.dec_layers = c.layers;
        Harness h(vf::model_description(g));
        vr::PrefillGraph graph;
        h.prefill(random_ids(4, 8), audio_rows(4, 9), true, false, &graph);
        ASSERT_NE(graph.block0, nullptr);
        EXPECT_EQ(std::string(ggml_get_name(graph.block0)), "dec.block.0.out");
        EXPECT_EQ(graph.block_mid != nullptr, c.mid) << c.layers;
        EXPECT_EQ(graph.block_last != nullptr, c.last) << c.layers;
        if (c.mid) {
            EXPECT_EQ(std::string(ggml_get_name(graph.block_mid)),
                      "dec.block." + std::to_string(c.layers / 2) + ".out");
        }
        // The name can be fixed because only the three-layer case has a separate last tap, at
        // index 2.
        if (c.last) {
            EXPECT_EQ(std::string(ggml_get_name(graph.block_last)), "dec.block.2.out");
        }
        EXPECT_EQ(std::string(ggml_get_name(graph.out_before_head)), "dec.out_before_head");
    }
}

// The graphs here are only built, never allocated or computed, so a single compute context serves
// every case.
TEST(VoxtralRealtimeDecoder, BuildersRefuseWhatTheCacheCannotHold) {
    Harness h;
    h.cache_rows(8);
    h.fresh();
    ggml_context* ctx = h.session().compute_ctx;
    const auto& w = h.model().weights;
    const auto& hp = h.model().hparams;
    // The boundary case: a prompt of 8 exactly fills the 8 cache rows and must still be accepted,
    // while 9 is refused below.
    EXPECT_NE(vr::prefill_graph(ctx, w, hp, h.session().kv, nullptr, 8, true, false).graph, nullptr);
    struct Case {
        // Building is deferred to the loop so that the refusal is logged while that case's capture
        // is active.
        std::function<ggml_cgraph*()> build;
        const char* line;
    };
    const std::vector<Case> cases{
        {[&] { return vr::prefill_graph(ctx, w, hp, h.session().kv, nullptr, 9, true, false).graph; },
         "voxtral_realtime prefill: invalid arg (T=9)"},
        {[&] { return vr::prefill_graph(ctx, w, hp, h.session().kv, nullptr, 0, true, false).graph; },
         "voxtral_realtime prefill: invalid arg (T=0)"},
        {[&] { return vr::step_graph(ctx, w, hp, h.session().kv, nullptr, 9, true).graph; },
         "voxtral_realtime step: invalid arg (max_n_kv=9)"},
        {[&] { return vr::verify_graph(ctx, w, hp, h.session().kv, nullptr, 0, 8, true).graph; },
         "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"},
        {[&] { return vr::verify_graph(ctx, w, hp, h.session().kv, nullptr, 2, 9, true).graph; },
         "voxtral_realtime verify: invalid arg (T_verify=2 max_n_kv=9)"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a message logged by one refusal from satisfying the
        // check of another.
        log_capture::LogCapture log;
        EXPECT_EQ(c.build(), nullptr) << c.line;
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
}

}  // namespace
