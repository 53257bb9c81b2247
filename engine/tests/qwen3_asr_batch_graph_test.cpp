// The Qwen3-ASR batched graphs on the CPU against the single-clip ones: the
// batched encoder pass row for row over each clip's own audio tokens
// (clips of different chunk counts, the padding masked), the padded
// prefill's logits at each prompt's last row, a batched step per sequence,
// and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_batch_phases.h"
#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"
#include "family/audio_llm/lm_batched_graphs.h"
#include "log_capture.h"
#include "qwen3_asr_graph_harness.h"

namespace {

namespace qf = qwen3_asr_fixture;
namespace q = auralis::qwen3_asr;
using qwen3_asr_graph::Harness;
using qwen3_asr_graph::kTolerance;
using qwen3_asr_graph::prompt_ids;

// Three prompts of different lengths with their audio at different places.
struct Clip {
    // Counts of tokens: `prefix` ids stand before the audio and `suffix` ids after it, so a prompt
    // has prefix + audio + suffix rows.
    int32_t prefix, audio, suffix;
};
// The prompts come to 20, 30 and 12 rows, so a batch of them has to be padded. The largest audio
// count, 15, is also the literal handed to the builder in batched_prefill; change them together.
const std::vector<Clip> kClips = {{9, 5, 6}, {9, 15, 6}, {3, 3, 6}};

// Owns the ids and audio values that `clips` points into, so a Batch has to outlive the use of its
// `clips`. A copy's `clips` would still point into the source.
struct Batch {
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> audio;
    std::vector<auralis::BatchedPromptClip> clips;
};

// Fills `ids` and `audio` completely before a second loop takes their addresses: a later push_back
// could reallocate the vectors and leave the earlier pointers dangling.
Batch make_batch() {
    Batch b;
    for (size_t i = 0; i < kClips.size(); ++i) {
        const Clip& c = kClips[i];
        b.ids.push_back(prompt_ids(c.prefix + c.audio + c.suffix, uint32_t(30 + i)));
        // An audio token is 16 floats wide, the same 16 that batched_prefill gives
        // batched_prompts; clip 0 with 5 tokens gets 80 values.
        b.audio.push_back(random_values(size_t(16 * c.audio), uint32_t(40 + i)));
    }
    for (size_t i = 0; i < kClips.size(); ++i) b.clips.push_back({true, &b.ids[i], kClips[i].prefix, &b.audio[i]});
    return b;
}

// Copies values [index * width, (index + 1) * width), one sequence's logits out of a [vocab, B]
// tensor. The bounds are not checked here, so callers assert the size of `all` first or know it
// from the graph.
std::vector<float> column(const std::vector<float>& all, size_t width, size_t index) {
    return {all.begin() + std::ptrdiff_t(index * width), all.begin() + std::ptrdiff_t((index + 1) * width)};
}

// The first of equal maxima wins, and an empty vector gives 0.
int32_t argmax_of(const std::vector<float>& v) { return int32_t(std::max_element(v.begin(), v.end()) - v.begin()); }

// A batched F32 cache of `sequences` sequences on the harness's model.
void make_batched_cache(Harness& h, int32_t sequences) {
    const q::DecoderHparams& d = h.model.hparams.decoder;
    // 2048 is the context length that the refusal test below exceeds with a prompt of 3000. The
    // ASSERT needs a function returning void, so success is not reported by a return value.
    ASSERT_TRUE(auralis::ensure_lm_kv_batched(h.session.kv_batched, h.model.devices.primary, 2048, sequences,
                                              d.n_kv_heads, d.head_dim, d.n_layers, GGML_TYPE_F32, "test"));
}

// The batched prefill's logits [vocab, B]; argmax into `argmax`.
std::vector<float> batched_prefill(Harness& h, const Batch& batch, std::vector<int32_t>& argmax) {
    const auralis::BatchedPrompts p = auralis::batched_prompts(batch.clips, 16);
    h.fresh();
    // The last argument asks for flash attention, without which the builder refuses. The cache
    // must already be made for p.B sequences, so make_batched_cache comes first.
    const auralis::LmBatchedPrefillGraph g = q::prefill_graph_batched(
        h.session.compute_ctx, h.model.weights, h.model.hparams, h.session.kv_batched.cache, p.T, 15, p.B, true);
    // ASSERT_NE cannot be used in a function that returns a value, so a refused graph is recorded
    // here and an empty vector handed back; a caller that needs the logits checks their size.
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    h.compute(g.graph, [&] { auralis::upload_lm_batched_prompts(g, p); });
    // Sized before the read, because tensor_get writes ggml_nbytes bytes straight into it. The -1
    // is no valid token id, so an entry left unwritten cannot match an expected argmax.
    argmax.assign(size_t(p.B), -1);
    ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
    return GraphRunner::values_of(g.logits);
}

// Encodes the three clips together, then each alone on the same session, and compares the
// embeddings clip by clip, once with flash attention and once without.
TEST(Qwen3AsrBatchGraphs, TheEncoderPassGivesEachClipItsOwnEmbeddingsWithEitherAttention) {
    Harness h;
    // 0.5 s, 1 s and 2.3 s: one, two and three chunks.
    const std::vector<std::vector<float>> audio = {qf::clip(8000), qf::clip(16000), qf::clip(36800)};
    const std::vector<const float*> samples = {audio[0].data(), audio[1].data(), audio[2].data()};
    const std::vector<int32_t> counts = {8000, 16000, 36800};
    for (bool flash : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flash " << flash);
        // Set before both the batched and the single passes, so the two sides of the comparison
        // run under the same setting.
        h.session.flash_enc = flash;
        auralis::LmBatchedClips clips(3);
        q::BatchTimings timings;
        ASSERT_EQ(q::encode_batch(h.session, h.model, samples.data(), counts.data(), clips, timings),
                  AURALIS_STATUS_OK);
        for (size_t i = 0; i < audio.size(); ++i) {
            int32_t mels = 0, frames = 0;
            // encode_clip is handed a layout but no mel, so the session's mel has to be computed
            // for this clip first. The batch's embeddings sit in `clips`, apart from the session's
            // `enc_out` that they are compared with.
            ASSERT_EQ(h.model.frontend->compute(samples[i], size_t(counts[i]), h.session.mel, mels, frames, 1, 0),
                      AURALIS_STATUS_OK);
            q::RunTimings single;
            const q::ChunkLayout layout = q::chunk_layout(frames, h.model.hparams);
            ASSERT_EQ(q::encode_clip(h.session, h.model, layout, single), AURALIS_STATUS_OK);
            EXPECT_EQ(clips.live[i], 1);
            // The batched count must be the clip's own valid tokens, not a count padded up to the
            // longest clip's.
            EXPECT_EQ(clips.n_audio[i], layout.valid_tokens) << "clip " << i;
            ASSERT_EQ(clips.audio[i].size(), h.session.enc_out.size()) << "clip " << i;
            EXPECT_LT(lmref::relative_rms(clips.audio[i], h.session.enc_out), kTolerance) << "clip " << i;
        }
    }
}

// Prompts of 20, 30 and 12 rows go through one padded prefill. If padding leaked into a shorter
// prompt, or its logits came from the wrong row, they would differ from the prompt's own prefill.
TEST(Qwen3AsrBatchGraphs, ThePaddedPrefillGivesEachPromptTheLogitsOfItsOwnPrefill) {
    Harness h;
    make_batched_cache(h, 3);
    const Batch batch = make_batch();
    std::vector<int32_t> argmax;
    const std::vector<float> logits = batched_prefill(h, batch, argmax);
    const size_t vocab = size_t(h.model.hparams.decoder.vocab_size);
    // Stops before column() would read past the end, which also covers the empty vector of a
    // refused graph.
    ASSERT_EQ(logits.size(), vocab * 3);
    for (size_t i = 0; i < kClips.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "clip " << i);
        const std::vector<float> want = h.prefill(batch.ids[i], batch.audio[i], kClips[i].prefix, true, true);
        const std::vector<float> got = column(logits, vocab, i);
        EXPECT_LT(lmref::relative_rms(got, want), kTolerance);
        // The batched side is the argmax computed inside the graph, the expected one is taken from
        // the single prefill's logits, so the graph's argmax is tested apart from the logits.
        EXPECT_EQ(argmax[i], argmax_of(want));
    }
}

// Prefills the three prompts together, feeds one different token to each sequence in a single
// batched step, and compares with a prefill and step of each prompt alone.
TEST(Qwen3AsrBatchGraphs, ABatchedStepGivesEachSequenceTheLogitsOfItsOwnStep) {
    Harness h;
    make_batched_cache(h, 3);
    const Batch batch = make_batch();
    std::vector<int32_t> argmax;
    // Run for the keys and values it leaves in the batched cache, which the step then attends to;
    // its logits are not needed.
    batched_prefill(h, batch, argmax);
    // The number of cache rows the step can see, and so the width of one sequence's mask. It must
    // exceed the longest prompt's 30 rows plus the new one.
    const int32_t n_kv = 1024;
    const std::vector<int32_t> tokens = {123, 7, 250};
    h.fresh();
    const auralis::LmBatchedStepGraph g = q::step_graph_batched(h.session.compute_ctx, h.model.weights, h.model.hparams,
                                                                h.session.kv_batched.cache, n_kv, 3, true);
    ASSERT_NE(g.graph, nullptr);
    h.compute(g.graph, [&] {
        std::vector<int32_t> positions;
        std::vector<int64_t> rows;
        // Starts fully closed. Sequence i owns the 1024 entries from i * 1024, so sequence 2
        // begins at 2048.
        std::vector<ggml_fp16_t> mask(size_t(n_kv) * 3, ggml_fp32_to_fp16(-INFINITY));
        for (size_t i = 0; i < 3; ++i) {
            // The new token goes right after its own prompt, not after the padded length: 20, 30
            // and 12 for the three sequences.
            positions.push_back(int32_t(batch.ids[i].size()));
            rows.push_back(positions.back());
            // Opens the prompt's rows and the new one, 0 to 12 or 13 rows for the third sequence.
            // Its rows from 13 on stay at -inf, which hides whatever the padding left there.
            for (int32_t p = 0; p <= positions.back(); ++p) mask[i * size_t(n_kv) + size_t(p)] = ggml_fp32_to_fp16(0);
        }
        ggml_backend_tensor_set(g.ids, tokens.data(), 0, ggml_nbytes(g.ids));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.kv_rows, rows.data(), 0, ggml_nbytes(g.kv_rows));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    });
    const std::vector<float> logits = GraphRunner::values_of(g.logits);
    std::vector<int32_t> batched_argmax(3, -1);
    ggml_backend_tensor_get(g.argmax, batched_argmax.data(), 0, ggml_nbytes(g.argmax));
    const size_t vocab = size_t(h.model.hparams.decoder.vocab_size);
    for (size_t i = 0; i < kClips.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sequence " << i);
        // Needed before each single step, as it puts this prompt into the cache that the step
        // continues from.
        h.prefill(batch.ids[i], batch.audio[i], kClips[i].prefix, true, true);
        const std::vector<float> want = h.step(tokens[i], int32_t(batch.ids[i].size()), n_kv, true).logits;
        EXPECT_LT(lmref::relative_rms(column(logits, vocab, i), want), kTolerance);
        EXPECT_EQ(batched_argmax[i], argmax_of(want));
    }
}

TEST(Qwen3AsrBatchGraphs, BuildersRefuseWhatTheyCannotServe) {
    Harness h;
    make_batched_cache(h, 3);
    h.fresh();
    ggml_context* ctx = h.session.compute_ctx;
    const auralis::LmKvCache& kv = h.session.kv_batched.cache;
    struct Case {
        const char* what;
        // True when the builder returned a graph; a refusal is a null pointer, which converts to
        // false.
        std::function<bool()> built;
        const char* line;
    };
    // The builder calls share a pattern of otherwise acceptable arguments, with one of them made
    // wrong, so the logged line can be tied to that argument.
    const std::vector<Case> cases = {
        {"a prefill without flash",
         [&] { return q::prefill_graph_batched(ctx, h.model.weights, h.model.hparams, kv, 30, 5, 3, false).graph; },
         "qwen3_asr prefill(batched): requires use_flash"},
        {"a step without flash",
         [&] { return q::step_graph_batched(ctx, h.model.weights, h.model.hparams, kv, 1024, 3, false).graph; },
         "qwen3_asr step(batched): requires use_flash"},
        {"a step for 4 on a cache for 3",
         [&] { return q::step_graph_batched(ctx, h.model.weights, h.model.hparams, kv, 1024, 4, true).graph; },
         "qwen3_asr step(batched): kv_cache.n_batch=3 != 4"},
        {"a prompt longer than the cache",
         [&] { return q::prefill_graph_batched(ctx, h.model.weights, h.model.hparams, kv, 3000, 5, 3, true).graph; },
         "qwen3_asr prefill(batched): T_prompt_max=3000 > n_ctx=2048"},
        {"a prefill for 4 on a cache for 3",
         [&] { return q::prefill_graph_batched(ctx, h.model.weights, h.model.hparams, kv, 30, 5, 4, true).graph; },
         "qwen3_asr prefill(batched): kv_cache mismatch"},
        {"an encoder of no chunks",
         [&] { return q::encoder_graph_batched(ctx, h.model.weights, h.model.hparams, 0, 3, true).graph; },
         "qwen3_asr encoder(batched): invalid arg (n_chunks_max=0, n_batch=3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a line logged by an earlier refusal cannot satisfy a
        // later one.
        log_capture::LogCapture log;
        EXPECT_FALSE(c.built());
        EXPECT_TRUE(log.has(auralis::kLogError, c.line)) << log.all();
    }
}

}  // namespace
