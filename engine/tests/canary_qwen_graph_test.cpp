// The Canary-Qwen graphs on the CPU against a plain double-precision
// reference of the same math on random weights (1e-4 relative RMS, F32
// weights and caches): the encoder with the perception projection for any
// clip length and block count, the relative-position table, the prefill
// with the audio rows in place (or none), the last-row shortcut, the step
// against a prefill one token longer, the batched prefill and step against
// each prompt alone, and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_batch_graphs.h"
#include "arch/canary_qwen/canary_qwen_decoder.h"
#include "arch/canary_qwen/canary_qwen_encoder.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "audio_llm_reference.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/conformer/conformer_records.h"
#include "canary_qwen_fixture.h"
#include "causal_lm_fixture.h"
#include "cohere_reference.h"
#include "fastconformer_reference.h"
#include "graph_runner.h"
#include "log_capture.h"
#include "runtime/compute_pass.h"

namespace {

namespace cf = canary_qwen_fixture;
namespace cq = auralis::canary_qwen;

// Bounds the comparisons that pass through a computed graph. The position table is built without a
// graph and is held to 1e-6 instead.
constexpr double kTolerance = 1e-4;

// A random-weight model whose graphs write an F32 cache of their own.
class Harness {
public:
    // The initializers run in declaration order, so the description exists before the model is
    // loaded from it. The cache takes its sizes from the loaded decoder, and its 2048 positions
    // are the n_ctx that the refusal lines below quote.
    explicit Harness(const cf::Options& options = {})
        : description(cf::model_description(options)), loaded(description), options_(options) {
        const cq::DecoderKeys& d = model().hparams.decoder;
        // A fatal assertion cannot be used in a constructor, so a failed allocation is recorded
        // here and the test goes on.
        EXPECT_TRUE(
            auralis::kv_init(kv, model().devices.primary, 2048, d.n_kv_heads, d.head_dim, d.n_layers, GGML_TYPE_F32));
    }
    // The cache is freed by hand. This body runs before the members are destroyed, so the model
    // and its devices are still alive when the cache goes.
    ~Harness() { auralis::kv_cache_free(kv); }

    const cq::CanaryQwenModel& model() const { return *static_cast<const cq::CanaryQwenModel*>(loaded.model()); }
    cq::CanaryQwenSession& session() { return *static_cast<cq::CanaryQwenSession*>(loaded.session()); }

    // Each graph computed in this file is built after one call of this, in the session's
    // compute_ctx. The size is 32 MiB. A failed assertion returns from this helper only, not from
    // the test that called it.
    void fresh() { ASSERT_EQ(auralis::fresh_compute_context(&session(), "test", size_t{32} << 20), AURALIS_STATUS_OK); }

    // Allocates, uploads, then computes, in that order: the graph's input tensors have no backend
    // memory before allocation, and the computation reads what the callback wrote. Callers read
    // the outputs afterwards, before the next fresh().
    void compute(ggml_cgraph* graph, const std::function<void()>& upload) {
        ASSERT_EQ(auralis::allocate_graph(&session(), model().devices.backends, 16384, graph, "test", "test"),
                  AURALIS_STATUS_OK);
        upload();
        ASSERT_EQ(auralis::compute_graph(&session(), graph, "test", "compute", nullptr), AURALIS_STATUS_OK);
    }

    // The projection of band-major mel frames.
    std::vector<float> encode(const std::vector<float>& mel, int32_t frames) {
        fresh();
        const cq::EncoderPass pass = cq::canary_qwen_encoder_graph(session().compute_ctx, model().weights,
                                                                   model().hparams, frames, auralis::kKvTypeF32, "CPU");
        EXPECT_TRUE(pass.usable());
        // A function that returns a value cannot use a fatal assertion, so the failure is recorded
        // above and an empty result goes back, which the caller's size check then reports too.
        if (!pass.usable()) return {};
        compute(pass.encoder.graph, [&] {
            ggml_backend_tensor_set(pass.encoder.mel_in, mel.data(), 0, ggml_nbytes(pass.encoder.mel_in));
            // The graph may come without a position input, and then the mel frames are its only
            // upload. The table must not be built in that case, because its length is read from
            // that tensor.
            if (pass.encoder.pos_emb_in == nullptr) return;
            std::vector<float> table, inv_freq;
            // A table for n frames has 2n - 1 rows, one for each distance between two frames, so
            // the frame count is recovered from the tensor's row count: 9 rows give (9 + 1) / 2 =
            // 5 frames, and 1 row gives 1.
            cq::canary_qwen_rel_pos_table(table, inv_freq, options_.d_model, (pass.encoder.pos_emb_in->ne[1] + 1) / 2);
            ggml_backend_tensor_set(pass.encoder.pos_emb_in, table.data(), 0, ggml_nbytes(pass.encoder.pos_emb_in));
        });
        EXPECT_STREQ(ggml_get_name(pass.projection), "perception.proj.out");
        return GraphRunner::values_of(pass.projection);
    }

    // The prefill's last logits; the audio rows follow `prefix` tokens.
    std::vector<float> prefill(const std::vector<int32_t>& ids, const std::vector<float>& audio, int32_t prefix,
                               bool flash, bool last_row) {
        fresh();
        // The audio is a flat array of rows as wide as the decoder's hidden size, so its length
        // gives the row count: 112 values at a width of 16 are 7 rows. An empty array means a
        // prompt without audio. The ids cover the whole prompt, the audio positions included.
        const int32_t T = int32_t(ids.size()), T_audio = int32_t(audio.size() / size_t(options_.hidden));
        // The suffix is whatever the prefix and the audio leave, so the three lengths add up to T
        // as the builder demands. With 24 ids, a prefix of 8 and 10 audio rows, it is 6.
        const cq::PrefillGraph g =
            cq::canary_qwen_decoder_graph(session().compute_ctx, model().weights, model().hparams, kv, T, T_audio,
                                          prefix, T - prefix - T_audio, flash, last_row);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        // The audio input must exist exactly when there are audio rows; the upload below relies on
        // a null pointer to skip it.
        EXPECT_EQ(g.audio_in == nullptr, T_audio == 0);
        compute(g.graph, [&] {
            // The mask is T by T in half precision, and the positions count from 0, so each
            // prefill starts the cache again from its first row, whatever an earlier run left
            // there.
            std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
            auralis::build_prefill_mask(mask.data(), T, T, 0);
            const std::vector<int32_t> positions = count_from<int32_t>(0, T);
            ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
            if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        });
        return GraphRunner::values_of(g.logits);
    }

    // The decoder as the causal-LM reference takes it.
    lmref::Decoder reference() const {
        // Copies the loaded weights back to the host, so the reference and the graphs work from
        // the same numbers and a difference can only come from the math.
        const cq::DecoderKeys& d = model().hparams.decoder;
        lmref::Decoder r;
        // This list and the block list below are positional, so their entries must keep the order
        // of the reference's own fields.
        r.geometry = {d.hidden, d.n_heads, d.n_kv_heads, d.head_dim, d.intermediate, d.rms_norm_eps, d.rope_theta};
        for (const cq::DecoderBlock& b : model().weights.decoder) {
            const auralis::LmBlockWeights& w = b.lm;
            r.blocks.push_back({ref::host(w.attn_norm),
                                ref::host(w.ffn_norm),
                                ref::host(w.wq),
                                ref::host(w.wk),
                                ref::host(w.wv),
                                ref::host(w.wo),
                                ref::host(w.q_norm),
                                ref::host(w.k_norm),
                                ref::host(w.gate_up),
                                ref::host(w.down),
                                {}});
        }
        // No separate output head is copied; the reference gets the token embedding and the output
        // norm only.
        r.embedding = ref::host(model().weights.token_embd);
        r.output_norm = ref::host(model().weights.output_norm);
        return r;
    }

    // Must stay declared before loaded, which is constructed from it. The encoder test also hands
    // it to the reference, which takes its weights from there.
    fixture::ModelSpec description;
    cf::Loaded loaded;
    // Carries state between graphs: a prefill fills it, and a step built afterwards reads those
    // rows. The destructor frees it.
    auralis::LmKvCache kv;

private:
    cf::Options options_;
};

// Maps values in [-1, 1) onto ids 0 to 259: -1 gives 0, 0 gives 130 and 0.5 gives 195. The seed
// fixes the sequence, so a failure can be repeated.
std::vector<int32_t> random_ids(int32_t T, uint32_t seed) {
    std::vector<int32_t> ids;
    for (float v : random_values(size_t(T), seed)) ids.push_back(int32_t((v + 1.0f) * 130.0f));
    return ids;
}

TEST(CanaryQwenGraphs, EncoderAndProjectionMatchTheReference) {
    struct Case {
        const char* what;
        int64_t blocks;
        int32_t frames;
    };
    // The lengths include 1, 17 and 23, which are not multiples of the subsampling factor of 8,
    // and the last case runs the projection with no encoder block before it.
    for (const Case& c :
         std::vector<Case>{{"two blocks", 2, 40}, {"one frame", 2, 1}, {"one block", 1, 23}, {"no block", 0, 17}}) {
        SCOPED_TRACE(c.what);
        cf::Options o;
        o.enc_layers = c.blocks;
        Harness h(o);
        ASSERT_EQ(h.loaded.status, AURALIS_STATUS_OK);
        // The mel input holds 128 bands for each frame, and the frame count doubles as the seed,
        // so each case gets data of its own.
        const std::vector<float> mel = random_values(size_t(c.frames) * 128, uint32_t(c.frames));
        const cohere_reference::Geometry g{o.d_model, o.heads, o.d_ff, o.kernel, o.channels, o.hidden, 2, 32, true};
        const cohere_reference::Values want =
            cohere_reference::encoder(h.description, c.blocks, g, mel, c.frames, cohere_reference::kCanary);
        const std::vector<float> got = h.encode(mel, c.frames);
        // The sizes are compared first, and fatally: a wrong number of output frames would make
        // the element-by-element error meaningless.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
    }
}

TEST(CanaryQwenGraphs, PositionTableRowsRunFromTheLastFrameDown) {
    std::vector<float> table, inv_freq;
    cq::canary_qwen_rel_pos_table(table, inv_freq, 4, 1);
    // With one frame the only distance is 0, so each sine is 0 and each cosine is 1, and the two
    // alternate along the row: width 4 gives 0, 1, 0, 1.
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    // Both vectors still hold the width-4 result, so this call also checks that a new width and
    // length replace what was there.
    cq::canary_qwen_rel_pos_table(table, inv_freq, 16, 5);
    const cohere_reference::Values want = cohere_reference::position_table(16, 5);
    EXPECT_LT(lmref::relative_rms(table, want), 1e-6);
}

TEST(CanaryQwenGraphs, PrefillMatchesTheReferenceWithTheAudioInPlace) {
    Harness h;
    const lmref::Decoder reference = h.reference();
    struct Case {
        const char* what;
        int32_t prefix, audio, suffix;
    };
    // The cases put the audio in the middle, at the very start and at the very end, and leave it
    // out, so that each of the three parts is empty once.
    for (const Case& c : std::vector<Case>{
             {"audio inside", 8, 10, 6}, {"no prefix", 0, 5, 7}, {"no suffix", 4, 6, 0}, {"no audio", 9, 0, 5}}) {
        const std::vector<int32_t> ids = random_ids(c.prefix + c.audio + c.suffix, 11);
        const std::vector<float> audio = random_values(size_t(16 * c.audio), 12);
        // One reference result serves the four graph variants below: neither the attention path
        // nor the last-row shortcut may change the last logits.
        const lmref::Values want = lmref::prefill_logits(reference, ids, {audio.begin(), audio.end()}, c.prefix);
        for (bool flash : {true, false}) {
            for (bool last_row : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.what << ", flash " << flash << ", last row " << last_row);
                EXPECT_LT(lmref::relative_rms(h.prefill(ids, audio, c.prefix, flash, last_row), want), kTolerance);
            }
        }
    }
}

TEST(CanaryQwenGraphs, AStepAfterThePrefillEqualsAPrefillOneTokenLonger) {
    Harness h;
    const lmref::Decoder reference = h.reference();
    const std::vector<int32_t> ids = random_ids(18, 21);
    const std::vector<float> audio = random_values(size_t(16 * 7), 22);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        // The logits are ignored; the call is made for the cache rows it writes. It is repeated
        // inside the loop so that each step reads a cache filled by the same attention path.
        h.prefill(ids, audio, 4, flash, true);
        h.fresh();
        // The window of 1024 is half the cache and well above the 19 rows in use, so the step also
        // has to ignore the unused rows inside its window.
        const cq::StepGraph g = cq::canary_qwen_step_graph(h.session().compute_ctx, h.model().weights,
                                                           h.model().hparams, h.kv, 1024, flash);
        ASSERT_NE(g.graph, nullptr);
        // The prefill filled positions 0 to 17, so the new token goes to 18. Any other position
        // would turn the rotary embedding away from the one in the longer reference prompt.
        const int32_t token = 97, position = 18;
        h.compute(g.graph, [&] { upload_step(g, token, position); });
        std::vector<int32_t> longer = ids;
        longer.push_back(token);
        // The reference keeps no cache: it runs all 19 tokens from the start, with the audio still
        // after a prefix of 4.
        const lmref::Values want = lmref::prefill_logits(reference, longer, {audio.begin(), audio.end()}, 4);
        const std::vector<float> got = GraphRunner::values_of(g.logits);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        int32_t argmax = -1;
        ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
        // The graph picks the token itself, and its choice must agree with the largest of the
        // logits it returns.
        EXPECT_EQ(argmax, int32_t(std::max_element(got.begin(), got.end()) - got.begin()));
    }
}

TEST(CanaryQwenGraphs, BuildersRefuseWhatDoesNotFit) {
    Harness h;
    h.fresh();
    ggml_context* ctx = h.session().compute_ctx;
    const cq::Weights& w = h.model().weights;
    const cq::Hparams& hp = h.model().hparams;
    // Left as constructed and never initialized, for the row that expects the cache to be refused.
    auralis::LmKvCache none;
    struct Case {
        const char* what;
        // The builders return a pointer or a flag; either converts to bool, so a null graph reads
        // as not built.
        std::function<bool()> built;
        const char* line;
    };
    // Each row is valid up to the check it is meant for. The row without a cache has 4 + 3 + 3 =
    // 10, so the lengths pass; the long prompt has 1000 + 0 + 2000 = 3000, so only the cache size
    // can refuse it. The row about lengths has 4 + 3 + 4 = 11 against 10.
    const std::vector<Case> cases = {
        {"no frames", [&] { return cq::canary_qwen_encoder_graph(ctx, w, hp, 0, 0, "CPU").usable(); },
         "canary_qwen encoder: invalid arg"},
        {"no prompt", [&] { return cq::canary_qwen_decoder_graph(ctx, w, hp, h.kv, 0, 0, 0, 0, true, true).graph; },
         "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"lengths that do not add up",
         [&] { return cq::canary_qwen_decoder_graph(ctx, w, hp, h.kv, 10, 3, 4, 4, true, true).graph; },
         "canary_qwen decoder: prefix_len(4) + T_audio(3) + suffix_len(4) != T_prompt(10)"},
        {"no cache", [&] { return cq::canary_qwen_decoder_graph(ctx, w, hp, none, 10, 3, 4, 3, true, true).graph; },
         "canary_qwen decoder: kv_cache not initialized"},
        {"a prompt longer than the cache",
         [&] { return cq::canary_qwen_decoder_graph(ctx, w, hp, h.kv, 3000, 0, 1000, 2000, true, true).graph; },
         "canary_qwen decoder: T_prompt=3000 exceeds kv_cache.n_ctx=2048"},
        {"no step window", [&] { return cq::canary_qwen_step_graph(ctx, w, hp, h.kv, 0, true).graph; },
         "canary_qwen step: invalid arg (max_n_kv=0)"},
        {"a window longer than the cache",
         [&] { return cq::canary_qwen_step_graph(ctx, w, hp, h.kv, 4096, true).graph; },
         "canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
        log_capture::LogCapture log;
        EXPECT_FALSE(c.built());
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << log.all();
    }
}

// Three prompts of unequal length prefilled together, then one step each,
// against the reference of each prompt alone.
TEST(CanaryQwenGraphs, BatchedPrefillAndStepEqualEachPromptAlone) {
    Harness h;
    const lmref::Decoder reference = h.reference();
    struct Prompt {
        int32_t prefix, audio, suffix;
        std::vector<int32_t> ids;
        std::vector<float> rows;
        int32_t length() const { return prefix + audio + suffix; }
    };
    // The lengths are 12, 7 and 15, so the first two prompts need padding and the third sets T.
    // The audio starts and lengths differ as well, which would expose a graph that takes one
    // layout for all.
    std::vector<Prompt> prompts = {{5, 4, 3, {}, {}}, {3, 2, 2, {}, {}}, {6, 5, 4, {}, {}}};
    // T and longest_audio are those of the third prompt, and e is the width of an embedding row.
    // The step window n_kv must hold the longest prompt and its new token, 16 rows, and stay
    // within the 64 positions of the batched cache.
    const int32_t S = 3, T = 15, longest_audio = 5, n_kv = 32, e = 16;
    for (size_t s = 0; s < prompts.size(); ++s) {
        prompts[s].ids = random_ids(prompts[s].length(), uint32_t(40 + s));
        prompts[s].rows = random_values(size_t(e * prompts[s].audio), uint32_t(50 + s));
    }
    const cq::DecoderKeys& d = h.model().hparams.decoder;
    auralis::LmKvCache batched;
    ASSERT_TRUE(auralis::kv_init_batched(batched, h.model().devices.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers,
                                         S, GGML_TYPE_F32));
    h.fresh();
    const cq::BatchedPrefillGraph g = cq::canary_qwen_prefill_batched_graph(
        h.session().compute_ctx, h.model().weights, h.model().hparams, batched, T, longest_audio, S, true);
    ASSERT_NE(g.graph, nullptr);
    h.compute(g.graph, [&] {
        // Every array is laid out prompt after prompt with T entries each. Short prompts are
        // padded on the right with id 0, and keep starts at 1, which leaves the token embedding in
        // place.
        std::vector<int32_t> ids(size_t(T * S), 0), last;
        std::vector<float> audio(size_t(e * T * S), 0.0f), keep(size_t(T * S), 1.0f);
        std::vector<int64_t> rows;
        for (int32_t s = 0; s < S; ++s) {
            const Prompt& p = prompts[size_t(s)];
            std::copy(p.ids.begin(), p.ids.end(), ids.begin() + s * T);
            // The audio has a slot for every position of the batch, and each prompt's rows go
            // where they belong in it. For the second prompt that is (15 + 3) x 16 = 288 floats
            // in, and keep is cleared at entries 18 and 19 to match.
            std::copy(p.rows.begin(), p.rows.end(), audio.begin() + (s * T + p.prefix) * e);
            std::fill_n(keep.begin() + s * T + p.prefix, p.audio, 0.0f);
            // The logits must come from the last real token, not from the padding: index 6 for the
            // prompt of 7 tokens.
            last.push_back(p.length() - 1);
            // Each prompt writes cache rows 0 to 14, padding included; the step's mask has to hide
            // the padded ones later.
            for (int32_t t = 0; t < T; ++t) rows.push_back(t);
        }
        // One mask and one list of positions serve all three prompts. Padding comes after the real
        // tokens, and causal attention does not look ahead, so it cannot reach their results.
        std::vector<ggml_fp16_t> mask(size_t(T * T));
        auralis::build_prefill_mask(mask.data(), T, T, 0);
        const std::vector<int32_t> positions = count_from<int32_t>(0, T);
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ggml_nbytes(g.ids));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.keep, keep.data(), 0, ggml_nbytes(g.keep));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        ggml_backend_tensor_set(g.kv_rows, rows.data(), 0, ggml_nbytes(g.kv_rows));
        ggml_backend_tensor_set(g.last, last.data(), 0, ggml_nbytes(g.last));
    });
    const std::vector<float> prefill = GraphRunner::values_of(g.logits);
    // The logits are one row of v values for each prompt, back to back, so prompt s owns the range
    // from s x v to (s + 1) x v. The step's logits are cut the same way.
    const size_t v = size_t(g.logits->ne[0]);
    for (size_t s = 0; s < prompts.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "prefill of prompt " << s);
        const std::vector<float> got(prefill.begin() + s * v, prefill.begin() + (s + 1) * v);
        const Prompt& p = prompts[s];
        EXPECT_LT(
            lmref::relative_rms(got, lmref::prefill_logits(reference, p.ids, {p.rows.begin(), p.rows.end()}, p.prefix)),
            kTolerance);
    }
    // Only the compute context is renewed; the batched cache keeps the rows the prefill wrote,
    // which the step needs.
    h.fresh();
    const cq::BatchedStepGraph step = cq::canary_qwen_step_batched_graph(h.session().compute_ctx, h.model().weights,
                                                                         h.model().hparams, batched, n_kv, S, true);
    ASSERT_NE(step.graph, nullptr);
    const std::vector<int32_t> tokens = {97, 12, 250};
    h.compute(step.graph, [&] {
        std::vector<int32_t> positions;
        std::vector<int64_t> rows;
        // Everything starts out masked, and each prompt then opens only its own rows.
        std::vector<ggml_fp16_t> mask(size_t(n_kv * S), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t s = 0; s < S; ++s) {
            // The prompt's length is both the position of the new token and the cache row it is
            // written to, so in a shorter prompt it overwrites the first row of padding.
            const int32_t length = prompts[size_t(s)].length();
            positions.push_back(length);
            rows.push_back(length);
            // The range includes the new token's own row. For the prompt of 7 tokens, columns 0 to
            // 7 open and the padding in rows 8 to 14 stays hidden; without that, the result would
            // differ from the prompt run alone.
            for (int32_t c = 0; c <= length; ++c) mask[size_t(s * n_kv + c)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(step.ids, tokens.data(), 0, ggml_nbytes(step.ids));
        ggml_backend_tensor_set(step.positions, positions.data(), 0, ggml_nbytes(step.positions));
        ggml_backend_tensor_set(step.kv_rows, rows.data(), 0, ggml_nbytes(step.kv_rows));
        ggml_backend_tensor_set(step.mask, mask.data(), 0, ggml_nbytes(step.mask));
    });
    const std::vector<float> stepped = GraphRunner::values_of(step.logits);
    for (size_t s = 0; s < prompts.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "step of prompt " << s);
        std::vector<int32_t> longer = prompts[s].ids;
        longer.push_back(tokens[s]);
        const Prompt& p = prompts[s];
        const std::vector<float> got(stepped.begin() + s * v, stepped.begin() + (s + 1) * v);
        EXPECT_LT(lmref::relative_rms(
                      got, lmref::prefill_logits(reference, longer, {p.rows.begin(), p.rows.end()}, p.prefix)),
                  kTolerance);
    }
    auralis::kv_cache_free(batched);
}

TEST(CanaryQwenGraphs, BatchedGraphsRefuseToBuildWithoutFlash) {
    Harness h;
    const cq::DecoderKeys& d = h.model().hparams.decoder;
    auralis::LmKvCache batched;
    ASSERT_TRUE(auralis::kv_init_batched(batched, h.model().devices.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers,
                                         2, GGML_TYPE_F32));
    h.fresh();
    ggml_context* ctx = h.session().compute_ctx;
    // The same arguments are used with and without flash, so the flag alone decides whether the
    // two graphs are built.
    for (const bool flash : {true, false}) {
        log_capture::LogCapture log;
        EXPECT_EQ(
            cq::canary_qwen_prefill_batched_graph(ctx, h.model().weights, h.model().hparams, batched, 8, 2, 2, flash)
                    .graph != nullptr,
            flash);
        EXPECT_EQ(cq::canary_qwen_step_batched_graph(ctx, h.model().weights, h.model().hparams, batched, 16, 2, flash)
                          .graph != nullptr,
                  flash);
        // Checked in both directions: the line must appear on a refusal and must be absent when
        // the graph is built.
        EXPECT_EQ(log.has(auralis::kLogError, "canary_qwen prefill(batched): invalid arg"), !flash) << log.all();
        EXPECT_EQ(log.has(auralis::kLogError, "canary_qwen step(batched): invalid arg"), !flash) << log.all();
    }
    log_capture::LogCapture log;
    // Flash is on here, so the request for three sequences is what gets refused.
    EXPECT_EQ(
        cq::canary_qwen_prefill_batched_graph(ctx, h.model().weights, h.model().hparams, batched, 8, 2, 3, true).graph,
        nullptr)
        << "a cache of two sequences";
    auralis::kv_cache_free(batched);
}

}  // namespace
